/*
 * Builds the service by handing its registry the addresses of three handlers stored as members.
 */
#include "service/CertificateManagementWebService.h"

namespace zr::certificateManagement {

tCertificateManagementWebService::tCertificateManagementWebService() {
  RegisterHandler(&get_handler_);
  RegisterHandler(&post_handler_);
  RegisterHandler(&upload_handler_);
}

}  // namespace zr::certificateManagement
