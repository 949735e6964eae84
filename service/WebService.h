#pragma once

#include <cstdint>

#include "http/HTTPRequest.h"
#include "service/iRequestHandler.h"
#include "service/iWebService.h"
#include "tav/DynamicArray.h"

class RequestContext;

namespace zr::certificateManagement {

// Dispatches each request to the first registered handler whose name matches
// the host's routing name; a name no handler bears is answered with -201380.
class tWebService : public iWebService {
 public:
  tWebService() = default;
  // Frees the registry's storage only: the handlers are not its own.
  ~tWebService() override = default;

  tWebService(const tWebService&) = delete;
  tWebService& operator=(const tWebService&) = delete;

  void Pause() override {}
  void Resume() override {}
  // An exception from building the request (a malformed "REMOTE_ADDR") or
  // from a handler leaves Run; the request object is destroyed on the way.
  void Run(RequestContext* context, std::int32_t request_id) override;

  // Appends to the registry, in the order requests are matched against.
  // Raises std::bad_alloc or OutOfRange when it cannot grow, leaving the
  // registry as it was.
  void RegisterHandler(iRequestHandler* handler);

  std::int32_t Dispatch(RequestContext* context, tHTTPRequest& request);

 protected:
  // How Dispatch answers a name no handler bears: ReplyUnknownHandler on
  // the request's output stream, unless a service wants it guarded.
  virtual std::int32_t AnswerUnknownHandler(tHTTPRequest& request);
  // Answers -201380 on `out`, under the root of the request's body, or the
  // root "status" when the body is no document.
  static std::int32_t ReplyUnknownHandler(tHTTPRequest& request, iOutputStream& out);

 private:
  tav::DynamicArray<iRequestHandler*> handlers_;
};

}  // namespace zr::certificateManagement
