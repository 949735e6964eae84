#pragma once

#include "tav/StringBase.h"

namespace zr::certificateManagement::internal {

// Built at load, in the order of their definitions, and destroyed at unload.
// Nothing may read them from another translation unit's static initialiser.
extern const tav::String kListingHandlerName;
extern const tav::String kListingRootName;
extern const tav::String kRemovalHandlerName;
extern const tav::String kUploadHandlerName;
extern const tav::String kUploadRootName;

}  // namespace zr::certificateManagement::internal
