/*
 * Fills the response from the store's certificate list, or leaves the prepared root alone when no
 * repository opens.
 */
#include "handlers/CertificateManagementGetHandler.h"

#include "handlers/CertificateRepo.h"
#include "handlers/internal/CertificateListing.h"
#include "handlers/internal/HandlerNames.h"
#include "handlers/internal/RepositoryHandle.h"

namespace zr::certificateManagement {

const tav::String& tCertificateManagementGetHandler::GetHandlerName() const {
  return internal::kListingHandlerName;
}

const tav::String& tCertificateManagementGetHandler::GetRootName() const {
  return internal::kListingRootName;
}

void tCertificateManagementGetHandler::HandleGet(tHTTPRequest&, tXMLDocument& response) {
  internal::tRepositoryHandle repository = internal::OpenRepository();
  if (!repository) {
    return;
  }
  // The array is valid only while the list is open, so both ends are fetched after this call and
  // described before the close.
  repository->OpenCertificateList();
  iCertificate* const* const end = repository->CertificatesEnd();
  iCertificate* const* const begin = repository->CertificatesBegin();
  // A failure halfway leaves the prepared "info" for the reply.
  internal::DescribeCertificates(begin, end, response);
  // An exception above skips this call; the array then lasts until the repository is deleted.
  repository->CloseCertificateList();
}

}  // namespace zr::certificateManagement
