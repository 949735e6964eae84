#include "xml/XMLWriter.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tav/DynamicArray.h"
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

// Hands `emit` the escaped form of [first, end) in runs: each entity, and
// each stretch without markup whole rather than byte by byte.
template <class Emit>
void ForEachEscapedRun(const char* first, const char* end, Emit&& emit) {
  for (const char* at = first; at != end;) {
    const char* entity = EntityFor(*at);
    emit(entity, std::strlen(entity));
    const char* next = FindMarkup(at + 1, end);
    emit(at + 1, static_cast<std::size_t>(next - (at + 1)));
    at = next;
  }
}

// Fills the empty `out` with `text` escaped, `first` being its first markup
// byte. Kept out of line: few strings get here, and the scan that decides it
// is inlined into every write of a name, value or text.
__attribute__((noinline, cold)) void BuildEscaped(const tav::String& text, const char* first,
                                                 tav::String& out) {
  out.Reserve((tav::SafeInteger(text.Length()) + 5u).Get());
  out.Append(text.Begin(), static_cast<std::uint32_t>(first - text.Begin()));
  ForEachEscapedRun(first, text.End(), [&out](const char* run, std::size_t length) {
    out.Append(run, static_cast<std::uint32_t>(length));
  });
}

// The length of `text` escaped, `first` being its first markup byte.
std::uint32_t EscapedLength(const tav::String& text, const char* first) {
  tav::SafeInteger length(text.Length());
  for (const char* at = first; at != text.End(); at = FindMarkup(at + 1, text.End())) {
    length = length + static_cast<std::uint32_t>(std::strlen(EntityFor(*at)) - 1);
  }
  return length.Get();
}

// The capacity class of an escaped string of `length` bytes: the smallest
// power of two that holds it, so that a string of that class, reassigned, keeps
// its block (Assign keeps it while count <= capacity <= 2 x count).
unsigned ClassOf(std::uint32_t length) noexcept {
  return length <= 1 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(length - 1u));
}

constexpr unsigned kClasses = 33;

std::uint32_t CapacityOf(unsigned class_index) noexcept {
  // The top class cannot be 2^32: a string's block needs its length plus one.
  return class_index >= 32 ? UINT32_MAX - 1u : std::uint32_t{1} << class_index;
}

// The walk ahead of the writing scans the first strings it meets, enough for
// every usual answer, to learn exactly which escaped copies they need: an
// answer without markup then allocates none. Past those, a string of up to
// kUnscannedLength bytes is counted by its bound, six times its length:
// holding the classes under that bound costs less than reading the bytes of
// every short string of a large tree one more time.
constexpr std::uint32_t kScannedStrings = 16;
constexpr std::uint32_t kUnscannedLength = 64;
// Escaped copies up to this long are built on the stack.
constexpr std::uint32_t kInlineScratch = 512;

// Escaped copies for a whole tree, with every block they need allocated while
// the tree is looked over, before its first byte is written: running out of
// memory halfway would leave the receiver with a truncated document that may
// already carry a success status. One string per capacity class is reused for
// every escaped piece of its class.
class tEscaper {
 public:
  tEscaper() = default;
  tEscaper(const tEscaper&) = delete;
  tEscaper& operator=(const tEscaper&) = delete;
  ~tEscaper() {
    for (unsigned class_index = 0; made_ >> class_index != 0; ++class_index) {
      if ((made_ >> class_index & 1u) != 0) {
        std::launder(reinterpret_cast<tav::String*>(pool_[class_index]))->~StringBase();
      }
    }
  }

  void Note(const tav::String& text) {
    const std::uint32_t length = text.Length();
    if (length <= kUnscannedLength && scanned_ == kScannedStrings) {
      if (length > longest_unscanned_) {
        longest_unscanned_ = length;
      }
      return;
    }
    Scan(text);
  }

  void Allocate() {
    if (longest_unscanned_ != 0) {
      // The shortest escaped string is one entity, four bytes or more.
      for (std::uint32_t length = 4; length < 6 * longest_unscanned_; length *= 2) {
        Need(length);
      }
      Need(6 * longest_unscanned_);
    }
    if (needed_ == 0) {
      return;
    }
    const std::uint32_t longest =
        CapacityOf(63u - static_cast<unsigned>(__builtin_clzll(needed_)));
    if (longest > kInlineScratch) {
      heap_scratch_.Resize(longest, 0);
    }
    for (unsigned class_index = 0; class_index < kClasses; ++class_index) {
      if ((needed_ >> class_index & 1u) != 0) {
        ::new (static_cast<void*>(pool_[class_index])) tav::String(CapacityOf(class_index), ' ');
        made_ |= std::uint64_t{1} << class_index;
      }
    }
  }

