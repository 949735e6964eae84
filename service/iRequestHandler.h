#pragma once

#include <cstdint>

#include "http/HTTPRequest.h"
#include "tav/StringBase.h"

namespace zr::certificateManagement {

// A handler of the requests routed under one name. One instance serves every
// request; nothing survives a request.
class iRequestHandler {
 public:
  virtual ~iRequestHandler() = default;
  // The name requests select the handler by, compared ignoring ASCII case.
  virtual const tav::String& GetHandlerName() const = 0;
  // Answers the request; the status returned is the one the response carries.
  virtual std::int32_t Handle(tHTTPRequest& request) = 0;
};

}  // namespace zr::certificateManagement
