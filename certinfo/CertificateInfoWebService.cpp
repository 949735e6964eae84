#include "certinfo/CertificateInfoWebService.h"

#include "certinfo/SureAnswer.h"

namespace zr::certificateInfo {

tCertificateInfoWebService::tCertificateInfoWebService() {
  RegisterHandler(&all_details_handler_);
  RegisterHandler(&details_handler_);
  RegisterHandler(&pem_handler_);
  RegisterHandler(&history_handler_);
}

std::int32_t tCertificateInfoWebService::AnswerUnknownHandler(certificateManagement::tHTTPRequest& request) {
  // The reply's root is the request body's; when even that could not be
  // had, the reply without a name's.
  return AnswerSurely(request, "status", [&](certificateManagement::iOutputStream& out) {
    return ReplyUnknownHandler(request, out);
  });
}

}  // namespace zr::certificateInfo
