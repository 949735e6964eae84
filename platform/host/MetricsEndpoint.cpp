/*
 * Answers a request with the server's metrics, rendered anew as text for each call, and maps a
 * failed allocation to a 500 answer.
 */
#include "platform/host/internal/MetricsEndpoint.h"

#include <string>

#include "platform/host/internal/ResponseQueue.h"
#include "platform/metrics/PrometheusText.h"

namespace zr::host::internal {

MHD_Result ServeMetrics(MHD_Connection* connection, tExchange& exchange) {
  tHttpServer& server = exchange.server;
  std::string text;
  try {
    text = server.Metrics().Exposition(server.InFlight().load(std::memory_order_relaxed),
                                       server.Connections());
  } catch (const std::bad_alloc&) {
    return QueueHostError(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
  }
  // The copy is required: text dies when this function returns, while libmicrohttpd may still be
  // sending.
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, metrics::kExpositionContentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
  // A HEAD answer is queued with a size of 0, though the response itself is built from the full
  // text.
  const bool head = exchange.method == MHD_HTTP_METHOD_HEAD;
  return QueueResponse(connection, exchange, MHD_HTTP_OK, response, head ? 0 : text.size(), false);
}

}  // namespace zr::host::internal
