#pragma once

#include <microhttpd.h>

#include "platform/host/internal/Exchange.h"

namespace zr::host::internal {

// The path the host answers with its metrics, behind the same gate as
// everything else. A plug-in mount or a web-root file of that exact path is
// shadowed by it; deeper paths are not.
inline constexpr char kMetricsPath[] = "/metrics";

// Answers a GET or HEAD of kMetricsPath with the Prometheus text.
MHD_Result ServeMetrics(MHD_Connection* connection, tExchange& exchange);

}  // namespace zr::host::internal
