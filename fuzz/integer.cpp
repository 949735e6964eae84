// The strict and lenient string-to-integer conversions of every width, and
// the span splitter they are fed by, against small independent models:
// either both give the same value or the conversion raises UnableToConvert
// exactly where the model finds no value.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "tav/Exception.h"
#include "tav/StringBase.h"
#include "tav/osdep/StringToInteger.h"
#include "tav/osdep/Tokenizer.h"

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Value of c as a digit of base 36, or 99; the "C" locale's classes only.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 99;
}

struct tModelResult {
  std::uint64_t value;
  bool negative;
};

std::optional<tModelResult> Model(const std::string& s, unsigned base, bool strict,
                                  std::uint64_t maximum) {
  if (base < 2 || base > 36) return std::nullopt;
  std::size_t p = 0;
  if (!strict) {
    while (p < s.size() && IsSpace(s[p])) ++p;
  }
  bool negative = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) {
    negative = s[p] == '-';
    ++p;
  }
  if (base == 16 && s.size() - p > 2 && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
    p += 2;
  }
  if (p >= s.size()) {
    if (strict) return std::nullopt;
    return tModelResult{0, negative};
  }
  std::uint64_t value = 0;
  for (; p < s.size() && DigitValue(s[p]) < base; ++p) {
    value = value * base + DigitValue(s[p]);
    if (value > maximum) return std::nullopt;
  }
  if (p != s.size() && strict) return std::nullopt;
  return tModelResult{value, negative};
}

template <class UInt>
void CheckConversion(const std::string& text, unsigned base, bool strict) {
  const auto expected = Model(text, base, strict, std::numeric_limits<UInt>::max());
  bool negative = false;
  std::optional<UInt> got;
  try {
    got = zr::tav::osdep::StringToInteger<UInt>(text.data(), static_cast<std::uint32_t>(text.size()),
                                                base, negative, strict);
  } catch (const zr::tav::exception::UnableToConvert&) {
  }
  FUZZ_CHECK(got.has_value() == expected.has_value());
  if (got) {
    FUZZ_CHECK(*got == expected->value);
    FUZZ_CHECK(negative == expected->negative);
  }
  if (strict) {
    // The string members negate in base 10 only.
    std::optional<UInt> member;
    try {
      member = zr::tav::osdep::ToUnsigned<UInt>(text.data(),
                                                static_cast<std::uint32_t>(text.size()), base);
    } catch (const zr::tav::exception::UnableToConvert&) {
    }
    FUZZ_CHECK(member.has_value() == expected.has_value());
    if (member) {
      const UInt magnitude = static_cast<UInt>(expected->value);
      FUZZ_CHECK(*member == (base == 10 && expected->negative ? static_cast<UInt>(UInt{0} - magnitude)
                                                              : magnitude));
    }
  }
}

// Spans of every token between single delimiters, empty ones included.
void CheckSpans(const std::string& text, const std::string& delimiters) {
  zr::tav::DynamicArray<zr::tav::TokenSpan> spans;
  std::uint32_t inner_empty = 12345;
  zr::tav::SplitIntoSpans(
      zr::tav::String(text.data(), static_cast<std::uint32_t>(text.size())),
      zr::tav::String(delimiters.data(), static_cast<std::uint32_t>(delimiters.size())), true,
      spans, inner_empty);

  std::size_t expected_count = 1;
  for (const char c : text) {
    expected_count += delimiters.find(c) != std::string::npos ? 1 : 0;
  }
  FUZZ_CHECK(spans.Count() == expected_count);
  std::uint32_t offset = 0;
  std::uint32_t empty_inside = 0;
  for (std::uint32_t i = 0; i < spans.Count(); ++i) {
    const zr::tav::TokenSpan span = spans[i];
    FUZZ_CHECK(span.offset == offset);
    FUZZ_CHECK(span.offset + span.length <= text.size());
    for (std::uint32_t k = 0; k < span.length; ++k) {
      FUZZ_CHECK(delimiters.find(text[span.offset + k]) == std::string::npos);
    }
    const bool last = i + 1 == spans.Count();
    if (!last) {
      FUZZ_CHECK(span.offset + span.length < text.size());
      FUZZ_CHECK(delimiters.find(text[span.offset + span.length]) != std::string::npos);
    } else {
      FUZZ_CHECK(span.offset + span.length == text.size());
    }
    empty_inside += (i != 0 && !last && span.length == 0) ? 1 : 0;
    offset = span.offset + span.length + 1;
  }
  FUZZ_CHECK(inner_empty == empty_inside);
}

}  // namespace

// Input: a base byte, a mode byte, then the text. Mode bits 0-1 pick the
// width (or the splitter), bit 2 strictness; for the splitter the text's
// first (mode >> 3) & 3 bytes are the delimiters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) {
    return 0;
  }
  const unsigned base = data[0] % 40;
  const unsigned mode = data[1];
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool strict = (mode & 4) != 0;
  switch (mode & 3) {
    case 0:
      CheckConversion<std::uint8_t>(text, base, strict);
      break;
    case 1:
      CheckConversion<std::uint16_t>(text, base, strict);
      break;
    case 2:
      CheckConversion<std::uint32_t>(text, base, strict);
      break;
    default: {
      const std::size_t count = std::min<std::size_t>((mode >> 3) & 3, text.size());
      const std::string delimiters = text.substr(0, count);
      CheckSpans(text.substr(count), delimiters);
      break;
    }
  }
  return 0;
}
