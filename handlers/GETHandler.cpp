#include "handlers/GETHandler.h"

#include "http/Status.h"
#include "service/StatusReply.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {

std::int32_t tGETHandler::Handle(tHTTPRequest& request) {
  tXMLDocument response(tXMLElement(GetRootName()), kXMLVersion, kXMLEncoding);
  // The work has no status of its own: only an exception changes it.
  return ReplyAfterWork(request.GetOutputStream(), response, kStatusOk,
                        [&](std::int32_t&) { HandleGet(request, response); });
}

}  // namespace zr::certificateManagement
