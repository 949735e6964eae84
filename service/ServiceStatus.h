#pragma once

#include <cstdint>

namespace zr::certificateManagement {

// No registered handler bears the request's handler name.
inline constexpr std::int32_t kStatusUnknownHandler = -201380;
// Generic codes for failures that carry no status of their own.
inline constexpr std::int32_t kStatusOutOfMemory = -2147024882;  // 0x8007000E
inline constexpr std::int32_t kStatusFailure = -2147467259;      // 0x80004005

// The status for the exception being handled; call only inside a catch
// block. The library's exceptions give their own code.
std::int32_t StatusOfCurrentException() noexcept;

}  // namespace zr::certificateManagement
