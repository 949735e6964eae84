#pragma once

#include <cstdint>

#include "tav/Exception.h"

namespace zr::tav {

// An unsigned 32-bit size whose arithmetic never wraps: every operation that
// would leave the 32-bit range raises OutOfRange and leaves its operands as
// they were. All size arithmetic of the library goes through this class, so
// "Detect and prevent integer overflow" is searchable here and nowhere else.
class SafeInteger {
 public:
  constexpr explicit SafeInteger(std::uint32_t value) noexcept : value_(value) {}

  constexpr std::uint32_t Get() const noexcept { return value_; }

  // a + b
  SafeInteger operator+(std::uint32_t addend) const {
    // Detect and prevent integer overflow
    if (addend > UINT32_MAX - value_) {
      ZR_TAV_RAISE(exception::OutOfRange());
    }
    return SafeInteger(value_ + addend);
  }

  // a x element size: the byte size of a block of value_ elements.
  SafeInteger TimesElementSize(std::uint32_t element_size) const {
    const std::uint64_t product = std::uint64_t{value_} * element_size;
    // Detect and prevent integer overflow
    if (product > UINT32_MAX) {
      ZR_TAV_RAISE(exception::OutOfRange());
    }
    return SafeInteger(static_cast<std::uint32_t>(product));
  }

  // 2 x a, for the doubling growth of strings.
  SafeInteger Doubled() const {
    // Detect and prevent integer overflow
    if (value_ >= 0x80000000u) {
      ZR_TAV_RAISE(exception::OutOfRange());
    }
    return SafeInteger(value_ * 2u);
  }

 private:
  std::uint32_t value_;
};

}  // namespace zr::tav
