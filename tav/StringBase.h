#pragma once

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <utility>

#include "tav/Allocation.h"
#include "tav/Exception.h"
#include "tav/NumericCast.h"
#include "tav/SafeInteger.h"
#include "tav/osdep/IConv.h"
#include "tav/osdep/StringToInteger.h"

namespace zr::tav {

inline constexpr std::uint32_t npos = 0xFFFFFFFFu;

namespace internal {
// Raises OutOfRange2 "String offset out of range" naming the caller's site.
[[noreturn]] void RaiseStringOffsetOutOfRange(const char* file, std::int32_t line);

// The case mapping of the process locale, fetched once per comparison rather
// than once per byte. It is the table behind the platform's toupper, which
// for every argument from -128 to 255 returns exactly its entry; the
// comparison asks it with valid indexes only. The process locale applies on
// purpose: it is the letter case the host has set.
#ifdef __GLIBC__
using CaseTable = const std::int32_t*;
inline CaseTable CurrentCaseTable() noexcept { return *__ctype_toupper_loc(); }
inline int ToUpper(CaseTable table, unsigned char byte) noexcept { return table[byte]; }
#else
using CaseTable = std::nullptr_t;
inline CaseTable CurrentCaseTable() noexcept { return nullptr; }
inline int ToUpper(CaseTable, unsigned char byte) noexcept { return std::toupper(byte); }
#endif

// The case-folded value of one byte as the comparison orders it. The byte is
// the one the platform's toupper would see as a signed char: bytes 0x80 to
// 0xFE map like their unsigned values (so they order after ASCII) and 0xFF is
// EOF, -1, ordering before every other byte. Handing toupper the negative
// value itself would be undefined behaviour.
inline int FoldCase(CaseTable table, unsigned char byte) noexcept {
  return byte == 0xFF ? EOF : ToUpper(table, byte);
}
}  // namespace internal

// The text type of the whole system. CharT char is the byte string
// (zr::tav::String); CharT wchar_t is WideStringBase, whose three-pointer
// layout is shared with the host. Lengths, capacities and offsets are 32-bit
// and every size computation is checked. The block always comes from the
// platform allocator, holds capacity + 1 units and is zero-terminated, also
// when empty. Equality and ordering ignore ASCII letter case (byte strings
// only); searching is exact.
//
// Failure leaves the string as it was: new pointers are stored only after
// the allocation succeeded. There is no move constructor: moving a string into
// a container copies it; Swap exchanges two strings without allocating.
template <class CharT, class WideT, class WideT2>
class StringBase {
 public:
  static constexpr std::uint32_t npos = ::zr::tav::npos;

  StringBase() { InitCopy(nullptr, 0); }
  StringBase(const CharT* text) { InitCopy(text, text == nullptr ? 0 : TextLength(text)); }
  StringBase(const CharT* chars, std::uint32_t count) { InitCopy(chars, count); }
  StringBase(const CharT* first, const CharT* last) {
    InitCopy(first, NumericCast<std::uint32_t>(last - first));
  }
  StringBase(std::uint32_t count, CharT c) {
    InitCopy(nullptr, 0, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      begin_[i] = c;
    }
    end_ = begin_ + count;
    *end_ = 0;
  }
  StringBase(const StringBase& other) { InitCopy(other.begin_, other.Length()); }
  StringBase(const StringBase& other, std::uint32_t offset, std::uint32_t count = npos) {
    const std::uint32_t length = other.Length();
    if (offset > length) {
      offset = length;
    }
    std::uint32_t taken = length - offset;
    if (count != npos && (SafeInteger(offset) + count).Get() <= length) {
      taken = count;
    }
    InitCopy(other.begin_ + offset, taken);
  }

  // Converts between the byte string (the current locale's code set) and the
  // wide string. Units that cannot be converted become question marks.
  template <class OtherT, std::enable_if_t<!std::is_same_v<OtherT, CharT>, int> = 0>
  explicit StringBase(const StringBase<OtherT, WideT, WideT2>& other) {
    InitConverted(other.Begin(), other.End());
  }

  ~StringBase() { FreeIfSet(begin_); }

  StringBase& operator=(const StringBase& other) { return Assign(other.begin_, other.Length()); }

  void Swap(StringBase& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(limit_, other.limit_);
  }

