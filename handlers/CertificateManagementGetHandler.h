#pragma once

#include "handlers/GETHandler.h"

namespace zr::certificateManagement {

// "certificateGetInfo": every certificate of the store, with its attributes
// and the components of its issuer and subject names, under the root
// "certificates"; the bare root "info" when the store hands out no
// repository. The whole answer is built in memory before anything is written.
class tCertificateManagementGetHandler final : public tGETHandler {
 public:
  const tav::String& GetHandlerName() const override;

 protected:
  const tav::String& GetRootName() const override;
  void HandleGet(tHTTPRequest& request, tXMLDocument& response) override;
};

}  // namespace zr::certificateManagement
