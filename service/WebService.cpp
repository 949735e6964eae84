#include "service/WebService.h"

#include "http/HostInterface.h"
#include "service/ServiceStatus.h"
#include "service/StatusReply.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"
#include "xml/XMLReader.h"

namespace zr::certificateManagement {

void tWebService::Run(RequestContext* context, std::int32_t request_id) {
  tHTTPRequest request(request_id);
  Dispatch(context, request);
}

void tWebService::RegisterHandler(iRequestHandler* handler) { handlers_.Append(handler); }

std::int32_t tWebService::Dispatch(RequestContext* context, tHTTPRequest& request) {
  // The host's name is converted in the process locale's code set, the one
  // the host's wide text was made in.
  const tav::String name(context->GetHandlerName());
  for (iRequestHandler* handler : handlers_) {
    if (name.Compare(handler->GetHandlerName().CStr()) == 0) {
      return handler->Handle(request);
    }
  }
  return AnswerUnknownHandler(request);
}

std::int32_t tWebService::AnswerUnknownHandler(tHTTPRequest& request) {
  return ReplyUnknownHandler(request, *request.GetOutputStream());
}

std::int32_t tWebService::ReplyUnknownHandler(tHTTPRequest& request, iOutputStream& out) {
  // The body is read only to name the reply after the request's root.
  tXMLDocument body(kXMLVersion, kXMLEncoding);
  const std::int32_t read_status = ReadXMLDocument(*request.GetPostInputStream(), body);
  tXMLElement root;
  if (read_status == 0) {
    root.SetName(body.GetRoot().GetName());
  }
  tXMLDocument response(root, kXMLVersion, kXMLEncoding);
  // Whatever the read gave, the answer is the unknown-handler status.
  return ReplyAfterWork(&out, response, kStatusUnknownHandler,
                        [](std::int32_t&) {});
}

}  // namespace zr::certificateManagement
