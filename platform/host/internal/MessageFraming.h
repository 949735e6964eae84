#pragma once

#include <microhttpd.h>

namespace zr::host::internal {

// What the request's header says about where it ends and whom it is for,
// judged where libmicrohttpd leaves it to the application: field names that
// are tokens, values without a CR, one Host (and one at all from HTTP/1.1
// on), one Content-Length value, no transfer coding but chunked. A request
// that breaks one of these could be read differently by a proxy in front,
// which is how requests are smuggled.
struct tFraming {
  unsigned status = 0;       // 400 when the framing is broken; then close too
  bool close_after = false;  // readable, but the connection must not be reused
};

tFraming JudgeFraming(MHD_Connection* connection, const char* version);

}  // namespace zr::host::internal
