#include "handlers/UploadHandler.h"

#include "http/Status.h"
#include "service/ServiceStatus.h"
#include "service/StatusReply.h"
#include "xml/XMLElement.h"
#include "xml/XMLReader.h"

namespace zr::certificateManagement {
namespace {

constexpr const char kVersion[] = "1.0";
constexpr const char kEncoding[] = "UTF-8";
constexpr const char kRequestField[] = "request";

}  // namespace

// As in tGETHandler::Handle, the result is taken before the reply ends and an
// exception from the work becomes the status written.
std::int32_t tUploadHandler::Handle(tHTTPRequest& request) {
  std::int32_t status = kStatusOk;
  tXMLDocument response(tXMLElement(GetRootName()), kVersion, kEncoding);
  std::int32_t result;
  {
    tStatusReply reply(request.GetOutputStream(), &response, &status);
    try {
      tav::DynamicArray<tUploadedFile> files;
      status = request.GetUploadedFiles(files);
      if (status == kStatusOk) {
        tXMLDocument request_document(kVersion, kEncoding);
        status = ReadXMLDocument(*request.GetFormInputStream(kRequestField),
                                 request_document);
        if (status == kStatusNoData) {
          request_document.GetRoot() = tXMLElement(GetRootName());
          status = kStatusOk;
        }
        if (status == kStatusOk) {
          status = HandleUpload(request, request_document, response, files);
        }
      }
    } catch (...) {
      status = StatusOfCurrentException();
    }
    result = status;
  }
  return result;
}

}  // namespace zr::certificateManagement
