#pragma once

#include <microhttpd.h>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// One line per request on standard error, written whole even when threads
// log at once. Every field a client sent is escaped so that it cannot forge
// another entry.
void WriteAccessLog(const tExchange& exchange, enum MHD_RequestTerminationCode reason);

}  // namespace zr::host::internal
