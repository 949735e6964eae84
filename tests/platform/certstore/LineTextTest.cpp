/*
 * Feeds EscapeForLine a table of strings and compares each result byte for byte, covering both
 * sides of the limits between escaped and unchanged characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/certstore/internal/LineText.h"

namespace zr::certstore::internal {
namespace {

// The input with NUL is built with its length, 4, because a plain literal would end at the first
// byte. C1 controls arrive as two UTF-8 bytes but give one escape: C2 9B becomes \x9B.
TEST(LineTextTest, ControlCharactersAndTheBackslashAreEscaped) {
  struct tCase {
    const char* what;
    std::string in;
    std::string out;
  } const cases[] = {
      {"empty", "", ""},
      {"plain text stays", "Example Trust & Co <Roots>", "Example Trust & Co <Roots>"},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"the backslash itself, so an escape cannot be forged", "a\\nb", "a\\\\nb"},
      {"NUL and the other C0 controls", std::string("\0\x01\x1B\x1F", 4), "\\x00\\x01\\x1B\\x1F"},
      {"DEL", "x\x7Fy", "x\\x7Fy"},
      {"C1 controls, first, CSI and last", "\xC2\x80\xC2\x9B\xC2\x9F", "\\x80\\x9B\\x9F"},
      {"first character past C1", "\xC2\xA0", "\xC2\xA0"},
      {"other characters stay", "K\xC3\xB6ln \xE8\xAF\x81 \xEF\xBF\xBD", "K\xC3\xB6ln \xE8\xAF\x81 \xEF\xBF\xBD"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EscapeForLine(c.in), c.out);
  }
}

}  // namespace
}  // namespace zr::certstore::internal
