#pragma once

#include <cstdint>

class RequestContext;

namespace zr::certificateManagement {

class iWebService {
 public:
  virtual ~iWebService() = default;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Serves one request; everything it produces reaches the client through
  // the response, nothing is reported to the host.
  virtual void Run(RequestContext* context, std::int32_t request_id) = 0;
};

}  // namespace zr::certificateManagement
