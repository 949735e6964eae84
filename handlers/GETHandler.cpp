#include "handlers/GETHandler.h"

#include "http/Status.h"
#include "service/ServiceStatus.h"
#include "service/StatusReply.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {
namespace {

constexpr const char kVersion[] = "1.0";
constexpr const char kEncoding[] = "UTF-8";

}  // namespace

// The status handed back is taken inside the reply's scope: the reply
// overwrites the variable with the writer's flush status as it ends. An
// exception in the work once the reply exists is stopped here and becomes the
// status written, so a failure is never published as status 0.

std::int32_t tGETHandler::Handle(tHTTPRequest& request) {
  std::int32_t status = kStatusOk;
  tXMLDocument response(tXMLElement(GetRootName()), kVersion, kEncoding);
  std::int32_t result;
  {
    tStatusReply reply(request.GetOutputStream(), &response, &status);
    try {
      HandleGet(request, response);
    } catch (...) {
      status = StatusOfCurrentException();
    }
    result = status;
  }
  return result;
}

}  // namespace zr::certificateManagement
