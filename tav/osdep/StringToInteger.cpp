#include "tav/osdep/StringToInteger.h"

#include <cstdint>
#include <limits>
#include <locale>

#include "tav/Exception.h"
#include "tav/osdep/internal/ClassicLocale.h"

namespace zr::tav::osdep {

template <class UInt>
UInt StringToInteger(const char* chars, std::uint32_t length, std::uint32_t base, bool& negative,
                     bool strict) {
  if (base < 2 || base > 36) {
    ZR_TAV_RAISE(exception::UnableToConvert());
  }
  // The process locale could make other bytes spaces, digits or letters.
  const std::ctype<char>& ctype = internal::ClassicCType();

  negative = false;
  std::uint32_t p = 0;
  if (!strict) {
    while (p < length && ctype.is(std::ctype_base::space, chars[p])) {
      ++p;
    }
  }
  if (p < length) {
    if (chars[p] == '-') {
      negative = true;
      ++p;
    } else if (chars[p] == '+') {
      ++p;
    }
  }
  // "0x" alone is not a prefix: its x is then an invalid digit.
  if (base == 16 && length - p > 2 && chars[p] == '0' && ctype.toupper(chars[p + 1]) == 'X') {
    p += 2;
  }
  if (p >= length) {
    if (strict) {
      ZR_TAV_RAISE(exception::UnableToConvert());
    }
    return 0;
  }

  constexpr std::uint64_t kMaximum = std::numeric_limits<UInt>::max();
  std::uint64_t value = 0;
  for (; p < length; ++p) {
    const char c = chars[p];
    // Letters are worth 10 to 35. The unsigned comparison with the base
    // rejects everything below 'A' that is not a decimal digit, and the
    // alphanumeric test the punctuation between '9' and 'A' (":" is worth 3).
    const std::uint32_t digit = ctype.is(std::ctype_base::digit, c)
                                    ? static_cast<std::uint32_t>(c - '0')
                                    : static_cast<std::uint32_t>(ctype.toupper(c) - 55);
    if (digit >= base || !ctype.is(std::ctype_base::alnum, c)) {
      break;
    }
    // Detect and prevent integer overflow
    const std::uint64_t scaled = value * base;
    if (scaled > kMaximum) {
      ZR_TAV_RAISE(exception::UnableToConvert());
    }
    if (scaled + digit > kMaximum) {
      ZR_TAV_RAISE(exception::UnableToConvert());
    }
    value = scaled + digit;
  }
  if (p != length && strict) {
    ZR_TAV_RAISE(exception::UnableToConvert());
  }
  return static_cast<UInt>(value);
}

template std::uint8_t StringToInteger<std::uint8_t>(const char*, std::uint32_t, std::uint32_t,
                                                    bool&, bool);
template std::uint16_t StringToInteger<std::uint16_t>(const char*, std::uint32_t, std::uint32_t,
                                                      bool&, bool);
template std::uint32_t StringToInteger<std::uint32_t>(const char*, std::uint32_t, std::uint32_t,
                                                      bool&, bool);

}  // namespace zr::tav::osdep
