#include "xml/XMLWriter.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tav/SafeInteger.h"

namespace zr::certificateManagement {

namespace {

const char* EntityFor(char c) noexcept {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return nullptr;
  }
}

constexpr std::array<bool, 256> MarkupTable() {
  std::array<bool, 256> table{};
  table['&'] = table['<'] = table['>'] = table['"'] = table['\''] = true;
  return table;
}
constexpr std::array<bool, 256> kIsMarkup = MarkupTable();

__attribute__((noinline)) const char* FindMarkupByteByByte(const char* at,
                                                         const char* end) noexcept {
  while (at != end && !kIsMarkup[static_cast<unsigned char>(*at)]) {
    ++at;
  }
  return at;
}

// Whether any of the eight bytes of `word` is a markup character. & and '
// differ in their lowest bit only, < and > in the next one: setting that bit
// folds each pair into one comparison, leaving three zero-byte tests.
inline __attribute__((always_inline)) bool HasMarkup(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const std::uint64_t amp_apos = (word | kOnes) ^ (kOnes * 0x27);
  const std::uint64_t lt_gt = (word | (kOnes * 2)) ^ (kOnes * 0x3E);
  const std::uint64_t quot = word ^ (kOnes * 0x22);
  const std::uint64_t zero_bytes = ((amp_apos - kOnes) & ~amp_apos) |
                                   ((lt_gt - kOnes) & ~lt_gt) | ((quot - kOnes) & ~quot);
  return (zero_bytes & (kOnes * 0x80)) != 0;
}

template <class T>
std::uint64_t Load(const char* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The bytes of a string of 1 to 15 bytes gathered into words that the tests
// above can take whole. The loads overlap rather than reach past the string;
// zero bytes filling a word are no markup.
inline __attribute__((always_inline)) bool ShortHasMarkup(const char* at,
                                                         std::size_t length) noexcept {
  const char* const end = at + length;
  if (length >= 8) {
    return HasMarkup(Load<std::uint64_t>(at)) || HasMarkup(Load<std::uint64_t>(end - 8));
  }
  if (length >= 4) {
    return HasMarkup(Load<std::uint32_t>(at) | Load<std::uint32_t>(end - 4) << 32);
  }
  const auto byte = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
  return HasMarkup(byte(at[0]) | byte(at[length / 2]) << 8 | byte(end[-1]) << 16);
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at `at` is a markup character.
unsigned ChunkMarkupMask(const char* at) noexcept {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&')),
                   _mm_cmpeq_epi8(chunk, _mm_set1_epi8('<'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('>')),
                                _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'))),
                   _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\''))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The first markup byte in [at, end), or end. Nearly every string the writer
// sees has none and is short, so this scan is the writer's inner loop: bytes
// are tested in whole words or chunks, the last one overlapping bytes already
// found clean, and only a string holding markup is walked byte by byte.
inline __attribute__((always_inline)) const char* FindMarkup(const char* at,
                                                             const char* end) noexcept {
  const std::size_t length = static_cast<std::size_t>(end - at);
  if (length == 0) {
    return end;
  }
#if defined(__SSE2__)
  if (length >= 16) {
    for (; end - at >= 16; at += 16) {
      if (const unsigned mask = ChunkMarkupMask(at); mask != 0) {
        return at + __builtin_ctz(mask);
      }
    }
    if (at == end) {
      return end;
    }
    const unsigned mask = ChunkMarkupMask(end - 16);
    return mask == 0 ? end : end - 16 + __builtin_ctz(mask);
  }
#else
  if (length >= 16) {
    return FindMarkupByteByByte(at, end);
  }
#endif
  return ShortHasMarkup(at, length) ? FindMarkupByteByByte(at, end) : end;
}

// Fills the empty `out` with `text` escaped, `first` being its first markup
// byte. Kept out of line: few strings get here, and the scan that decides it
// is inlined into every write of a name, value or text.
__attribute__((noinline, cold)) void BuildEscaped(const tav::String& text, const char* first,
                                                 tav::String& out) {
  const char* const end = text.End();
  out.Reserve((tav::SafeInteger(text.Length()) + 5u).Get());
  out.Append(text.Begin(), static_cast<std::uint32_t>(first - text.Begin()));
  // Runs without markup are appended whole rather than byte by byte.
  for (const char* at = first; at != end;) {
    out.Append(EntityFor(*at));
    const char* next = FindMarkup(at + 1, end);
    out.Append(at + 1, static_cast<std::uint32_t>(next - (at + 1)));
    at = next;
  }
}

void WriteIndent(iOutputStream& stream, std::int64_t depth) {
  for (std::int64_t level = 0; level < depth; ++level) {
    stream.Write("   ");
  }
}

// The escaped form of `text`: the string itself when it holds no markup,
// otherwise an escaped private copy made in `storage`. Either way the element
// is not changed; an empty string allocates, so the common case makes none.
inline __attribute__((always_inline)) const tav::String& Escaped(
    const tav::String& text, std::optional<tav::String>& storage) {
  const char* first = FindMarkup(text.Begin(), text.End());
  if (first == text.End()) {
    return text;
  }
  BuildEscaped(text, first, storage.emplace());
  return *storage;
}

inline __attribute__((always_inline)) std::int32_t WriteEscaped(iOutputStream& stream,
                                                              const tav::String& text) {
  std::optional<tav::String> storage;
  return stream.Write(Escaped(text, storage));
}

// An element whose children are being written, its end tag still to come.
struct tOpenElement {
  const tXMLElement* element;
  tXMLElementList::const_iterator next;
  std::int64_t depth;
  std::optional<tav::String> escaped_name;

  const tav::String& Name() const noexcept {
    return escaped_name.has_value() ? *escaped_name : element->GetName();
  }
};

}  // namespace

void EscapeXML(tav::String& text) {
  const char* first = FindMarkup(text.Begin(), text.End());
  if (first == text.End()) {
    return;
  }
  tav::String escaped;
  BuildEscaped(text, first, escaped);
  text.Swap(escaped);
}

std::int32_t WriteXMLElement(iOutputStream& stream, const tXMLElement& element,
                             std::int32_t depth) {
  // The elements whose end tags are pending, outermost first: written from a
  // work list rather than by recursion, so the stack does not grow with the
  // depth of the tree.
  std::vector<tOpenElement> open;
  const tXMLElement* current = &element;
  std::int64_t level = depth;
  std::int32_t status = 0;
  for (;;) {
    std::optional<tav::String> name_storage;
    const tav::String& name = Escaped(current->GetName(), name_storage);
    WriteIndent(stream, level);
    stream.Write("<");
    stream.Write(name);
    for (const auto& [attribute, value] : current->GetAttributes()) {
      stream.Write(" ");
      WriteEscaped(stream, attribute);
      stream.Write("=\"");
      WriteEscaped(stream, value);
      stream.Write("\"");
    }
    const tXMLElementList& children = current->GetChildren();
    if (!children.empty()) {
      stream.Write(">\n");
      open.push_back({current, children.begin(), level, std::move(name_storage)});
    } else if (current->GetText().IsEmpty()) {
      status = stream.Write("/>\n");
    } else {
      stream.Write(">");
      WriteEscaped(stream, current->GetText());
      stream.Write("</");
      stream.Write(name);
      status = stream.Write(">\n");
    }
    while (!open.empty() && open.back().next == open.back().element->GetChildren().end()) {
      const tOpenElement& finished = open.back();
      WriteIndent(stream, finished.depth);
      stream.Write("</");
      stream.Write(finished.Name());
      status = stream.Write(">\n");
      open.pop_back();
    }
    if (open.empty()) {
      return status;
    }
    tOpenElement& parent = open.back();
    current = &*parent.next++;
    level = parent.depth + 1;
  }
}

std::int32_t WriteXMLDocument(iOutputStream& stream, const tXMLDocument& document) {
  stream.SetMimeType("text/xml");
  stream.Write("<?xml version=\"");
  stream.Write(document.GetVersion());
  stream.Write("\" encoding=\"");
  stream.Write(document.GetEncoding());
  stream.Write("\"?>\n");
  WriteXMLElement(stream, document.GetRoot(), 0);
  return stream.Flush();
}

}  // namespace zr::certificateManagement
