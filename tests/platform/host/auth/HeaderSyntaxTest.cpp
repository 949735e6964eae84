/*
 * Runs literal rows through four functions that read HTTP header text: strict base64 decoding,
 * UTF-8 validation, splitting a Basic Authorization header and comparing an Origin with a Host.
 * Each test calls one function directly and compares its answer, so no state passes from row to
 * row. The Basic rows also exercise the first two rules through a whole header, as with a password
 * that is proper base64 but Latin-1 inside.
 */
#include "platform/host/auth/HeaderSyntax.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::host::auth {
namespace {

// A text is accepted only as the canonical encoding of its bytes. In "YQ==" Y is 24 and Q is 16,
// so the first eight bits give 97, 'a', and the four left over are zero. "YR==" has R, 17, which
// would yield the same 'a' with a stray bit, and is refused.
TEST(DecodeBase64Strict, AcceptsOnlyCanonicalPaddedText) {
  struct {
    std::string text;
    bool ok;
    std::string decoded;
  } cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"YQ", false, ""},        // padding left out
      {"YQ=", false, ""},       // length not a multiple of four
      {"YR==", false, ""},      // bits set under the padding
      {"YWJ=", false, ""},      // likewise with one '='
      {"Y===", false, ""},      // a quad cannot carry only six bits
      {"YQ==YQ==", false, ""},  // padding before the end
      {"YW=j", false, ""},
      {"YW J", false, ""},
      {"YWJj\n", false, ""},
      {"YW-_", false, ""},      // the URL alphabet is another encoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(DecodeBase64Strict(c.text, out), c.ok);
    // The rows promise nothing about what out holds after a refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
}

// Matching lead and continuation bytes is not enough: the code point has to be worked out too. For
// example e0 9f bf has the right bit patterns but carries only 0x1f << 6 | 0x3f = 0x7ff, which
// fits in two bytes.
TEST(IsValidUtf8, RefusesMalformedSequences) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last code point
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x9f\xbf", false},      // overlong U+07FF
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xc3", false},              // cut short
      {"\x80", false},              // stray continuation byte
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    // Prints the bytes escaped, since malformed ones would garble the failure message.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.ok);
  }
}

// A password may contain colons but a name cannot, which is why the first colon divides them. The
// scheme matches in any case and several spaces may follow it, but not a tab.
TEST(ParseBasicAuthorization, SplitsUserAndPasswordAtTheFirstColon) {
  struct {
    std::string header;
    bool ok;
    std::string user, password;
  } cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"BASIC   YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
      {"Basic YWxpY2U6YTpiOmM=", true, "alice", "a:b:c"},             // alice:a:b:c
      {"Basic YWxpY2U6cMOkc3M=", true, "alice", "p\xc3\xa4ss"},       // UTF-8 password
      {"Basic YWxpY2U6", false, "", ""},                              // empty password
      {"Basic OnNlY3JldA==", false, "", ""},                          // empty user
      {"Basic YWxpY2U=", false, "", ""},                              // no colon
      {"Basic YWxpY2U6cOQ=", false, "", ""},                          // Latin-1, not UTF-8
      {"Basic YWxpY2U6YQBi", false, "", ""},                          // NUL in the password
      {"Basic YWwgaWNlOng=", false, "", ""},                          // space in the user name
      {"Basic YWxpY2U6c2VjcmV0 x", false, "", ""},
      {"Basic\tYWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basicx YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic YWxpY2U6c2VjcmV0" + std::string(2100, 'A'), false, "", ""},
  };
  for (const auto& c : cases) {
    // The last header is over 2100 characters long, so the trace shows only its start.
    SCOPED_TRACE(c.header.substr(0, 60));
    std::string user, password;
    ASSERT_EQ(ParseBasicAuthorization(c.header, user, password), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST(OriginMatchesHost, ComparesSchemeHostAndEffectivePort) {
  struct {
    std::string origin, host;
    bool tls, match;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
      {"HTTP://LocalHost:8080", "localhost:8080", false, true},
      {"http://example.test", "example.test:80", false, true},
      {"https://example.test:443", "example.test", true, true},
      {"http://[::1]:8080", "[::1]:8080", false, true},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false, false},  // scheme of another site
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false, false},
      {"http://localhost:8080", "127.0.0.1:8080", false, false},
      {"http://example.test:443", "example.test", true, false},
      {"http://example.test.evil:80", "example.test", false, false},
      {"null", "127.0.0.1:8080", false, false},
      {"", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", false, false},
      {"http://user@127.0.0.1:8080", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:", "127.0.0.1:", false, false},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", false, false},
      {"http://127.0.0.1:8080", "", false, false},
      {"http://[::1", "[::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.host + (c.tls ? " tls" : ""));
    EXPECT_EQ(OriginMatchesHost(c.origin, c.host, c.tls), c.match);
  }
}

}  // namespace
}  // namespace zr::host::auth
