#pragma once

#include <cstdint>
#include <memory>

#include "http/HTTPRequest.h"
#include "platform/certstore/CertificateDetailsRepo.h"
#include "tav/Guid.h"

namespace zr::certificateInfo {

using tDetailsRepoHandle = std::unique_ptr<certstore::iCertificateDetailsRepo>;

// Null when the store hands out none.
inline tDetailsRepoHandle OpenDetailsRepository() {
  certstore::iCertificateDetailsRepo* repository = nullptr;
  GetCertificateDetailsRepo(&repository);
  return tDetailsRepoHandle(repository);
}

// The identifier in the request's "certID" parameter (query string or form
// field). 0, kStatusMissingIdentifier, or the utility library's
// -1967361998 for a text that is not a braced GUID.
std::int32_t RequestedIdentifier(certificateManagement::tHTTPRequest& request, tav::Guid& id);

}  // namespace zr::certificateInfo
