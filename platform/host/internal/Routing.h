#pragma once

#include <microhttpd.h>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Decides where an admitted request goes, once its headers are in: the
// plug-in mounted at the longest matching prefix, else the web root, else
// nowhere (404). Sets `exchange.error_status` for a request that cannot go.
void RouteExchange(MHD_Connection* connection, tExchange& exchange);

}  // namespace zr::host::internal
