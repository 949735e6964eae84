#include "certinfo/CertificateInfoWebService.h"

namespace zr::certificateInfo {

tCertificateInfoWebService::tCertificateInfoWebService() {
  RegisterHandler(&all_details_handler_);
  RegisterHandler(&details_handler_);
  RegisterHandler(&pem_handler_);
  RegisterHandler(&history_handler_);
}

}  // namespace zr::certificateInfo
