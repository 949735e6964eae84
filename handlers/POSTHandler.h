#pragma once

#include <cstdint>

#include "http/HTTPRequest.h"
#include "service/iRequestHandler.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement {

// A handler of a request whose body is an XML document. The response root is
// named like the request's root and carries nothing else.
class tPOSTHandler : public iRequestHandler {
 public:
  // A body that does not read as XML is answered with the reader's status
  // under the root "status", without calling HandlePost. An exception from
  // HandlePost becomes the status the reply carries.
  std::int32_t Handle(tHTTPRequest& request) override;

 protected:
  virtual std::int32_t HandlePost(tHTTPRequest& request, const tXMLDocument& request_document,
                                  tXMLDocument& response) = 0;
};

}  // namespace zr::certificateManagement
