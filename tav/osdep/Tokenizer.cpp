#include "tav/osdep/Tokenizer.h"

namespace zr::tav {

template <class StringT>
Tokenizer<StringT>::Tokenizer(const StringT& text, const StringT& delimiters, bool keep_empty)
    : text_(text),
      delimiters_(delimiters),
      position_(0),
      length_(text_.Length()),
      keep_empty_(keep_empty) {
  if (!keep_empty_) {
    while (position_ < length_ && IsDelimiter(position_)) {
      ++position_;
    }
  }
}

template <class StringT>
bool Tokenizer<StringT>::HasMoreTokens() const noexcept {
  // With empty tokens kept, a delimiter at the very end still ends one more
  // (empty) token: the position then stands at the length.
  return keep_empty_ ? position_ <= length_ : position_ < length_;
}

template <class StringT>
TokenSpan Tokenizer<StringT>::NextToken() noexcept {
  const std::uint32_t start = position_;
  while (position_ < length_ && !IsDelimiter(position_)) {
    ++position_;
  }
  const TokenSpan token{start, position_ - start};
  // Past the delimiter that ended the token, or past the end. The length is
  // taken before a run of delimiters is skipped, so that the run does not
  // become part of the token.
  ++position_;
  if (!keep_empty_) {
    while (position_ < length_ && IsDelimiter(position_)) {
      ++position_;
    }
  }
  return token;
}

template <class StringT>
bool Tokenizer<StringT>::IsDelimiter(std::uint32_t index) const noexcept {
  return delimiters_.Find(text_.At(index)) != StringT::npos;
}

template class Tokenizer<String>;

void SplitIntoSpans(const String& text, const String& delimiters, bool count_inner_empty,
                    DynamicArray<TokenSpan>& spans, std::uint32_t& inner_empty) {
  spans.Clear();
  inner_empty = 0;
  Tokenizer<String> tokenizer(text, delimiters, true);
  while (tokenizer.HasMoreTokens()) {
    const TokenSpan span = tokenizer.NextToken();
    spans.Append(span);
    // A delimiter followed this empty token and another preceded it.
    if (count_inner_empty && span.length == 0 && spans.Count() > 1 &&
        tokenizer.HasMoreTokens()) {
      ++inner_empty;
    }
  }
}

}  // namespace zr::tav
