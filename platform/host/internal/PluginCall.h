#pragma once

#include <microhttpd.h>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// Hands the whole request to its plug-in on this thread and queues what the
// plug-in answered; a plug-in that answered nothing gets the host's 500.
MHD_Result RunPlugin(MHD_Connection* connection, tExchange& exchange, const char* version);

}  // namespace zr::host::internal
