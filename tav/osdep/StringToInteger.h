#pragma once

#include <cstdint>

namespace zr::tav::osdep {

// Converts the `length` characters at `chars` to an unsigned integer of the
// target width in `base` (2 to 36), with every overflow detected. Character
// classes come from the classic "C" locale, never from the process locale.
// Not strict: leading white space is skipped and conversion stops at the first
// character that is not a digit. Strict: the whole text must be digits (after
// an optional sign and, in base 16, a 0x prefix). A minus sign only sets
// `negative`; the value returned is the magnitude. Every failure raises
// UnableToConvert.
template <class UInt>
UInt StringToInteger(const char* chars, std::uint32_t length, std::uint32_t base, bool& negative,
                     bool strict);

extern template std::uint8_t StringToInteger<std::uint8_t>(const char*, std::uint32_t,
                                                           std::uint32_t, bool&, bool);
extern template std::uint16_t StringToInteger<std::uint16_t>(const char*, std::uint32_t,
                                                             std::uint32_t, bool&, bool);
extern template std::uint32_t StringToInteger<std::uint32_t>(const char*, std::uint32_t,
                                                             std::uint32_t, bool&, bool);

}  // namespace zr::tav::osdep
