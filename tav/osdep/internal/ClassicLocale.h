#pragma once

#include <locale>

namespace zr::tav::osdep::internal {

// The character classes of the classic "C" locale, from one std::locale built
// from the name "C" on first use (thread-safe one-time initialisation) and
// forced at load time together with the library's other process-wide objects
// (OSSupport.cpp). The facet lives until the library is unloaded.
const std::ctype<char>& ClassicCType();

}  // namespace zr::tav::osdep::internal
