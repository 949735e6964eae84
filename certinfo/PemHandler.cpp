#include "certinfo/PemHandler.h"

#include "certinfo/DetailsRepository.h"
#include "certinfo/DownloadName.h"
#include "certinfo/InfoStatus.h"
#include "http/HostInterface.h"
#include "service/StatusReply.h"
#include "xml/XMLDocument.h"

namespace zr::certificateInfo {

const tav::String& tPemHandler::GetHandlerName() const {
  static const tav::String name("certificateGetPEM");
  return name;
}

std::int32_t tPemHandler::Handle(certificateManagement::tHTTPRequest& request) {
  tav::Guid id;
  std::int32_t status = RequestedIdentifier(request, id);
  std::string pem;
  std::string disposition;
  if (status == 0) {
    tDetailsRepoHandle repository = OpenDetailsRepository();
    certstore::tCertificateDetails details;
    status = !repository ? kStatusNoRepository : repository->GetDetails(id, details);
    if (status == 0) {
      status = repository->GetPem(id, pem);
    }
    if (status == 0) {
      disposition = ContentDisposition(DisplayName(details));
    }
  }
  if (status != 0) {
    certificateManagement::tXMLDocument response(
        certificateManagement::tXMLElement(tav::String("certificatePEM")), certificateManagement::kXMLVersion,
        certificateManagement::kXMLEncoding);
    return certificateManagement::ReplyAfterWork(request.GetOutputStream(), response, status,
                                                 [](std::int32_t&) {});
  }
  certificateManagement::iOutputStream& out = *request.GetOutputStream();
  out.SetMimeType("application/x-pem-file");
  SetHTTPHeader_C_REST_ZR_KOBA_(request.GetRequestId(), "Content-Disposition", disposition.c_str());
  out.Write(pem.data(), static_cast<std::uint32_t>(pem.size()));
  return out.Flush();
}

}  // namespace zr::certificateInfo