  // Access.
  const CharT* CStr() const noexcept { return begin_; }
  std::uint32_t Length() const noexcept { return static_cast<std::uint32_t>(end_ - begin_); }
  std::uint32_t Capacity() const noexcept { return static_cast<std::uint32_t>(limit_ - begin_); }
  bool IsEmpty() const noexcept { return begin_ == end_; }
  const CharT* Begin() const noexcept { return begin_; }
  const CharT* End() const noexcept { return end_; }
  CharT At(std::uint32_t index) const noexcept { return begin_[index]; }

  // Modification.

  // Keeps the block when count <= capacity <= 2 x count; otherwise
  // reallocates it to an exact fit, so a block far too large shrinks.
  StringBase& Assign(const CharT* chars, std::uint32_t count) {
    if (chars == begin_) {
      return *this;
    }
    const std::uint32_t capacity = Capacity();
    if (count <= capacity && capacity <= std::uint64_t{count} * 2u) {
      CopyChars(begin_, chars, count);
    } else if (Holds(chars)) {
      // The source lies in the block that would move, and bringing it to the
      // front before a realloc would change the text if the realloc failed:
      // copy it into a fresh block of the exact size instead.
      CharT* block = static_cast<CharT*>(AllocateOrThrow(BlockBytes(count)));
      CopyChars(block, chars, count);
      FreeIfSet(begin_);
      begin_ = block;
      limit_ = block + count;
    } else {
      CharT* block = static_cast<CharT*>(ReallocateOrThrow(begin_, BlockBytes(count)));
      CopyChars(block, chars, count);
      begin_ = block;
      limit_ = block + count;
    }
    end_ = begin_ + count;
    *end_ = 0;
    return *this;
  }
  StringBase& Assign(const CharT* text) {
    return text == nullptr ? Assign(nullptr, 0) : Assign(text, TextLength(text));
  }

  // Makes the capacity at least `capacity`; never shrinks.
  StringBase& Reserve(std::uint32_t capacity) {
    if (Capacity() >= capacity) {
      return *this;
    }
    const std::uint32_t length = Length();
    CharT* block = static_cast<CharT*>(ReallocateOrThrow(begin_, BlockBytes(capacity)));
    begin_ = block;
    end_ = block + length;
    limit_ = block + capacity;
    return *this;
  }

  StringBase& Append(const CharT* chars, std::uint32_t count) {
    if (chars == nullptr) {
      return *this;
    }
    const bool inside = Holds(chars);
    const std::size_t offset = inside ? static_cast<std::size_t>(chars - begin_) : 0;
    GrowFor(count);
    if (inside) {
      chars = begin_ + offset;
    }
    CopyChars(end_, chars, count);
    end_ += count;
    *end_ = 0;
    return *this;
  }
  StringBase& Append(const CharT* text) {
    return text == nullptr ? *this : Append(text, TextLength(text));
  }
  StringBase& Append(std::uint32_t count, CharT c) {
    GrowFor(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      end_[i] = c;
    }
    end_ += count;
    *end_ = 0;
    return *this;
  }
  StringBase& Append(const StringBase& other, std::uint32_t offset = 0,
                     std::uint32_t count = npos) {
    const std::uint32_t length = other.Length();
    if (offset > length) {
      return *this;
    }
    const std::uint32_t available = length - offset;
    return Append(other.begin_ + offset, count < available ? count : available);
  }

  StringBase SubString(std::uint32_t offset, std::uint32_t count = npos) const {
    const std::uint32_t length = Length();
    if (offset > length) {
      internal::RaiseStringOffsetOutOfRange(__FILE__, __LINE__);
    }
    const std::uint32_t available = length - offset;
    return StringBase(begin_ + offset, count < available ? count : available);
  }

  // Search: exact comparison of units.

  std::uint32_t Find(const StringBase& sub, std::uint32_t from = 0) const noexcept {
    const std::uint32_t length = Length();
    if (from >= length) {
      return npos;
    }
    const std::uint32_t sub_length = sub.Length();
    if (sub_length == 0) {
      return from;
    }
    if (sub_length > length - from) {
      return npos;
    }
    const std::uint32_t last_start = length - sub_length;
    for (std::uint32_t i = from; i <= last_start; ++i) {
      if (begin_[i] == sub.begin_[0] &&
          std::memcmp(begin_ + i, sub.begin_, std::size_t{sub_length} * sizeof(CharT)) == 0) {
        return i;
      }
    }
    return npos;
  }

  std::uint32_t Find(CharT c, std::uint32_t from = 0) const noexcept {
    const std::uint32_t length = Length();
    for (std::uint32_t i = from; i < length; ++i) {
      if (begin_[i] == c) {
        return i;
      }
    }
    return npos;
  }

