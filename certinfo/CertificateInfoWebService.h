#pragma once

#include "certinfo/DetailsHandlers.h"
#include "certinfo/HistoryHandler.h"
#include "certinfo/PemHandler.h"
#include "service/WebService.h"

namespace zr::certificateInfo {

// The details plug-in's handlers, dispatched by name as the certificate
// plug-in's are.
class tCertificateInfoWebService final : public certificateManagement::tWebService {
 public:
  tCertificateInfoWebService();

 protected:
  // Guarded like the handlers' answers, so that it too is never missing.
  std::int32_t AnswerUnknownHandler(certificateManagement::tHTTPRequest& request) override;

 private:
  tAllDetailsHandler all_details_handler_;
  tDetailsHandler details_handler_;
  tPemHandler pem_handler_;
  tHistoryHandler history_handler_;
};

}  // namespace zr::certificateInfo
