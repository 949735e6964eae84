/*
 * Checks the conversions between raw request text and the host's strings, and the parsing of a
 * mount argument. Percent decoding and lenient UTF-8 decoding carry bad input through, unchanged
 * or replaced, whereas strict UTF-8 decoding and ParseMount refuse it. The tests share no state,
 * so their order does not matter.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/PluginModule.h"
#include "platform/host/TextCodec.h"

namespace zr::host {
namespace {

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  // Escapes that are cut short or not hexadecimal stay as typed. "%00" becomes a real zero byte,
  // so that expected value needs an explicit length.
  const struct {
    const char* in;
    bool plus_is_space;
    std::string out;
  } cases[] = {
      {"certificateGetInfo", false, "certificateGetInfo"},
      {"a%20b+c", false, "a b+c"},
      {"a%20b+c", true, "a b c"},
      {"%C3%a9", false, "\xc3\xa9"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz", false, "%zz"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, PercentDecode(c.in, c.plus_is_space));
  }
}

TEST(ParseFormEncoded, SplitsDecodesAndKeepsOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b c", "x=y"}, {"flag", ""}, {"a", "2"}};
  // The empty piece in "&&" is skipped, "flag" without "=" gets an empty value, and the repeated
  // "a" is kept.
  EXPECT_EQ(expected, ParseFormEncoded("a=1&b+c=x%3Dy&&flag&a=2"));
  EXPECT_TRUE(ParseFormEncoded("").empty());
  EXPECT_EQ("a=1&b+c=x%3Dy%26", FormEncode("a") + "=1&" + FormEncode("b c") + "=" +
                                    FormEncode("x=y&"));
}

TEST(DecodeUtf8Strict, AcceptsScalarValuesOnly) {
  const struct {
    const char* label;
    std::string in;
    std::optional<std::wstring> out;
  } cases[] = {
      {"ascii", "abc", L"abc"},
      {"two bytes", "\xc3\xa9", L"\u00e9"},
      {"three bytes", "\xe2\x82\xac", L"\u20ac"},
      {"four bytes, last scalar", "\xf4\x8f\xbf\xbf", std::wstring(1, L'\U0010FFFF')},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
      {"overlong slash", "\xc0\xaf", std::nullopt},
      {"overlong three bytes", "\xe0\x80\xaf", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
      {"truncated", "\xe2\x82", std::nullopt},
      {"lone continuation", "\x80", std::nullopt},
      {"latin-1 byte", "caf\xe9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.out, DecodeUtf8Strict(c.in));
  }
}

TEST(DecodeUtf8Lenient, ReplacesEachBadByte) {
  // The cut sequence yields one U+FFFD per byte. The literal is split because "b" would otherwise
  // extend the hex escape.
  EXPECT_EQ(L"a\ufffd\ufffdb\u00e9", DecodeUtf8Lenient("a\xe2\x82" "b\xc3\xa9"));
  EXPECT_EQ("a\xef\xbf\xbd\xc3\xa9", EncodeUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"\u00e9"));
}

TEST(ParseMount, SplitsPrefixLibraryAndEntryPrefix) {
  tMount mount;
  std::string error;
  // The library path contains a colon itself, so the last colon separates the entry prefix. The
  // trailing slash of the mount path is dropped.
  ASSERT_TRUE(ParseMount("/certmgt/=/opt/a:b/libcertmgt.so:certmgt", mount, error)) << error;
  EXPECT_EQ("/certmgt", mount.path_prefix);
  EXPECT_EQ("/opt/a:b/libcertmgt.so", mount.library);
  EXPECT_EQ("certmgt", mount.entry_prefix);

  for (const char* bad : {"/x=/lib.so", "x=/lib.so:p", "/=/lib.so:p", "/x=:p", "/x=/lib.so:",
                          "/x=/lib.so:1p", "/x=/lib.so:p-q", "/x/lib.so:p"}) {
    SCOPED_TRACE(bad);
    // `mount` still holds the accepted values here; only the result and the message are checked.
    EXPECT_FALSE(ParseMount(bad, mount, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace zr::host
