#pragma once

#include <cstdint>

namespace zr::certificateManagement {

// The certificate store handed out no repository.
inline constexpr std::int32_t kStatusNoRepository = -375200;
// The upload's request document lacks "certfile", its child is not "private",
// or that child lacks "keyfile" or "password".
inline constexpr std::int32_t kStatusBadUploadRequest = -201039;

}  // namespace zr::certificateManagement
