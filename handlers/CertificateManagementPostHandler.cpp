#include "handlers/CertificateManagementPostHandler.h"

#include "handlers/AttributeReader.h"
#include "handlers/HandlerStatus.h"
#include "handlers/internal/HandlerNames.h"
#include "handlers/internal/RepositoryHandle.h"
#include "tav/Guid.h"

namespace zr::certificateManagement {

const tav::String& tCertificateManagementPostHandler::GetHandlerName() const {
  return internal::kRemovalHandlerName;
}

std::int32_t tCertificateManagementPostHandler::HandlePost(tHTTPRequest&,
                                                           const tXMLDocument& request_document,
                                                           tXMLDocument&) {
  // A missing attribute leaves the text empty, which the GUID parser rejects
  // like any other malformed identifier.
  tav::String text;
  tAttributeReader reader(request_document.GetRoot());
  reader.ReadAttribute("certID", text);
  // Parsed before the store is asked, so a malformed identifier is rejected
  // even when there is no repository.
  const tav::Guid id{tav::WideStringBase(text)};

  internal::tRepositoryHandle repository = internal::OpenRepository();
  if (!repository) {
    return kStatusNoRepository;
  }
  return repository->RemoveCertificate(id);
}

}  // namespace zr::certificateManagement
