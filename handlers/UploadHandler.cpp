#include "handlers/UploadHandler.h"

#include "http/Status.h"
#include "service/StatusReply.h"
#include "xml/XMLElement.h"
#include "xml/XMLReader.h"

namespace zr::certificateManagement {
namespace {

constexpr const char kRequestField[] = "request";

}  // namespace

std::int32_t tUploadHandler::Handle(tHTTPRequest& request) {
  tXMLDocument response(tXMLElement(GetRootName()), kXMLVersion, kXMLEncoding);
  return ReplyAfterWork(request.GetOutputStream(), response, kStatusOk, [&](std::int32_t& status) {
    // The records live until the work is done, before the reply writes.
    tav::DynamicArray<tUploadedFile> files;
    status = request.GetUploadedFiles(files);
    if (status != kStatusOk) {
      return;
    }
    tXMLDocument request_document(kXMLVersion, kXMLEncoding);
    status = ReadXMLDocument(*request.GetFormInputStream(kRequestField), request_document);
    if (status == kStatusNoData) {
      // An absent or empty field: the work sees a root without attributes.
      request_document.GetRoot() = tXMLElement(GetRootName());
      status = kStatusOk;
    }
    if (status == kStatusOk) {
      status = HandleUpload(request, request_document, response, files);
    }
  });
}

}  // namespace zr::certificateManagement
