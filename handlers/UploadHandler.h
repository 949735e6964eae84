#pragma once

#include <cstdint>

#include "http/HTTPRequest.h"
#include "http/UploadedFile.h"
#include "service/iRequestHandler.h"
#include "tav/DynamicArray.h"
#include "tav/StringBase.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement {

// A handler of a multipart upload: the uploaded files, and the XML form field
// "request" describing them. The response root is prepared as GetRootName.
class tUploadHandler : public iRequestHandler {
 public:
  // Files that cannot be fetched, or a "request" field that is present but
  // does not read as XML, end the request with that status. An absent or
  // empty field reaches HandleUpload as a bare root named GetRootName. An
  // exception once the reply exists becomes the status it carries.
  std::int32_t Handle(tHTTPRequest& request) override;

 protected:
  virtual const tav::String& GetRootName() const = 0;
  virtual std::int32_t HandleUpload(tHTTPRequest& request, const tXMLDocument& request_document,
                                    tXMLDocument& response,
                                    const tav::DynamicArray<tUploadedFile>& files) = 0;
};

}  // namespace zr::certificateManagement
