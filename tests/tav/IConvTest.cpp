#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tav/StringBase.h"
#include "tav/osdep/IConv.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

std::string Narrow(const String& s) { return std::string(s.CStr(), s.Length()); }
std::wstring Wide(const WideStringBase& s) { return std::wstring(s.CStr(), s.Length()); }

constexpr const char* kGuidText = "{5DCB1616-8ADE-4496-8D70-895D84034A17}";
constexpr const wchar_t* kWideGuidText = L"{5DCB1616-8ADE-4496-8D70-895D84034A17}";

// The string constructors convert in the code set of the process locale.
struct LocaleCase {
  const char* locale;
  std::wstring wide;
  std::string narrow;
};

// Runs `check` on every row with the process locale set to the row's; a
// locale that is not installed skips the rest of the test.
template <std::size_t N, class Check>
void ForEachInItsLocale(const LocaleCase (&rows)[N], Check check) {
  for (const LocaleCase& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.locale << ": " << ::testing::PrintToString(row.narrow));
    test::tScopedLocale locale(row.locale);
    if (!locale.ok()) {
      GTEST_SKIP() << row.locale << " is not installed";
    }
    check(row);
  }
}

TEST(Conversion, FromWideInTheProcessLocale) {
  const LocaleCase rows[] = {
      {"C", L"caf\u00E9", "caf?"},  // ASCII: one question mark per unit
      {"C", L"\u20AC\u20AC", "??"},
      {"C.UTF-8", L"caf\u00E9", "caf\xC3\xA9"},
      {"C.UTF-8", L"\u20AC", "\xE2\x82\xAC"},
      {"C.UTF-8", std::wstring(L"a\xD800" L"b"), "a?b"},  // a lone surrogate has no encoding
      {"C", kWideGuidText, kGuidText},
      {"C.UTF-8", kWideGuidText, kGuidText},
      {"C", L"", ""},
      {"C.UTF-8", L"", ""},
      // Either side of the last character that is its own byte.
      {"C", std::wstring(L"\0\x7F", 2), std::string("\0\x7F", 2)},
      {"C", L"a\x80", "a?"},
      {"C.UTF-8", std::wstring(L"\0\x7F", 2), std::string("\0\x7F", 2)},
      {"C.UTF-8", L"a\x80", "a\xC2\x80"},
  };
  ForEachInItsLocale(rows, [](const LocaleCase& row) {
    WideStringBase wide;
    wide.Assign(row.wide.data(), static_cast<std::uint32_t>(row.wide.size()));
    const String narrow(wide);
    EXPECT_EQ(Narrow(narrow), row.narrow);
    // Room for the worst case of four bytes per unit, or the empty block.
    EXPECT_EQ(narrow.Capacity(), 4 * row.wide.size());
    EXPECT_EQ(narrow.CStr()[narrow.Length()], '\0');
  });
}

TEST(Conversion, ToWideInTheProcessLocale) {
  const LocaleCase rows[] = {
      {"C", L"caf??", "caf\xC3\xA9"},  // one question mark per byte
      {"C.UTF-8", L"caf\u00E9", "caf\xC3\xA9"},
      {"C.UTF-8", L"a?b", "a\xFF" "b"},  // the text after a bad byte converts normally
      {"C.UTF-8", L"x??", "x\xE2\x82"},  // cut inside a three-byte sequence
      {"C.UTF-8", L"??x", "\xE2\x82x"},
      {"C.UTF-8", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},  // zero bytes convert too
      {"C", kWideGuidText, kGuidText},
      {"C.UTF-8", kWideGuidText, kGuidText},
      {"C", L"", ""},
      {"C.UTF-8", L"", ""},
      {"C", std::wstring(L"\0\x7F", 2), std::string("\0\x7F", 2)},
      {"C", L"a?", "a\x80"},
      {"C.UTF-8", std::wstring(L"\0\x7F", 2), std::string("\0\x7F", 2)},
      {"C.UTF-8", L"a?", "a\x80"},
  };
  ForEachInItsLocale(rows, [](const LocaleCase& row) {
    const String narrow(row.narrow.data(), static_cast<std::uint32_t>(row.narrow.size()));
    const WideStringBase wide(narrow);
    EXPECT_EQ(Wide(wide), row.wide);
    EXPECT_EQ(wide.Capacity(), row.narrow.size());  // one unit per byte at most
    EXPECT_EQ(wide.CStr()[wide.Length()], L'\0');
  });
}

TEST(Conversion, StopsWhereTheOutputIsFull) {
  const wchar_t input[] = L"abc\u00E9";
  char out[3];
  char* out_end = out + 2;
  EXPECT_EQ(osdep::ConvertFromWide(input, input + 4, "UTF-8", out, out_end), 2u);
  EXPECT_EQ(out_end, out + 2);
  EXPECT_EQ(std::string(out, 2), "ab");

  // Room for one byte where the next character needs two: a question mark
  // takes the place.
  char tail[4];
  char* tail_end = tail + 3;
  EXPECT_EQ(osdep::ConvertFromWide(input + 1, input + 4, "UTF-8", tail, tail_end), 3u);
  EXPECT_EQ(std::string(tail, 3), "bc?");

  const char bytes[] = "wxyz";
  wchar_t units[2];
  wchar_t* units_end = units + 2;
  EXPECT_EQ(osdep::ConvertToWide(bytes, bytes + 4, "UTF-8", units, units_end), 2u);
  EXPECT_EQ(std::wstring(units, 2), L"wx");
}

TEST(Conversion, AnUnknownCodeSetRaisesInvalidLocale) {
  const char bytes[] = "a";
  wchar_t units[1];
  wchar_t* units_end = units + 1;
  const auto to_wide = test::Raised<exception::InvalidLocale>(
      [&] { osdep::ConvertToWide(bytes, bytes + 1, "NO-SUCH-CODE-SET", units, units_end); });
  ASSERT_TRUE(to_wide);
  EXPECT_STREQ(to_wide->what(), "Invalid locale");
  EXPECT_EQ(to_wide->GetErrorCode(), -1967362012);
  test::ExpectRaisedFrom(*to_wide, "IConv.cpp");
  EXPECT_EQ(units_end, units + 1);

  char out[4];
  char* out_end = out + 4;
  const auto from_wide = test::Raised<exception::InvalidLocale>(
      [&] { osdep::ConvertFromWide(L"a", L"a" + 1, "NO-SUCH-CODE-SET", out, out_end); });
  ASSERT_TRUE(from_wide);
  EXPECT_EQ(from_wide->GetLine(), to_wide->GetLine());
}

}  // namespace
}  // namespace zr::tav
