#pragma once

#include <cstdint>

#include "tav/DynamicArray.h"
#include "tav/StringBase.h"

namespace zr::tav {

// Where a token lies in its text.
struct TokenSpan {
  std::uint32_t offset;
  std::uint32_t length;
};

// Cuts a text at delimiter characters (each character of `delimiters` is
// one), handing out the tokens' positions. With `keep_empty`, a text with k
// delimiter characters yields exactly k + 1 tokens, empty ones included (an
// empty text yields one empty token); without it, a run of delimiters is one
// separator, delimiters at the start are skipped and no token is empty.
// The tokenizer holds its own copies of both texts.
template <class StringT>
class Tokenizer {
 public:
  Tokenizer(const StringT& text, const StringT& delimiters, bool keep_empty);
  virtual ~Tokenizer() = default;

  bool HasMoreTokens() const noexcept;
  // Only while HasMoreTokens.
  TokenSpan NextToken() noexcept;

 private:
  bool IsDelimiter(std::uint32_t index) const noexcept;

  StringT text_;
  StringT delimiters_;
  std::uint32_t position_;
  std::uint32_t length_;
  bool keep_empty_;
};

extern template class Tokenizer<String>;

// Replaces the content of `spans` (its storage stays) with the spans of every
// token of `text`, empty ones included. With `count_inner_empty`,
// `inner_empty` receives the number of empty tokens that are neither the first
// nor the last; otherwise 0. Raises what the array's growth raises; `spans` is
// then left holding the spans appended so far.
void SplitIntoSpans(const String& text, const String& delimiters, bool count_inner_empty,
                    DynamicArray<TokenSpan>& spans, std::uint32_t& inner_empty);

}  // namespace zr::tav
