#pragma once

#include <cstdint>

#include "http/iOutputStream.h"
#include "service/ServiceStatus.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement {

// Every document the service builds or reads into.
inline constexpr char kXMLVersion[] = "1.0";
inline constexpr char kXMLEncoding[] = "UTF-8";

// Ends a request with exactly one response. Created before the work over the
// prepared response document and the caller's status variable; its destructor
// writes the response on every path out of the scope, also while an exception
// passes. Status 0 publishes the document with "status" 0 on its root; any
// other status replaces it by a bare root carrying only the status. The
// writer's flush status then overwrites the caller's variable, so callers take
// the status they return before the reply ends.
//
// The reply owns none of the three; they must outlive it.
class tStatusReply {
 public:
  tStatusReply(iOutputStream* stream, tXMLDocument* document, std::int32_t* status) noexcept
      : stream_(stream), document_(document), status_(status) {}
  // Never lets an exception out: a failure of its own writing is stored in
  // the status variable (-2147024882 for lack of memory), and whatever was
  // written before it stays written.
  ~tStatusReply();

  tStatusReply(const tStatusReply&) = delete;
  tStatusReply& operator=(const tStatusReply&) = delete;

 private:
  void Write();

  iOutputStream* stream_;
  tXMLDocument* document_;
  std::int32_t* status_;
};

// Runs work(status) with a reply over `response` in scope, starting from
// `status`. An exception from the work is stopped here and becomes the status
// written, so a failure is never published as success. Returns the status as
// the work left it, taken before the reply overwrites the variable with the
// writer's flush status.
template <class Work>
std::int32_t ReplyAfterWork(iOutputStream* stream, tXMLDocument& response, std::int32_t status,
                            Work&& work) {
  std::int32_t result;
  {
    tStatusReply reply(stream, &response, &status);
    try {
      work(status);
    } catch (...) {
      status = StatusOfCurrentException();
    }
    result = status;
  }
  return result;
}

}  // namespace zr::certificateManagement
