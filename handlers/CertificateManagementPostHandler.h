#pragma once

#include "handlers/POSTHandler.h"

namespace zr::certificateManagement {

// "certificatePostRemove": removes the certificate whose identifier the
// request root's "certID" attribute holds as braced GUID text. A missing or
// malformed identifier raises BadGuidString before the store is asked, which
// the base turns into the status -1967361998.
class tCertificateManagementPostHandler final : public tPOSTHandler {
 public:
  const tav::String& GetHandlerName() const override;

 protected:
  std::int32_t HandlePost(tHTTPRequest& request, const tXMLDocument& request_document,
                          tXMLDocument& response) override;
};

}  // namespace zr::certificateManagement