  std::uint32_t FindLastOf(const StringBase& set, std::uint32_t from = npos) const noexcept {
    return FindLastOf(set.begin_, set.Length(), from);
  }

  std::uint32_t ReverseFind(CharT c, std::uint32_t from = npos) const noexcept {
    return FindLastOf(&c, 1, from);
  }

  // Comparison, ignoring ASCII letter case (byte strings only).

  std::int32_t Compare(const StringBase& other) const {
    static_assert(std::is_same_v<CharT, char>, "case-insensitive comparison is for bytes");
    const std::uint32_t length = Length();
    const std::uint32_t other_length = other.Length();
    const std::uint32_t common = length < other_length ? length : other_length;
    const internal::CaseTable table = internal::CurrentCaseTable();
    for (std::uint32_t i = 0; i < common; ++i) {
      // Equal bytes fold alike; only a difference needs the case mapping.
      if (begin_[i] == other.begin_[i]) {
        continue;
      }
      const int a = internal::FoldCase(table, static_cast<unsigned char>(begin_[i]));
      const int b = internal::FoldCase(table, static_cast<unsigned char>(other.begin_[i]));
      if (a != b) {
        return a - b;
      }
    }
    return NumericCast<std::int32_t>(std::int64_t{length} - std::int64_t{other_length});
  }

  // Against a zero-terminated text: the walk stops at the first zero byte of
  // either, so a string holding a zero byte equals the text before it.
  // A null text counts as empty.
  std::int32_t Compare(const CharT* text) const noexcept {
    static_assert(std::is_same_v<CharT, char>, "case-insensitive comparison is for bytes");
    const unsigned char* a = reinterpret_cast<const unsigned char*>(begin_);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text);
    const internal::CaseTable table = internal::CurrentCaseTable();
    for (;; ++a, ++b) {
      if (*a == *b) {
        if (*a == 0) {
          return 0;
        }
        continue;
      }
      const int x = internal::FoldCase(table, *a);
      const int y = internal::FoldCase(table, *b);
      if (x != y) {
        return x - y;
      }
      if (*a == 0) {
        return 0;
      }
    }
  }

  bool operator==(const StringBase& other) const { return Compare(other) == 0; }
  bool operator!=(const StringBase& other) const { return Compare(other) != 0; }
  bool operator<(const StringBase& other) const { return Compare(other) < 0; }
  bool operator==(const CharT* text) const noexcept { return Compare(text) == 0; }
  bool operator!=(const CharT* text) const noexcept { return Compare(text) != 0; }

  // Strict conversion of the whole text. In base 10 a minus sign negates the
  // value modulo 2^width (-1 gives the maximum); in other bases the sign is
  // accepted and ignored. Raise UnableToConvert.
  std::uint8_t ToUInt8(std::uint32_t base) const {
    return osdep::ToUnsigned<std::uint8_t>(begin_, Length(), base);
  }
  std::uint16_t ToUInt16(std::uint32_t base) const {
    return osdep::ToUnsigned<std::uint16_t>(begin_, Length(), base);
  }
  std::uint32_t ToUInt32(std::uint32_t base) const {
    return osdep::ToUnsigned<std::uint32_t>(begin_, Length(), base);
  }

  // The three pointers are shared with the host in exactly this order.
  static constexpr bool HasSharedLayout() {
    return std::is_standard_layout_v<StringBase> && sizeof(StringBase) == 3 * sizeof(CharT*) &&
           offsetof(StringBase, begin_) == 0 && offsetof(StringBase, end_) == sizeof(CharT*) &&
           offsetof(StringBase, limit_) == 2 * sizeof(CharT*);
  }

 private:
  template <class, class, class>
  friend class StringBase;

  static std::uint32_t TextLength(const CharT* text) {
    if constexpr (std::is_same_v<CharT, char>) {
      return NumericCast<std::uint32_t>(std::strlen(text));
    } else {
      return NumericCast<std::uint32_t>(std::wcslen(text));
    }
  }

  // Bytes of a block for `count` units and the terminator.
  static std::uint32_t BlockBytes(std::uint32_t count) {
    return (SafeInteger(count) + 1u)
        .TimesElementSize(static_cast<std::uint32_t>(sizeof(CharT)))
        .Get();
  }

