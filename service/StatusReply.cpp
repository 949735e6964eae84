/*
 * Turns a request's outcome into its XML response. The destructor calls Write, which sends either
 * the prepared document or a bare status root, and StatusOfCurrentException maps a failure while
 * writing to a code.
 */
#include "service/StatusReply.h"

#include "service/ServiceStatus.h"
#include "tav/Exception.h"
#include "xml/XMLElement.h"
#include "xml/XMLWriter.h"

#include <new>

namespace zr::certificateManagement {

std::int32_t StatusOfCurrentException() noexcept {
  try {
    // With no exception being handled, this rethrow would end the process.
    throw;
  } catch (const tav::exception::Exception& error) {
    return error.GetErrorCode();
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusFailure;
  }
}

tStatusReply::~tStatusReply() {
  // The destructor may run while another exception passes; a second one
  // leaving it would end the process.
  try {
    Write();
  } catch (...) {
    *status_ = StatusOfCurrentException();
  }
}

void tStatusReply::Write() {
  const std::int32_t status = *status_;
  if (status == 0) {
    document_->GetRoot().SetAttributeFormatted("status", "%d", 0);
    *status_ = WriteXMLDocument(*stream_, *document_);
    return;
  }
  const tav::String& root_name = document_->GetRoot().GetName();
  // A named root keeps its name but loses its other attributes and children; an unnamed one
  // becomes "status".
  tXMLElement root(root_name.Compare("") == 0 ? tav::String("status") : root_name);
  root.SetAttributeFormatted("status", "%d", status);
  const tXMLDocument reply(root, kXMLVersion, kXMLEncoding);
  *status_ = WriteXMLDocument(*stream_, reply);
}

}  // namespace zr::certificateManagement
