#pragma once

#include "handlers/UploadHandler.h"

namespace zr::certificateManagement {

// "certificateUploadCertificate": adds the uploaded certificate, with its
// private key when the request document has a "private" child, and answers
// with the new identifier under "uploadResponse". The uploaded files must
// match the request document exactly. The password goes only to the store.
class tCertificateManagementUploadHandler final : public tUploadHandler {
 public:
  const tav::String& GetHandlerName() const override;

 protected:
  const tav::String& GetRootName() const override;
  std::int32_t HandleUpload(tHTTPRequest& request, const tXMLDocument& request_document,
                            tXMLDocument& response,
                            const tav::DynamicArray<tUploadedFile>& files) override;
};

}  // namespace zr::certificateManagement
