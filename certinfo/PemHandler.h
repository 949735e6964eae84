#pragma once

#include <cstdint>

#include "service/iRequestHandler.h"
#include "tav/StringBase.h"

namespace zr::certificateInfo {

// "certificateGetPEM?certID={…}": the certificate and its stored chain as
// PEM, never a key, with the type application/x-pem-file and a file name
// made from the certificate's name. A request that cannot be answered so
// gets the root "certificatePEM" with the status, as XML.
class tPemHandler final : public certificateManagement::iRequestHandler {
 public:
  const tav::String& GetHandlerName() const override;
  std::int32_t Handle(certificateManagement::tHTTPRequest& request) override;
};

}  // namespace zr::certificateInfo
