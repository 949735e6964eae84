#pragma once

#include "handlers/CertificateManagementGetHandler.h"
#include "handlers/CertificateManagementPostHandler.h"
#include "handlers/CertificateManagementUploadHandler.h"
#include "service/WebService.h"

namespace zr::certificateManagement {

// The service the plug-in's entry points drive: the three certificate
// handlers, registered in the order listing, removal, upload.
class tCertificateManagementWebService final : public tWebService {
 public:
  // Raises std::bad_alloc or OutOfRange when the registry cannot grow.
  tCertificateManagementWebService();
  // The handlers go before the registry that points at them.
  ~tCertificateManagementWebService() override = default;

 private:
  tCertificateManagementGetHandler get_handler_;
  tCertificateManagementPostHandler post_handler_;
  tCertificateManagementUploadHandler upload_handler_;
};

}  // namespace zr::certificateManagement
