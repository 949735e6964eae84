#pragma once

#include <limits>
#include <type_traits>

#include "tav/Exception.h"

namespace zr::tav {

// Converts an integer to a narrower integer type, raising OutOfRange when the
// value does not fit the target. Used wherever a 64-bit length, pointer
// difference or comparison result becomes one of the library's 32-bit values.
template <class To, class From>
To NumericCast(From value) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>, "integers only");
  bool fits;
  if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
    fits = value >= std::numeric_limits<To>::min() && value <= std::numeric_limits<To>::max();
  } else if constexpr (std::is_signed_v<From>) {
    fits = value >= 0 &&
           static_cast<std::make_unsigned_t<From>>(value) <= std::numeric_limits<To>::max();
  } else {
    fits = value <= static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max());
  }
  if (!fits) {
    ZR_TAV_RAISE(exception::OutOfRange());
  }
  return static_cast<To>(value);
}

}  // namespace zr::tav