  // `first` is the first markup byte of `text`, which was noted. Allocates
  // nothing: the scratch holds the longest escaped copy, and the copy of each
  // class is reassigned within its block.
  const tav::String& Escaped(const tav::String& text, const char* first) {
    char* const scratch = heap_scratch_.IsEmpty() ? inline_scratch_ : heap_scratch_.Data();
    const std::size_t clean = static_cast<std::size_t>(first - text.Begin());
    std::memcpy(scratch, text.Begin(), clean);
    char* out = scratch + clean;
    ForEachEscapedRun(first, text.End(), [&out](const char* run, std::size_t length) {
      std::memcpy(out, run, length);
      out += length;
    });
    const auto length = static_cast<std::uint32_t>(out - scratch);
    tav::String& escaped = *std::launder(reinterpret_cast<tav::String*>(pool_[ClassOf(length)]));
    escaped.Assign(scratch, length);
    return escaped;
  }

 private:
  // Out of line, so that the common case above stays small enough to inline.
  __attribute__((noinline)) void Scan(const tav::String& text) {
    if (text.Length() <= kUnscannedLength) {
      ++scanned_;
    }
    const char* first = FindMarkup(text.Begin(), text.End());
    if (first != text.End()) {
      const std::uint32_t escaped = EscapedLength(text, first);
      // A block holds its string's length plus one; checked here, before
      // anything is written, not when the copy is made.
      (tav::SafeInteger(escaped) + 1u).Get();
      Need(escaped);
    }
  }

  void Need(std::uint32_t length) noexcept { needed_ |= std::uint64_t{1} << ClassOf(length); }

  std::uint32_t scanned_ = 0;
  std::uint32_t longest_unscanned_ = 0;
  std::uint64_t needed_ = 0;
  char inline_scratch_[kInlineScratch];
  tav::DynamicArray<char> heap_scratch_;
  // Only the classes a tree needs are made, and marked in made_: most trees
  // need none, and this is set up and torn down for every answer.
  std::uint64_t made_ = 0;
  alignas(tav::String) unsigned char pool_[kClasses][sizeof(tav::String)];
};

// An element whose children are being written, its end tag still to come.
struct tOpenElement {
  const tXMLElement* element;
  tXMLElementList::const_iterator next;
  std::int64_t level;
};

// The elements whose end tags are pending, outermost first: a work list
// rather than recursion, so the stack does not grow with the depth of the
// tree. Shallow trees, the usual ones, fit in the slots inside it. Slots are
// kept when popped, so once the tree has been walked through it, walking it
// again allocates nothing.
class tWorkList {
 public:
  tWorkList() = default;
  tWorkList(const tWorkList&) = delete;
  tWorkList& operator=(const tWorkList&) = delete;

  bool IsEmpty() const noexcept { return size_ == 0; }
  tOpenElement& Top() noexcept { return slots_[size_ - 1]; }
  void Push(const tOpenElement& open) {
    if (size_ == capacity_) {
      Grow();
    }
    slots_[size_++] = open;
  }
  void Pop() noexcept { --size_; }

 private:
  void Grow() {
    const std::uint32_t capacity = tav::SafeInteger(capacity_).Doubled().Get();
    tav::DynamicArray<tOpenElement> bigger;
    bigger.Reserve(capacity);
    for (std::uint32_t index = 0; index < capacity; ++index) {
      bigger.Append(index < size_ ? slots_[index] : tOpenElement{});
    }
    heap_.Swap(bigger);
    slots_ = heap_.Data();
    capacity_ = capacity;
  }

  static constexpr std::uint32_t kInlineSlots = 16;
  tOpenElement inline_[kInlineSlots];
  tav::DynamicArray<tOpenElement> heap_;
  tOpenElement* slots_ = inline_;
  std::uint32_t capacity_ = kInlineSlots;
  std::uint32_t size_ = 0;
};

