/*
 * Connects libmicrohttpd's callbacks to the server's own state. A connection's state lives from
 * its start notice to its close notice, an exchange from the request line to completion, and the
 * library carries the pointer to each between calls. OnAccess runs several times for one request:
 * first to begin it, then for the pieces of its body, and last with no data, when the answer is
 * chosen.
 */
#include "platform/host/internal/RequestCallbacks.h"

#include <new>

#include "platform/host/internal/AccessLog.h"
#include "platform/host/internal/Admission.h"
#include "platform/host/internal/Deadlines.h"
#include "platform/host/internal/MetricsEndpoint.h"
#include "platform/host/internal/PluginCall.h"
#include "platform/host/internal/RequestBody.h"
#include "platform/host/internal/ResponseQueue.h"
#include "platform/host/internal/StaticResponse.h"

namespace zr::host::internal {

void* OnRequestLine(void* cls, const char* uri, MHD_Connection*) {
  auto& server = *static_cast<tHttpServer*>(cls);
  auto* exchange = new (std::nothrow) tExchange(server, uri);
  // Only an allocated exchange is counted, matching OnCompleted, which returns before the
  // decrement when there is none.
  if (exchange != nullptr) {
    server.InFlight().fetch_add(1, std::memory_order_relaxed);
  }
  return exchange;
}

void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                 enum MHD_RequestTerminationCode reason) {
  auto& server = *static_cast<tHttpServer*>(cls);
  // The next request on a kept-alive connection has the same time to arrive.
  if (tHttpServer::tConnection* state = ConnectionOf(connection)) {
    if (server.Options().request_timeout != 0) {
      state->deadline.store(Deadline(server.Options().request_timeout),
                            std::memory_order_relaxed);
    }
  }
  auto* exchange = static_cast<tExchange*>(*con_cls);
  if (exchange == nullptr) {
    return;
  }
  *con_cls = nullptr;
  // The log and the metrics read the exchange, so both come before the delete.
  if (server.Options().access_log) {
    WriteAccessLog(*exchange, reason);
  }
  server.Metrics().RecordRequest(exchange->target, exchange->status,
                                 std::chrono::steady_clock::now() - exchange->start);
  delete exchange;
  // Counted down after the delete, so a thread that reads the lowered count with acquire order
  // also sees the exchange's destruction finished.
  server.InFlight().fetch_sub(1, std::memory_order_release);
}

void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                  enum MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<tHttpServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* state = new (std::nothrow)
        tHttpServer::tConnection(info != nullptr ? info->connect_fd : MHD_INVALID_SOCKET);
    *socket_context = state;
    // Without state the connection goes on unannounced to the server, and the close notice then
    // skips it too.
    if (state != nullptr) {
      server.ConnectionStarted(state);
    }
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* state = static_cast<tHttpServer::tConnection*>(*socket_context);
    *socket_context = nullptr;
    if (state != nullptr) {
      // The server was given this pointer at the start, so it is told before the state is freed.
      server.ConnectionClosed(state);
      delete state;
    }
  }
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                    const char* version, const char* upload_data, size_t* upload_data_size,
                    void** con_cls) {
  auto* exchange = static_cast<tExchange*>(*con_cls);
  if (exchange == nullptr) {
    // The request-line callback ran out of memory; answer without state.
    static const char kText[] = "500 Internal Server Error\n";
    MHD_Response* response = MHD_create_response_from_buffer(sizeof kText - 1,
                                                             const_cast<char*>(kText),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
      return MHD_NO;
    }
    // QueueResponse needs an exchange, so its TLS header and its release of the response are
    // repeated here.
    if (static_cast<const tHttpServer*>(cls)->Tls()) {
      AddTransportSecurity(response);
    }
    const MHD_Result result =
        MHD_queue_response(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, response);
    MHD_destroy_response(response);
    return result;
  }
  // An answer may be queued while the body is still arriving, as past DrainLimit; what follows is
  // marked as taken and dropped.
  if (exchange->answered) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (!exchange->started) {
    try {
      return BeginExchange(connection, *exchange, method, version);
    } catch (...) {
      // An exception must not pass through the C library that called this.
      return QueueHostError(connection, *exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
  }
  if (*upload_data_size != 0) {
    // Setting the count to zero tells the library that the whole piece was taken, so the size is
    // saved first.
    const std::size_t size = *upload_data_size;
    *upload_data_size = 0;
    return ReceiveBody(connection, *exchange, upload_data, size);
  }
  // The request is in: the time the host and the plug-in take is not the
  // client's to be bounded for.
  ClearDeadline(connection);
  // Refusals come first: a request refused without a plug-in would otherwise reach ServeStatic.
  if (exchange->error_status != 0) {
    return QueueHostError(connection, *exchange, exchange->error_status,
                          &exchange->error_headers);
  }
  // Metrics requests have no plug-in either, so they are told apart before the static files.
  if (exchange->target.kind == tHostMetrics::tTarget::tKind::kMetrics) {
    return ServeMetrics(connection, *exchange);
  }
  if (exchange->plugin == nullptr) {
    return ServeStatic(connection, *exchange);
  }
  return RunPlugin(connection, *exchange, version);
}

}  // namespace zr::host::internal
