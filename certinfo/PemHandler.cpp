/*
 * Sends one certificate's PEM text as a file download, or an XML status when a step before that
 * fails. AnswerPem gathers the text and the file name completely before it touches the stream, and
 * Handle wraps it in AnswerSurely, so an exception while gathering still ends in an XML status.
 */
#include "certinfo/PemHandler.h"

#include "certinfo/DetailsRepository.h"
#include "certinfo/DownloadName.h"
#include "certinfo/InfoStatus.h"
#include "certinfo/SureAnswer.h"
#include "http/HostInterface.h"
#include "service/StatusReply.h"
#include "xml/XMLDocument.h"

namespace zr::certificateInfo {

const tav::String& tPemHandler::GetHandlerName() const {
  static const tav::String name("certificateGetPEM");
  return name;
}

namespace {

constexpr char kPemRootName[] = "certificatePEM";

std::int32_t AnswerPem(certificateManagement::tHTTPRequest& request, certificateManagement::iOutputStream& out) {
  tav::Guid id;
  std::int32_t status = RequestedIdentifier(request, id);
  std::string pem;
  std::string disposition;
  if (status == 0) {
    tDetailsRepoHandle repository = OpenDetailsRepository();
    certstore::tCertificateDetails details;
    // A missing repository becomes a status here, so the GetPem call below is reached only with a
    // valid handle.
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
        certificateManagement::tXMLElement(tav::String(kPemRootName)), certificateManagement::kXMLVersion,
        certificateManagement::kXMLEncoding);
    // The work is over by now; the empty callback leaves the status as it is.
    return certificateManagement::ReplyAfterWork(&out, response, status, [](std::int32_t&) {});
  }
  // Type and file name go before the body, since HTTP headers precede it.
  out.SetMimeType("application/x-pem-file");
  SetHTTPHeader_C_REST_ZR_KOBA_(request.GetRequestId(), "Content-Disposition", disposition.c_str());
  out.Write(pem.data(), static_cast<std::uint32_t>(pem.size()));
  return out.Flush();
}

}  // namespace

std::int32_t tPemHandler::Handle(certificateManagement::tHTTPRequest& request) {
  return AnswerSurely(request, kPemRootName, [&](certificateManagement::iOutputStream& out) {
    return AnswerPem(request, out);
  });
}

}  // namespace zr::certificateInfo
