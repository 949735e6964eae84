#pragma once

#include <cstdint>

namespace zr::certificateManagement {

// Statuses the request layer produces itself.
inline constexpr std::int32_t kStatusOk = 0;
// A null argument, the null stream, or a request variable the host lacks.
inline constexpr std::int32_t kStatusInvalidArgument = -375201;
// A form field the host lacks, or an input of size 0.
inline constexpr std::int32_t kStatusNoData = -200467;

}  // namespace zr::certificateManagement
