/*
 * Parses the body before preparing the main response, whose root takes its name from the request's
 * root. HandlePost then runs inside ReplyAfterWork, so that an exception from it still ends in a
 * reply.
 */
#include "handlers/POSTHandler.h"

#include "http/Status.h"
#include "service/StatusReply.h"
#include "xml/XMLElement.h"
#include "xml/XMLReader.h"

namespace zr::certificateManagement {

std::int32_t tPOSTHandler::Handle(tHTTPRequest& request) {
  tXMLDocument request_document(kXMLVersion, kXMLEncoding);
  const std::int32_t read_status = ReadXMLDocument(*request.GetPostInputStream(), request_document);
  if (read_status != kStatusOk) {
    // An empty root name makes the reply answer under "status".
    tXMLDocument response(tXMLElement(), kXMLVersion, kXMLEncoding);
    // The work is empty, so read_status stands as the reply's status.
    return ReplyAfterWork(request.GetOutputStream(), response, read_status, [](std::int32_t&) {});
  }
  tXMLDocument response(tXMLElement(request_document.GetRoot().GetName()), kXMLVersion,
                        kXMLEncoding);
  return ReplyAfterWork(request.GetOutputStream(), response, kStatusOk, [&](std::int32_t& status) {
    status = HandlePost(request, request_document, response);
  });
}

}  // namespace zr::certificateManagement
