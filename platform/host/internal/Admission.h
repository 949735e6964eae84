#pragma once

#include <microhttpd.h>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// The first call, once the headers are in: the request's own limits, the
// gate, then the route. A refused request is answered here or on the next
// call; an admitted one goes on to its body and its answer.
MHD_Result BeginExchange(MHD_Connection* connection, tExchange& exchange, const char* method,
                         const char* version);

}  // namespace zr::host::internal
