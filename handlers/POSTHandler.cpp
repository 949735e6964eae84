#include "handlers/POSTHandler.h"

#include "http/Status.h"
#include "service/ServiceStatus.h"
#include "service/StatusReply.h"
#include "xml/XMLElement.h"
#include "xml/XMLReader.h"

namespace zr::certificateManagement {
namespace {

constexpr const char kVersion[] = "1.0";
constexpr const char kEncoding[] = "UTF-8";

}  // namespace

// As in tGETHandler::Handle, the result is taken before the reply ends and an
// exception from the work becomes the status written.
std::int32_t tPOSTHandler::Handle(tHTTPRequest& request) {
  tXMLDocument request_document(kVersion, kEncoding);
  std::int32_t status = ReadXMLDocument(*request.GetPostInputStream(), request_document);
  std::int32_t result;
  if (status != kStatusOk) {
    tXMLDocument response(tXMLElement(), kVersion, kEncoding);
    tStatusReply reply(request.GetOutputStream(), &response, &status);
    result = status;
    return result;
  }
  tXMLDocument response(tXMLElement(request_document.GetRoot().GetName()), kVersion, kEncoding);
  {
    tStatusReply reply(request.GetOutputStream(), &response, &status);
    try {
      status = HandlePost(request, request_document, response);
    } catch (...) {
      status = StatusOfCurrentException();
    }
    result = status;
  }
  return result;
}

}  // namespace zr::certificateManagement
