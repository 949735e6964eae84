/*
 * Checks the conversion of text to unsigned integers in its strict and its lenient mode. The
 * strict table goes through the string's own ToUInt members and sorts refusals by the source line
 * that raised them, collected in a map and compared pairwise at the end. The lenient table calls
 * osdep::StringToInteger directly, because the sign comes back through a reference that the
 * members do not expose in these calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tav/StringBase.h"
#include "tav/osdep/StringToInteger.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

// Why a conversion is refused; each reason has a raising site of its own.
enum class Refusal { kNone, kBase, kProduct, kSum, kNotADigit, kNothing };

struct Case {
  const char* text;
  // Takes the string as a parameter, so one signature covers all widths and bases; the result is
  // widened to 64 bits.
  std::function<std::uint64_t(const String&)> convert;
  Refusal refusal;
  std::uint64_t value = 0;
};

// Widening happens after the 8-bit conversion, so "-1" must arrive as 256 - 1 = 255 and not as a
// 64-bit wrap.
std::uint64_t U8(const String& s) { return s.ToUInt8(10); }
std::uint64_t U16Hex(const String& s) { return s.ToUInt16(16); }
std::uint64_t U32(const String& s) { return s.ToUInt32(10); }

TEST(StringToInteger, StrictConversionsAtTheirLimits) {
  // The two overflow refusals differ in the step that fails. For "256" in 8 bits, 25 x 10 = 250
  // still fits and adding 6 passes 255, so the sum refuses. For "10000" in base 16, 0x1000 x 16 =
  // 65536 is already too large for 16 bits, so the product refuses.
  const Case cases[] = {
      {"255", U8, Refusal::kNone, 255},
      {"256", U8, Refusal::kSum},
      {"2550", U8, Refusal::kProduct},  // 255 x 10 no longer fits
      {"", U8, Refusal::kNothing},
      {"-", U8, Refusal::kNothing},     // nothing behind the sign
      {"12a", U8, Refusal::kNotADigit},
      {" 1", U8, Refusal::kNotADigit},  // strict: no white space skipped
      {"1 ", U8, Refusal::kNotADigit},
      {"+7", U8, Refusal::kNone, 7},
      {"-1", U8, Refusal::kNone, 255},  // negated modulo 2^8 in base 10
      {"-0", U8, Refusal::kNone, 0},
      {"010", U8, Refusal::kNone, 10},  // leading zeros stay decimal
      {"ffff", U16Hex, Refusal::kNone, 65535},
      {"FFFF", U16Hex, Refusal::kNone, 65535},
      {"0x1f", U16Hex, Refusal::kNone, 31},
      {"0X1F", U16Hex, Refusal::kNone, 31},
      {"0x", U16Hex, Refusal::kNotADigit},  // too short for a prefix: x is no digit
      {"0x0", U16Hex, Refusal::kNone, 0},
      {"-1", U16Hex, Refusal::kNone, 1},    // the sign is ignored outside base 10
      {"10000", U16Hex, Refusal::kProduct},
      {"fg", U16Hex, Refusal::kNotADigit},
      // ':' to '@' sit between the digits and the letters; their digit value
      // is below 16, but they are not alphanumeric.
      {"1:", U16Hex, Refusal::kNotADigit},
      {"@", U16Hex, Refusal::kNotADigit},
      {"4294967295", U32, Refusal::kNone, 4294967295u},
      {"4294967296", U32, Refusal::kSum},
      {"42949672950", U32, Refusal::kProduct},
      {"-4294967295", U32, Refusal::kNone, 1},
      {"1", [](const String& s) { return s.ToUInt32(1); }, Refusal::kBase},
      {"1", [](const String& s) { return s.ToUInt32(37); }, Refusal::kBase},
      {"", [](const String& s) { return s.ToUInt32(0); }, Refusal::kBase},  // before anything
      {"zz", [](const String& s) { return s.ToUInt32(36); }, Refusal::kNone, 35 * 36 + 35},
      {"101", [](const String& s) { return s.ToUInt8(2); }, Refusal::kNone, 5},
      {"102", [](const String& s) { return s.ToUInt8(2); }, Refusal::kNotADigit},
      {"11111111", [](const String& s) { return s.ToUInt8(2); }, Refusal::kNone, 255},
      {"100000000", [](const String& s) { return s.ToUInt8(2); }, Refusal::kProduct},
  };
  std::map<Refusal, std::int32_t> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    std::optional<std::uint64_t> value;
    // The String is built from zero-terminated text, so no row here can hold an inner zero byte.
    const auto error =
        test::Raised<exception::UnableToConvert>([&] { value = c.convert(String(c.text)); });
    if (c.refusal == Refusal::kNone) {
      ASSERT_FALSE(error);
      EXPECT_EQ(value, c.value);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Unable to convert.");
    EXPECT_EQ(error->GetErrorCode(), -1967361996);
    test::ExpectRaisedFrom(*error, "StringToInteger.cpp");
    const auto [known, inserted] = lines.emplace(c.refusal, error->GetLine());
    if (!inserted) {
      EXPECT_EQ(error->GetLine(), known->second);
    }
  }
  // Five is the number of reasons besides kNone. The assertion stops the test if a reason has no
  // row, since the pairwise check would pass without it.
  ASSERT_EQ(lines.size(), 5u);
  // All reasons raise in the same source file, so their line numbers can be compared directly;
  // equal lines would mean two reasons share a site.
  for (const auto& [refusal, line] : lines) {
    for (const auto& [other, other_line] : lines) {
      if (refusal != other) {
        EXPECT_NE(line, other_line);
      }
    }
  }
}

// Texts without digits give 0 here where strict mode raises, so a 0 does not tell the caller
// whether a digit was read.
TEST(StringToInteger, LenientModeSkipsSpaceAndStopsAtTheFirstNonDigit) {
  struct Row {
    std::string text;
    std::uint32_t value;
    bool negative;
  } rows[] = {
      {" \t\n\v\f\r12abc", 12, false},
      {"", 0, false},
      {"   ", 0, false},
      {"  -5", 5, true},  // the magnitude; the caller applies the sign
      {"+", 0, false},
      {"9 9", 9, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails the
    // row, even for "" where nothing is read.
    bool negative = !row.negative;
    // The final false selects the lenient mode. Length is passed separately, and reading may end
    // before it: "9 9" stops at the space and returns 9.
    const std::uint32_t value = osdep::StringToInteger<std::uint32_t>(
        row.text.data(), static_cast<std::uint32_t>(row.text.size()), 10, negative, false);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(negative, row.negative);
  }
  // Overflow is refused in this mode too.
  bool negative = false;
  // 30 x 10 = 300 does not fit 8 bits.
  EXPECT_THROW(osdep::StringToInteger<std::uint8_t>("300", 3, 10, negative, false),
               exception::UnableToConvert);
}

}  // namespace
}  // namespace zr::tav
