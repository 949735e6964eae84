#pragma once

#include <cstdint>

#include "service/iRequestHandler.h"
#include "tav/StringBase.h"

namespace zr::certificateInfo {

// "certificateGetHistory", with an optional "since" parameter (YYYY-MM-DD,
// midnight UTC, or YYYY-MM-DDTHH:MM:SSZ): the store's recorded changes at or
// after it, oldest first, one "change" element each under the root
// "history". Read only, as the history is everywhere.
class tHistoryHandler final : public certificateManagement::iRequestHandler {
 public:
  const tav::String& GetHandlerName() const override;
  std::int32_t Handle(certificateManagement::tHTTPRequest& request) override;
};

}  // namespace zr::certificateInfo
