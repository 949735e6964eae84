#include "platform/host/internal/Admission.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/host/internal/CgiVariables.h"
#include "platform/host/internal/ResponseQueue.h"
#include "platform/host/internal/Routing.h"

namespace zr::host::internal {
namespace {

MHD_Result SumHeaderBytes(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  // Each field also costs its ": " and line end on the wire.
  *static_cast<std::size_t*>(cls) +=
      (key != nullptr ? std::strlen(key) : 0) + (value != nullptr ? std::strlen(value) : 0) + 4;
  return MHD_YES;
}

std::string ClientAddress(MHD_Connection* connection) {
  std::string port;
  const MHD_ConnectionInfo* client =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return NumericAddress(client != nullptr ? client->client_addr : nullptr, port);
}

// The request's own limits and the gate, in that order, before anything
// looks at where the request goes: a client that may not pass learns
// nothing about which paths exist. Returns the status to answer, 0 to go on.
unsigned Admit(MHD_Connection* connection, tExchange& exchange, tFieldList& headers) {
  tHttpServer& server = exchange.server;
  const tServerOptions& options = server.Options();
  if (server.Connections() > options.max_connections) {
    return MHD_HTTP_SERVICE_UNAVAILABLE;
  }
  if (exchange.raw_uri.size() > options.max_url_bytes) {
    return MHD_HTTP_URI_TOO_LONG;
  }
  std::size_t header_bytes = 0;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, SumHeaderBytes, &header_bytes);
  if (header_bytes > options.max_header_bytes) {
    return MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
  }
  const std::string remote = ClientAddress(connection);
  const char* origin = HeaderValue(connection, "Origin");
  const auto text = [](const char* value) {
    return value != nullptr ? std::string_view(value) : std::string_view();
  };
  auth::tGateRequest gate_request;
  gate_request.method = exchange.method;
  gate_request.remote_address = remote;
  gate_request.host = text(HeaderValue(connection, "Host"));
  gate_request.origin = text(origin);
  gate_request.has_origin = origin != nullptr;
  gate_request.sec_fetch_site = text(HeaderValue(connection, "Sec-Fetch-Site"));
  gate_request.authorization = text(HeaderValue(connection, "Authorization"));
  gate_request.tls = server.Tls();
  auth::tGateVerdict verdict = options.gate->Check(gate_request);
  if (verdict.status != 0) {
    if (!verdict.www_authenticate.empty()) {
      headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, std::move(verdict.www_authenticate));
    }
    if (verdict.retry_after_seconds != 0) {
      headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER,
                           std::to_string(verdict.retry_after_seconds));
    }
    return verdict.status;
  }
  exchange.user = std::move(verdict.user);
  return 0;
}

bool TooLarge(MHD_Connection* connection, const tServerOptions& options) {
  const char* length = HeaderValue(connection, "Content-Length");
  if (length == nullptr) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(length, &end, 10);
  return errno == ERANGE || (end != length && value > options.max_body);
}

}  // namespace

// A refusal of a request without a body waits for the next call, which
// keeps the connection open (the client's retry with credentials reuses
// it); one with a body is answered at once, so the body is never read, and
// the connection closes after it.
MHD_Result BeginExchange(MHD_Connection* connection, tExchange& exchange, const char* method) {
  exchange.started = true;
  exchange.method = method != nullptr ? method : "";
  const char* length = HeaderValue(connection, "Content-Length");
  const bool body_follows =
      length != nullptr ? !(length[0] == '0' && length[1] == '\0')
                        : HeaderValue(connection, "Transfer-Encoding") != nullptr;
  tFieldList headers;
  unsigned status = Admit(connection, exchange, headers);
  if (status == 0) {
    RouteExchange(connection, exchange);
    if (exchange.error_status == 0 && TooLarge(connection, exchange.server.Options())) {
      status = MHD_HTTP_CONTENT_TOO_LARGE;
    }
  }
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE || (status != 0 && body_follows)) {
    return QueueHostError(connection, exchange, status, &headers, true);
  }
  if (status != 0) {
    exchange.error_status = status;
    exchange.error_headers = std::move(headers);
  }
  // Answering on this first call would make libmicrohttpd close the
  // connection; the answer waits for the next one.
  return MHD_YES;
}

}  // namespace zr::host::internal