  // Whether `chars` points into this string's text (its end included).
  bool Holds(const CharT* chars) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(chars);
    return address >= reinterpret_cast<std::uintptr_t>(begin_) &&
           address <= reinterpret_cast<std::uintptr_t>(end_);
  }

  static void CopyChars(CharT* to, const CharT* from, std::uint32_t count) noexcept {
    if (count != 0) {
      std::memmove(to, from, std::size_t{count} * sizeof(CharT));
    }
  }

  // Allocates an exact block for `capacity` units and copies `count` of them.
  void InitCopy(const CharT* chars, std::uint32_t count, std::uint32_t capacity = 0) {
    if (capacity < count) {
      capacity = count;
    }
    CharT* block = static_cast<CharT*>(AllocateOrThrow(BlockBytes(capacity)));
    CopyChars(block, chars, count);
    block[count] = 0;
    begin_ = block;
    end_ = block + count;
    limit_ = block + capacity;
  }

  // Byte string from wide text: a block of 4 x n + 1 bytes, capacity 4 x n.
  void InitConverted(const wchar_t* first, const wchar_t* last) {
    static_assert(std::is_same_v<CharT, char>);
    const std::uint32_t units = static_cast<std::uint32_t>(last - first);
    if (units == 0) {
      InitCopy(nullptr, 0);
      return;
    }
    const std::uint32_t room = NumericCast<std::uint32_t>(std::uint64_t{units} * sizeof(wchar_t));
    CharT* block = static_cast<CharT*>(AllocateOrThrow((SafeInteger(room) + 1u).Get()));
    CharT* out_end = block + room;
    std::uint32_t written;
    try {
      written = osdep::ConvertFromWide(first, last, "", block, out_end);
    } catch (...) {
      FreeIfSet(block);
      throw;
    }
    block[written] = 0;
    begin_ = block;
    end_ = block + written;
    limit_ = block + room;
  }

  // Wide text from a byte string: a block of n + 1 units, capacity n.
  void InitConverted(const char* first, const char* last) {
    static_assert(std::is_same_v<CharT, wchar_t>);
    const std::uint32_t bytes = static_cast<std::uint32_t>(last - first);
    if (bytes == 0) {
      InitCopy(nullptr, 0);
      return;
    }
    CharT* block = static_cast<CharT*>(AllocateOrThrow(BlockBytes(bytes)));
    CharT* out_end = block + bytes;
    std::uint32_t written;
    try {
      written = osdep::ConvertToWide(first, last, "", block, out_end);
    } catch (...) {
      FreeIfSet(block);
      throw;
    }
    block[written] = 0;
    begin_ = block;
    end_ = block + written;
    limit_ = block + bytes;
  }

  // Makes room for `count` more units: twice the needed length, falling back
  // to an exact fit when that size does not fit 32 bits or cannot be had.
  void GrowFor(std::uint32_t count) {
    if (static_cast<std::uint32_t>(limit_ - end_) >= count) {
      return;
    }
    const std::uint32_t length = Length();
    const std::uint32_t needed = (SafeInteger(length) + count).Get();
    CharT* block = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t doubled_bytes = 0;
    bool doubling_fits = true;
    try {
      const SafeInteger doubled = SafeInteger(needed).Doubled();
      capacity = doubled.Get();
      doubled_bytes =
          (doubled + 1u).TimesElementSize(static_cast<std::uint32_t>(sizeof(CharT))).Get();
    } catch (const exception::OutOfRange&) {
      doubling_fits = false;
    }
    if (doubling_fits) {
      block = static_cast<CharT*>(TryReallocate(begin_, doubled_bytes));
    }
    if (block == nullptr) {
      block = static_cast<CharT*>(ReallocateOrThrow(begin_, BlockBytes(needed)));
      capacity = needed;
    }
    begin_ = block;
    end_ = block + length;
    limit_ = block + capacity;
  }

  std::uint32_t FindLastOf(const CharT* set, std::uint32_t set_length,
                           std::uint32_t from) const noexcept {
    const std::uint32_t length = Length();
    if (length == 0) {
      return npos;
    }
    std::uint32_t i = from < length - 1 ? from : length - 1;
    for (;; --i) {
      for (std::uint32_t k = 0; k < set_length; ++k) {
        if (begin_[i] == set[k]) {
          return i;
        }
      }
      if (i == 0) {
        return npos;
      }
    }
  }

  CharT* begin_;
  CharT* end_;
  CharT* limit_;
};

using String = StringBase<char, wchar_t, wchar_t>;
using WideStringBase = StringBase<wchar_t, wchar_t, wchar_t>;

static_assert(sizeof(wchar_t) == 4, "the host shares 32-bit wchar_t text");
static_assert(String::HasSharedLayout(), "StringBase must be three plain pointers");
static_assert(WideStringBase::HasSharedLayout(), "WideStringBase must be three plain pointers");

}  // namespace zr::tav
