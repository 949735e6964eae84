#pragma once

#include <cstdint>

#include "service/iRequestHandler.h"
#include "tav/StringBase.h"

namespace zr::certificateInfo {

// "certificateGetAllDetails": the details of every stored certificate in the
// order of addition, under the root "certificateDetails".
class tAllDetailsHandler final : public certificateManagement::iRequestHandler {
 public:
  const tav::String& GetHandlerName() const override;
  std::int32_t Handle(certificateManagement::tHTTPRequest& request) override;
};

// "certificateGetDetails?certID={…}": the details of one certificate, the
// same element under the same root.
class tDetailsHandler final : public certificateManagement::iRequestHandler {
 public:
  const tav::String& GetHandlerName() const override;
  std::int32_t Handle(certificateManagement::tHTTPRequest& request) override;
};

}  // namespace zr::certificateInfo
