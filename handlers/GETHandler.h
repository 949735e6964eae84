#pragma once

#include <cstdint>

#include "http/HTTPRequest.h"
#include "service/iRequestHandler.h"
#include "tav/StringBase.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement {

// A handler that reads no input: the derived class fills a response document
// prepared with an empty root named GetRootName.
class tGETHandler : public iRequestHandler {
 public:
  // The status is 0 unless HandleGet raises: then the reply carries the
  // exception's code (-2147024882 for lack of memory, -2147467259 for an
  // exception from outside the library) with the root as it was left.
  std::int32_t Handle(tHTTPRequest& request) override;

 protected:
  virtual const tav::String& GetRootName() const = 0;
  virtual void HandleGet(tHTTPRequest& request, tXMLDocument& response) = 0;
};

}  // namespace zr::certificateManagement
