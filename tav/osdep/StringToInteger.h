#pragma once

#include <cstdint>

namespace zr::tav::osdep {

// Converts the `length` characters at `chars` to an unsigned integer of the
// target width in `base` (2 to 36), with every overflow detected. Character
// classes come from the classic "C" locale, never from the process locale, so
// the result is the same whatever locale the host has set.
// Not strict: leading white space is skipped, an empty rest gives 0 and
// conversion stops at the first character that is not a digit. Strict: the
// whole text must be digits (after an optional sign and, in base 16, a 0x
// prefix when more than two characters remain). A minus sign only sets
// `negative`; the value returned is the magnitude. Every failure raises
// UnableToConvert and returns nothing; `negative` is then unspecified.
template <class UInt>
UInt StringToInteger(const char* chars, std::uint32_t length, std::uint32_t base, bool& negative,
                     bool strict);

extern template std::uint8_t StringToInteger<std::uint8_t>(const char*, std::uint32_t,
                                                           std::uint32_t, bool&, bool);
extern template std::uint16_t StringToInteger<std::uint16_t>(const char*, std::uint32_t,
                                                             std::uint32_t, bool&, bool);
extern template std::uint32_t StringToInteger<std::uint32_t>(const char*, std::uint32_t,
                                                             std::uint32_t, bool&, bool);

// The strict conversion of a whole text behind String::ToUInt8/16/32, for
// callers that hold a character range rather than a string: in base 10 a
// minus sign negates the value modulo 2^width (-1 gives the maximum); in every
// other base the sign is accepted and ignored.
template <class UInt>
UInt ToUnsigned(const char* chars, std::uint32_t length, std::uint32_t base) {
  bool negative = false;
  const UInt value = StringToInteger<UInt>(chars, length, base, negative, true);
  if (base == 10 && negative) {
    return static_cast<UInt>(UInt{0} - value);
  }
  return value;
}

}  // namespace zr::tav::osdep
