#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "tav/Allocation.h"
#include "tav/SafeInteger.h"

namespace zr::tav {

// A growable array whose count and capacity are 32-bit values and whose every
// size computation is checked. Storage comes from AllocateOrThrow. Elements are
// copied into new storage by their copy constructors and the old ones are
// destroyed afterwards, so an element may be appended from a reference into the
// array itself. Any failure (OutOfRange, std::bad_alloc, or a copy that raises)
// leaves the array with its old storage and content.
template <class T>
class DynamicArray {
 public:
  DynamicArray() noexcept = default;

  DynamicArray(const DynamicArray& other) {
    if (other.Count() != 0) {
      begin_ = CopyInto(other.begin_, other.Count(), other.Count());
      end_ = begin_ + other.Count();
      limit_ = end_;
    }
  }

  DynamicArray(DynamicArray&& other) noexcept
      : begin_(std::exchange(other.begin_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        limit_(std::exchange(other.limit_, nullptr)) {}

  DynamicArray& operator=(const DynamicArray& other) {
    if (this != &other) {
      DynamicArray copy(other);
      Swap(copy);
    }
    return *this;
  }

  DynamicArray& operator=(DynamicArray&& other) noexcept {
    if (this != &other) {
      DynamicArray taken(std::move(other));
      Swap(taken);
    }
    return *this;
  }

  ~DynamicArray() {
    DestroyRange(begin_, end_);
    FreeIfSet(begin_);
  }

  void Swap(DynamicArray& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(limit_, other.limit_);
  }

  std::uint32_t Count() const noexcept { return static_cast<std::uint32_t>(end_ - begin_); }
  std::uint32_t Capacity() const noexcept { return static_cast<std::uint32_t>(limit_ - begin_); }
  bool IsEmpty() const noexcept { return begin_ == end_; }

  // Null while the array never held storage.
  T* Data() noexcept { return begin_; }
  const T* Data() const noexcept { return begin_; }

  T* begin() noexcept { return begin_; }
  T* end() noexcept { return end_; }
  const T* begin() const noexcept { return begin_; }
  const T* end() const noexcept { return end_; }

  T& operator[](std::uint32_t index) noexcept { return begin_[index]; }
  const T& operator[](std::uint32_t index) const noexcept { return begin_[index]; }

  void Append(const T& value) {
    if (end_ != limit_) {
      ::new (static_cast<void*>(end_)) T(value);
      ++end_;
      return;
    }
    const std::uint32_t capacity = Capacity();
    const SafeInteger doubled(capacity >= 0x80000000u ? capacity : capacity * 2u);
    const std::uint32_t new_capacity = (doubled + 1u).Get();
    const std::uint32_t count = Count();
    T* block = CopyInto(begin_, count, new_capacity);
    try {
      ::new (static_cast<void*>(block + count)) T(value);
    } catch (...) {
      DestroyRange(block, block + count);
      FreeIfSet(block);
      throw;
    }
    ReplaceStorage(block, count + 1, new_capacity);
  }

  void Reserve(std::uint32_t capacity) {
    if (Capacity() >= capacity) {
      return;
    }
    const std::uint32_t count = Count();
    T* block = CopyInto(begin_, count, capacity);
    ReplaceStorage(block, count, capacity);
  }

  // Byte arrays only. Growing always moves to a block of exactly count bytes,
  // even when the capacity would have sufficed.
  void Resize(std::uint32_t count, T fill) {
    static_assert(sizeof(T) == 1 && std::is_trivially_copyable_v<T>, "byte arrays only");
    const std::uint32_t old_count = Count();
    if (count == old_count) {
      return;
    }
    if (count < old_count) {
      end_ = begin_ + count;
      return;
    }
    T* block = static_cast<T*>(AllocateOrThrow(count));
    if (old_count != 0) {
      std::memcpy(block, begin_, old_count);
    }
    std::memset(block + old_count, static_cast<unsigned char>(fill), count - old_count);
    FreeIfSet(begin_);
    begin_ = block;
    end_ = block + count;
    limit_ = end_;
  }

  // Destroys the elements; the storage stays.
  void Clear() noexcept {
    DestroyRange(begin_, end_);
    end_ = begin_;
  }

 private:
  static void DestroyRange(T* first, T* last) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (; first != last; ++first) {
        first->~T();
      }
    } else {
      (void)first;
      (void)last;
    }
  }

  // A new block of `capacity` slots holding copies of the `count` elements at
  // `source`. On failure nothing is left allocated.
  static T* CopyInto(const T* source, std::uint32_t count, std::uint32_t capacity) {
    const std::uint32_t bytes =
        SafeInteger(capacity).TimesElementSize(static_cast<std::uint32_t>(sizeof(T))).Get();
    T* block = static_cast<T*>(AllocateOrThrow(bytes));
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count != 0) {
        std::memcpy(static_cast<void*>(block), source, std::size_t{count} * sizeof(T));
      }
    } else {
      std::uint32_t built = 0;
      try {
        for (; built != count; ++built) {
          ::new (static_cast<void*>(block + built)) T(source[built]);
        }
      } catch (...) {
        DestroyRange(block, block + built);
        FreeIfSet(block);
        throw;
      }
    }
    return block;
  }

  void ReplaceStorage(T* block, std::uint32_t count, std::uint32_t capacity) noexcept {
    DestroyRange(begin_, end_);
    FreeIfSet(begin_);
    begin_ = block;
    end_ = block + count;
    limit_ = block + capacity;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* limit_ = nullptr;
};

using ByteArray = DynamicArray<std::uint8_t>;

static_assert(sizeof(DynamicArray<void*>) == 3 * sizeof(void*),
              "an array is its three pointers: begin, end, limit");

}  // namespace zr::tav
