/*
 * Runs a table of byte strings through SanitizeText and compares the result with the expected
 * text. Each case also holds IsCleanText to the same rules, on the input and on the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/certstore/internal/TextSanitizer.h"

namespace zr::certstore::internal {
namespace {

// The UTF-8 bytes of U+FFFD. As a macro it joins with neighbouring string literals.
#define REPLACEMENT "\xEF\xBF\xBD"

// Malformed input costs one replacement per byte, so the overlong E0 80 AF becomes three. A
// surrogate or noncharacter in proper three-byte form is replaced as a whole, so ED A0 80 becomes
// one.
TEST(TextSanitizerTest, OnlyWellFormedXmlCharactersPass) {
  struct tCase {
    const char* what;
    std::string in;
    std::string out;
  } const cases[] = {
      {"empty", "", ""},
      {"ascii", "Example Trust & Co <Roots>", "Example Trust & Co <Roots>"},
      {"tab, line feed, carriage return are XML characters", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"NUL", std::string("nul\0byte", 8), "nul" REPLACEMENT "byte"},
      {"lowest and highest C0 control", "\x01\x1F", REPLACEMENT REPLACEMENT},
      {"DEL is allowed", "\x7F", "\x7F"},
      {"two- and three-byte characters", "K\xC3\xB6ln \xE8\xAF\x81", "K\xC3\xB6ln \xE8\xAF\x81"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"first code point past Unicode", "\xF4\x90\x80\x80", REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT},
      {"overlong slash", "\xC0\xAF", REPLACEMENT REPLACEMENT},
      {"overlong three-byte", "\xE0\x80\xAF", REPLACEMENT REPLACEMENT REPLACEMENT},
      {"surrogate", "\xED\xA0\x80", REPLACEMENT},
      {"last character before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", REPLACEMENT REPLACEMENT},
      {"U+FFFD itself", REPLACEMENT, REPLACEMENT},
      {"lone continuation", "a\x80z", "a" REPLACEMENT "z"},
      {"sequence cut by the end", "ok\xE2\x82", "ok" REPLACEMENT REPLACEMENT},
      {"sequence cut by an ASCII byte", "\xE2\x82" "A", REPLACEMENT REPLACEMENT "A"},
      {"bytes that never lead", "\xF8\xFF", REPLACEMENT REPLACEMENT},
      {"Latin-1 byte taken as text", "M\xFCller", "M" REPLACEMENT "ller"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = SanitizeText(c.in);
    EXPECT_EQ(out, c.out);
    // The listing skips the copy for clean text, so both must agree.
    EXPECT_EQ(IsCleanText(c.in.data(), c.in.size()), out == c.in);
    // Sanitized text must itself count as clean, replacement characters included.
    EXPECT_TRUE(IsCleanText(out.data(), out.size()));
  }
}

}  // namespace
}  // namespace zr::certstore::internal
