#pragma once

#include <cstdint>

namespace zr::certificateInfo {

// The store handed out no repository (the database cannot be opened): the
// same status the certificate plug-in answers in that case.
inline constexpr std::int32_t kStatusNoRepository = -375200;
// A request without the "certID" parameter.
inline constexpr std::int32_t kStatusMissingIdentifier = -201039;

}  // namespace zr::certificateInfo