// Everything the writing of one tree allocates, gathered by a walk over it
// before anything is written.
struct tWritePlan {
  tWorkList open;
  tEscaper escaper;
};

// Children are visited first to last, parents before children, as the
// writing visits them, so the work list reaches the depth the writing reaches.
void Prepare(const tXMLElement& root, tWritePlan& plan) {
  tWorkList& open = plan.open;
  const tXMLElement* current = &root;
  for (;;) {
    plan.escaper.Note(current->GetName());
    for (const auto& [attribute, value] : current->GetAttributes()) {
      plan.escaper.Note(attribute);
      plan.escaper.Note(value);
    }
    const tXMLElementList& children = current->GetChildren();
    if (children.empty()) {
      plan.escaper.Note(current->GetText());
    } else {
      open.Push({current, children.begin(), 0});
    }
    while (!open.IsEmpty() && open.Top().next == open.Top().element->GetChildren().end()) {
      open.Pop();
    }
    if (open.IsEmpty()) {
      break;
    }
    current = &*open.Top().next++;
  }
  plan.escaper.Allocate();
}

inline __attribute__((always_inline)) std::int32_t WriteEscaped(iOutputStream& stream,
                                                              const tav::String& text,
                                                              tEscaper& escaper) {
  const char* first = FindMarkup(text.Begin(), text.End());
  return stream.Write(first == text.End() ? text : escaper.Escaped(text, first));
}

void WriteIndent(iOutputStream& stream, std::int64_t level) {
  for (std::int64_t i = 0; i < level; ++i) {
    stream.Write("   ");
  }
}

std::int32_t WritePrepared(iOutputStream& stream, const tXMLElement& element,
                           std::int64_t level, tWritePlan& plan) {
  tWorkList& open = plan.open;
  tEscaper& escaper = plan.escaper;
  const tXMLElement* current = &element;
  std::int32_t status = 0;
  for (;;) {
    const tav::String& name = current->GetName();
    const char* name_markup = FindMarkup(name.Begin(), name.End());
    WriteIndent(stream, level);
    stream.Write("<");
    stream.Write(name_markup == name.End() ? name : escaper.Escaped(name, name_markup));
    for (const auto& [attribute, value] : current->GetAttributes()) {
      stream.Write(" ");
      WriteEscaped(stream, attribute, escaper);
      stream.Write("=\"");
      WriteEscaped(stream, value, escaper);
      stream.Write("\"");
    }
    const tXMLElementList& children = current->GetChildren();
    if (!children.empty()) {
      stream.Write(">\n");
      open.Push({current, children.begin(), level});
    } else if (current->GetText().IsEmpty()) {
      status = stream.Write("/>\n");
    } else {
      stream.Write(">");
      WriteEscaped(stream, current->GetText(), escaper);
      stream.Write("</");
      // Escaped again: the text may have taken the name's escaped copy.
      stream.Write(name_markup == name.End() ? name : escaper.Escaped(name, name_markup));
      status = stream.Write(">\n");
    }
    while (!open.IsEmpty() && open.Top().next == open.Top().element->GetChildren().end()) {
      const tOpenElement& finished = open.Top();
      WriteIndent(stream, finished.level);
      stream.Write("</");
      WriteEscaped(stream, finished.element->GetName(), escaper);
      status = stream.Write(">\n");
      open.Pop();
    }
    if (open.IsEmpty()) {
      return status;
    }
    tOpenElement& parent = open.Top();
    current = &*parent.next++;
    level = parent.level + 1;
  }
}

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
  tWritePlan plan;
  Prepare(element, plan);
  return WritePrepared(stream, element, depth, plan);
}

std::int32_t WriteXMLDocument(iOutputStream& stream, const tXMLDocument& document) {
  // Prepared before the first call on the stream, so that running out of
  // memory leaves the response untouched rather than cut short.
  tWritePlan plan;
  Prepare(document.GetRoot(), plan);
  stream.SetMimeType("text/xml");
  stream.Write("<?xml version=\"");
  stream.Write(document.GetVersion());
  stream.Write("\" encoding=\"");
  stream.Write(document.GetEncoding());
  stream.Write("\"?>\n");
  WritePrepared(stream, document.GetRoot(), 0, plan);
  return stream.Flush();
}

}  // namespace zr::certificateManagement
