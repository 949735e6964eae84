/*
 * Checks how text is cut into tokens given as offset and length, not as copied strings.
 * SplitIntoSpans fills a caller's list in one call and keeps empty tokens, while Tokenizer hands
 * out one span at a time and can drop them. The tests also cover what outlives a call: the list's
 * storage between splits, and the tokenizer's texts after the originals change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tav/DynamicArray.h"
#include "tav/StringBase.h"
#include "tav/osdep/Tokenizer.h"

namespace zr::tav {
namespace {

using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Turns spans into standard pairs, which gtest can compare and print as a whole vector.
Spans AsPairs(const DynamicArray<TokenSpan>& spans) {
  Spans pairs;
  for (const TokenSpan& span : spans) {
    pairs.emplace_back(span.offset, span.length);
  }
  return pairs;
}

TEST(SplitIntoSpans, KeepsEmptyTokensAndCountsTheInnerOnes) {
  struct Row {
    const char* text;
    const char* delimiters;
    Spans spans;
    // Empty tokens that are neither first nor last. "1::2::3" has four delimiters and so five
    // tokens, of which those at offsets 2 and 5 count.
    std::uint32_t inner_empty;
  } rows[] = {
      {"a.b..c", ".", {{0, 1}, {2, 1}, {4, 0}, {5, 1}}, 1},
      {"::", ":", {{0, 0}, {1, 0}, {2, 0}}, 1},  // only the middle one is inner
      {"", ".", {{0, 0}}, 0},
      {".a.", ".", {{0, 0}, {1, 1}, {3, 0}}, 0},
      {"a..", ".", {{0, 1}, {2, 0}, {3, 0}}, 1},
      {"1::2::3", ":", {{0, 1}, {2, 0}, {3, 1}, {5, 0}, {6, 1}}, 2},
      {"a.b:c", ".:", {{0, 1}, {2, 1}, {4, 1}}, 0},  // every character delimits
      {"abc", "", {{0, 3}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << '"' << row.text << "\" at \"" << row.delimiters << '"');
    DynamicArray<TokenSpan> spans;
    // No row expects 99, so a count that is never written shows up.
    std::uint32_t inner_empty = 99;
    SplitIntoSpans(String(row.text), String(row.delimiters), true, spans, inner_empty);
    EXPECT_EQ(AsPairs(spans), row.spans);
    EXPECT_EQ(inner_empty, row.inner_empty);

    // Reuses the filled list and the old count: the spans must be replaced, not added to, and the
    // count reset to 0 even though the same empty tokens are found.
    SplitIntoSpans(String(row.text), String(row.delimiters), false, spans, inner_empty);
    EXPECT_EQ(AsPairs(spans), row.spans);
    EXPECT_EQ(inner_empty, 0u);
  }
}

TEST(SplitIntoSpans, ReplacesTheListButKeepsItsStorage) {
  DynamicArray<TokenSpan> spans;
  std::uint32_t inner_empty = 0;
  // Five tokens first, so the two of the next split fit in the storage already there.
  SplitIntoSpans(String("1.2.3.4.5"), String("."), false, spans, inner_empty);
  const TokenSpan* block = spans.Data();
  const std::uint32_t capacity = spans.Capacity();
  SplitIntoSpans(String("x.y"), String("."), false, spans, inner_empty);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(AsPairs(spans), (Spans{{0, 1}, {2, 1}}));
  EXPECT_EQ(spans.Data(), block);
  EXPECT_EQ(spans.Capacity(), capacity);
}

TEST(Tokenizer, WithoutEmptyTokensARunOfDelimitersIsOneSeparator) {
  struct Row {
    const char* text;
    Spans tokens;
  } rows[] = {
      {"..a..b.", {{2, 1}, {5, 1}}},
      {"a b", {{0, 1}, {2, 1}}},
      {"", {}},
      {"...", {}},
      {"word", {{0, 4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << '"' << row.text << '"');
    // Both strings are temporaries that end with this statement, while the loop below still reads
    // tokens.
    Tokenizer<String> tokenizer(String(row.text), String(". "), false);
    Spans tokens;
    // For "..a..b." this must turn false after the span at 5, or the trailing delimiter would add
    // an empty token.
    while (tokenizer.HasMoreTokens()) {
      const TokenSpan token = tokenizer.NextToken();
      tokens.emplace_back(token.offset, token.length);
    }
    EXPECT_EQ(tokens, row.tokens);
  }
}

TEST(Tokenizer, HoldsItsOwnCopiesOfTheTexts) {
  String text("a,b");
  String delimiters(",");
  Tokenizer<String> tokenizer(text, delimiters, true);
  // Reading the changed texts instead would make the first token empty, as the text would then
  // begin with a delimiter.
  text.Assign("xxxxxxxxxxxxxxxx");
  delimiters.Assign("x");
  ASSERT_TRUE(tokenizer.HasMoreTokens());
  const TokenSpan first = tokenizer.NextToken();
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.length, 1u);
  ASSERT_TRUE(tokenizer.HasMoreTokens());
  EXPECT_EQ(tokenizer.NextToken().offset, 2u);
  EXPECT_FALSE(tokenizer.HasMoreTokens());
}

}  // namespace
}  // namespace zr::tav
