/*
 * Walks a byte buffer as UTF-8, one sequence at a time, and either copies what it finds or puts a
 * replacement in its place. The rewriting pass and the checking pass share one decoder and one
 * character test, so they judge a sequence alike. Neither keeps state between calls.
 */
#include "platform/certstore/internal/TextSanitizer.h"

#include <cstdint>

namespace zr::certstore::internal {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

bool IsXmlChar(std::uint32_t c) {
  if (c < 0x20u) {
    return c == 0x09u || c == 0x0Au || c == 0x0Du;
  }
  if (c >= 0xD800u && c <= 0xDFFFu) {
    return false;
  }
  return c != 0xFFFEu && c != 0xFFFFu && c <= 0x10FFFFu;
}

// Length of the well-formed sequence at `p` and its code point, or 0 when the
// bytes there do not start one.
std::size_t DecodeOne(const unsigned char* p, std::size_t available, std::uint32_t& c) {
  // Read before `available` is looked at, so callers pass at least one byte; both loops stop at
  // `count` first.
  const unsigned char lead = p[0];
  std::size_t length;
  std::uint32_t minimum;
  if (lead < 0x80u) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0u) == 0xC0u) {
    length = 2;
    minimum = 0x80u;
    c = lead & 0x1Fu;
  } else if ((lead & 0xF0u) == 0xE0u) {
    length = 3;
    minimum = 0x800u;
    c = lead & 0x0Fu;
  } else if ((lead & 0xF8u) == 0xF0u) {
    length = 4;
    minimum = 0x10000u;
    c = lead & 0x07u;
  } else {
    return 0;
  }
  if (available < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuation(p[i])) {
      return 0;
    }
    c = (c << 6) | (p[i] & 0x3Fu);
  }
  // The minimum catches overlong forms: C0 80 gathers to 0, below 0x80, and is malformed rather
  // than a NUL.
  if (c < minimum || c > 0x10FFFFu) {
    return 0;
  }
  return length;
}

}  // namespace

std::string SanitizeText(const char* bytes, std::size_t count) {
  std::string out;
  // Only a first guess: a bad byte grows to three.
  out.reserve(count);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < count) {
    std::uint32_t c = 0;
    const std::size_t length = DecodeOne(p + i, count - i, c);
    if (length == 0) {
      // One replacement per maximal bad prefix would need lookahead; one per
      // byte keeps the rule simple and never merges a good character.
      out.append(kReplacement);
      ++i;
      continue;
    }
    if (IsXmlChar(c)) {
      out.append(bytes + i, length);
    } else {
      // One replacement for the whole sequence: ED A0 80 decodes to U+D800 and gives one, while a
      // cut-off E2 82 gives two.
      out.append(kReplacement);
    }
    i += length;
  }
  return out;
}

bool IsCleanText(const char* bytes, std::size_t count) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < count) {
    // Shortcut for plain ASCII; the full path would accept the same bytes.
    if (p[i] >= 0x20u && p[i] < 0x80u) {
      ++i;
      continue;
    }
    std::uint32_t c = 0;
    const std::size_t length = DecodeOne(p + i, count - i, c);
    if (length == 0 || !IsXmlChar(c)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace zr::certstore::internal
