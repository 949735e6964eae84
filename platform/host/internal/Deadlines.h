#pragma once

#include <microhttpd.h>

#include <cstdint>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Steady-clock nanoseconds `seconds` from now, the form a connection's
// deadline is kept in.
std::int64_t Deadline(unsigned seconds);

// The host's state of a libmicrohttpd connection; null when it could not be
// allocated.
tHttpServer::tConnection* ConnectionOf(MHD_Connection* connection);

// The client's time to send its request is over: from here on the host is
// the one working.
void ClearDeadline(MHD_Connection* connection);

}  // namespace zr::host::internal
