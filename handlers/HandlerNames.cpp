#include "handlers/internal/HandlerNames.h"

namespace zr::certificateManagement::internal {

// One translation unit, so the order of construction is the order below.
const tav::String kListingHandlerName("certificateGetInfo");
const tav::String kListingRootName("info");
const tav::String kRemovalHandlerName("certificatePostRemove");
const tav::String kUploadHandlerName("certificateUploadCertificate");
const tav::String kUploadRootName("upload");

}  // namespace zr::certificateManagement::internal
