#pragma once

#include <microhttpd.h>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Answers a GET or HEAD under the web root with the file it names, or 404.
MHD_Result ServeStatic(MHD_Connection* connection, tExchange& exchange);

}  // namespace zr::host::internal
