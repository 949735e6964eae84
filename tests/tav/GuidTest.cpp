/*
 * Checks GUID values in their three forms: the sixteen bytes in memory, the braced text that is
 * parsed, and the upper-case text that is written. The accepting tests go both ways between text
 * and bytes, so a wrong byte order in either direction shows up. The rejecting test feeds
 * malformed texts to the constructor and uses the line number stored in the exception to tell
 * which of two checks refused them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tav/Guid.h"
#include "tav/StringBase.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

constexpr const wchar_t* kDefaultText = L"{5DCB1616-8ADE-4496-8D70-895D84034A17}";

// Built from the length, not up to the first zero unit, so a stray zero or a wrong length shows in
// the comparison.
std::wstring Text(const WideStringBase& s) { return std::wstring(s.CStr(), s.Length()); }

std::wstring Formatted(const Guid& guid) {
  WideStringBase out;
  // Text copies the units before `out` is destroyed, so the result does not depend on the local
  // string.
  return Text(guid.ToString(out));
}

TEST(Guid, DefaultValueBytesAndText) {
  // 5DCB1616 is stored low byte first as 16 16 CB 5D, 8ADE as DE 8A and 4496 as 96 44; from 8D70
  // on, the bytes read as in the text.
  const std::uint8_t expected[16] = {0x16, 0x16, 0xCB, 0x5D, 0xDE, 0x8A, 0x96, 0x44,
                                     0x8D, 0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17};
  const Guid guid;
  std::uint8_t bytes[16];
  guid.CopyBytes(bytes);
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
  EXPECT_EQ(Formatted(guid), kDefaultText);
  EXPECT_EQ(Guid(WideStringBase(kDefaultText)), guid);
}

TEST(Guid, ParsesEitherCaseAndFormatsUpperCase) {
  // The three fields are little-endian in memory, the tail is in text order.
  const std::uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0xCD, 0xAB, 0xCD, 0xEF,
                                  0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  const Guid lower(WideStringBase(L"{67452301-abcd-efcd-fedc-ba9876543210}"));
  EXPECT_EQ(lower, Guid::FromBytes(bytes));
  EXPECT_EQ(Formatted(lower), L"{67452301-ABCD-EFCD-FEDC-BA9876543210}");
  EXPECT_EQ(Guid(WideStringBase(L"{67452301-AbCd-EfCd-FeDc-Ba9876543210}")), lower);

  // ToString replaces whatever the output held.
  WideStringBase out(L"previous text that is longer than a GUID text");
  lower.ToString(out);
  EXPECT_EQ(Text(out), L"{67452301-ABCD-EFCD-FEDC-BA9876543210}");
}

TEST(Guid, RejectsEveryOtherText) {
  // A kLength text does not have the 38 units of a braced GUID; a kPattern text does, but breaks
  // the form elsewhere. The value also indexes `lines`.
  enum Site { kLength, kPattern };
  struct Row {
    const wchar_t* text;
    Site site;
  } rows[] = {
      {L"5DCB1616-8ADE-4496-8D70-895D84034A17", kLength},  // no braces
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A1}", kLength},
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A17} ", kLength},
      {L" {5DCB1616-8ADE-4496-8D70-895D84034A17}", kLength},
      {L"", kLength},
      {L"(5DCB1616-8ADE-4496-8D70-895D84034A17)", kPattern},
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A1g}", kPattern},
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A1x}", kPattern},
      {L"{x5DCB1616-8ADE-4496-8D70-895D84034A1}", kPattern},
      {L"{5DCB16168-ADE-4496-8D70-895D84034A17}", kPattern},  // separator moved
      {L"{5DCB1616-8ADE-4496-8D70+895D84034A17}", kPattern},
      {L"{5DCB1616-8ADE-4496-8D708-95D84034A17}", kPattern},
      {L" 5DCB1616-8ADE-4496-8D70-895D84034A17}", kPattern},
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A17 ", kPattern},
      // A unit beyond the byte range must not pass for its low byte ('A').
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A1\x141}", kPattern},
  };
  // The source line at which each site was first seen to raise; 0 means not seen yet.
  std::int32_t lines[2] = {0, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(row.text)));
    const auto error = test::Raised<exception::BadGuidString>([&] { Guid(WideStringBase(row.text)); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Badly formatted Guid string.");
    EXPECT_EQ(error->GetErrorCode(), -1967361998);
    test::ExpectRaisedFrom(*error, "Guid.cpp");
    // The first row of a site records its line and later rows must match it, so no line number of
    // Guid.cpp is written down here.
    if (lines[row.site] == 0) {
      lines[row.site] = error->GetLine();
    }
    EXPECT_EQ(error->GetLine(), lines[row.site]);
  }
  // Different lines prove that the length is refused separately from the pattern.
  EXPECT_NE(lines[kLength], lines[kPattern]);
}

}  // namespace
}  // namespace zr::tav
