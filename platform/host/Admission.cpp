#include "platform/host/internal/Admission.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/host/auth/HostRule.h"
#include "platform/host/internal/CgiVariables.h"
#include "platform/host/internal/MessageFraming.h"
#include "platform/host/internal/RequestBody.h"
#include "platform/host/internal/ResponseQueue.h"
#include "platform/host/internal/Routing.h"
#include "platform/host/internal/ZeroBytes.h"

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

// Whether the request names this host, in its Host header and in an
// absolute target. 0, or the status to answer.
unsigned CheckHost(MHD_Connection* connection, const tExchange& exchange) {
  const auth::tHostRule& rule = exchange.server.HostRule();
  const auto judge = [&rule](std::string_view host) -> unsigned {
    switch (rule.Judge(host)) {
      case auth::tHostRule::tVerdict::kThisHost:
        return 0;
      case auth::tHostRule::tVerdict::kMalformed:
        return MHD_HTTP_BAD_REQUEST;
      case auth::tHostRule::tVerdict::kOtherHost:
        break;
    }
    return MHD_HTTP_MISDIRECTED_REQUEST;
  };
  // Any target but a path (and "*") names its host itself: it must be an
  // absolute one, naming this host.
  const std::string& raw = exchange.raw_uri;
  if (!raw.empty() && raw.front() != '/' && raw != "*") {
    if (const unsigned status = judge(auth::AbsoluteTargetAuthority(raw))) {
      return status;
    }
  }
  // Only an HTTP/1.0 request may come without one; the framing check has
  // refused any other.
  const char* host = HeaderValue(connection, "Host");
  return host != nullptr ? judge(host) : 0;
}

// The request's own limits, its framing, the host it names and the gate, in
// that order, before anything looks at where the request goes: a client
// that may not pass learns nothing about which paths exist. Returns the
// status to answer, 0 to go on.
unsigned Admit(MHD_Connection* connection, tExchange& exchange, const char* method,
               const char* version, bool body_follows, tFieldList& headers) {
  tHttpServer& server = exchange.server;
  const tServerOptions& options = server.Options();
  if (server.Connections() > options.max_connections) {
    server.Metrics().RecordRefusedConnection();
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
  if (HeadHoldsZeroByte(connection, exchange.target_address, exchange.raw_uri.size(), method,
                        version)) {
    exchange.close_after = true;
    return MHD_HTTP_BAD_REQUEST;
  }
  const tFraming framing = JudgeFraming(connection, version);
  exchange.close_after = framing.close_after;
  if (framing.status != 0) {
    return framing.status;
  }
  if (const unsigned status = CheckHost(connection, exchange)) {
    return status;
  }
  const std::string remote = ClientAddress(connection);
  const char* origin = HeaderValue(connection, "Origin");
  const char* fetch_site = HeaderValue(connection, "Sec-Fetch-Site");
  const auto text = [](const char* value) {
    return value != nullptr ? std::string_view(value) : std::string_view();
  };
  auth::tGateRequest gate_request;
  gate_request.method = exchange.method;
  gate_request.remote_address = remote;
  gate_request.host = text(HeaderValue(connection, "Host"));
  gate_request.origin = text(origin);
  gate_request.has_origin = origin != nullptr;
  gate_request.sec_fetch_site = text(fetch_site);
  gate_request.has_sec_fetch_site = fetch_site != nullptr;
  gate_request.authorization = text(HeaderValue(connection, "Authorization"));
  gate_request.has_body = body_follows;
  gate_request.tls = server.Tls();
  auth::tGateVerdict verdict = options.gate->Check(gate_request);
  if (verdict.login_failed) {
    server.Metrics().RecordLoginFailure();
  }
  if (verdict.lockout_started) {
    server.Metrics().RecordLockout();
  }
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

// The declared length, or nothing when none was given.
std::optional<unsigned long long> DeclaredLength(MHD_Connection* connection) {
  const char* length = HeaderValue(connection, "Content-Length");
  if (length == nullptr) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(length, &end, 10);
  if (errno == ERANGE) {
    return std::numeric_limits<unsigned long long>::max();
  }
  return end != length ? value : 0;
}

}  // namespace

// A refusal of a request without a body waits for the next call, which
// keeps the connection open (the client's retry with credentials reuses
// it). One with a body is answered at once, so the body is never read, and
// the connection closes after it; only a body that is merely too large is
// read to its end first, up to a bound, because a client that is still
// sending when the connection closes never sees the answer.
MHD_Result BeginExchange(MHD_Connection* connection, tExchange& exchange, const char* method,
                         const char* version) {
  exchange.started = true;
  exchange.method = method != nullptr ? method : "";
  const std::optional<unsigned long long> length = DeclaredLength(connection);
  const bool chunked = HeaderValue(connection, "Transfer-Encoding") != nullptr;
  const bool body_follows = chunked || (length && *length != 0);
  tFieldList headers;
  unsigned status = Admit(connection, exchange, method, version, body_follows, headers);
  const tServerOptions& options = exchange.server.Options();
  if (status == 0) {
    RouteExchange(connection, exchange);
    if (exchange.error_status == 0 && !chunked && length && *length > options.max_body) {
      status = MHD_HTTP_CONTENT_TOO_LARGE;
    }
  }
  // A client that waits for "100 Continue" has sent nothing yet: it is told
  // at once.
  const bool drained = status == MHD_HTTP_CONTENT_TOO_LARGE && length &&
                       *length <= DrainLimit(options) &&
                       HeaderValue(connection, MHD_HTTP_HEADER_EXPECT) == nullptr;
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE || (status != 0 && body_follows && !drained)) {
    return QueueHostError(connection, exchange, status, &headers, true);
  }
  if (status != 0) {
    exchange.error_status = status;
    exchange.error_headers = std::move(headers);
    exchange.close_after = exchange.close_after || drained;
  }
  // Answering on this first call would make libmicrohttpd close the
  // connection; the answer waits for the next one.
  return MHD_YES;
}

}  // namespace zr::host::internal
