#pragma once

#include <cstdint>

namespace zr::tav::osdep {

// Conversions between bytes in a named code set and the platform's wchar_t
// units, over iconv. They never fail on bad input: every unit that cannot be
// converted becomes one question mark. The code-set name "" means the current
// locale's code set, which is what the string types pass: the host's locale
// applies on purpose. Both raise InvalidLocale when the descriptor cannot be
// opened.

// Converts [first, last) from `codeset` into the wide units at `out`, at most
// up to `out_end`; moves `out_end` to just behind the units written and
// returns their count.
std::uint32_t ConvertToWide(const char* first, const char* last, const char* codeset,
                            wchar_t* out, wchar_t*& out_end);

// Converts the wide units [first, last) into `codeset` bytes at `out`, at most
// up to `out_end`; moves `out_end` to just behind the bytes written and
// returns their count.
std::uint32_t ConvertFromWide(const wchar_t* first, const wchar_t* last, const char* codeset,
                              char* out, char*& out_end);

}  // namespace zr::tav::osdep
