#include "platform/host/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/host/HostRequest.h"
#include "platform/host/TextCodec.h"

namespace zr::host {

// One request, from its request line to the end of its answer. Created by the
// URI-log callback (which sees the request target as sent, before
// libmicrohttpd unescapes it) and destroyed by the completion callback, which
// libmicrohttpd calls on every path, aborted connections included.
struct tHttpServer::tConnection {
  explicit tConnection(MHD_socket socket) : fd(socket) {}
  const MHD_socket fd;
  // Steady-clock nanoseconds by which the request being received must be
  // complete; 0 while the host works on it or answers it.
  std::atomic<std::int64_t> deadline{0};
  bool shut = false;  // guarded by the reaper's mutex
};

struct tHttpServer::tExchange {
  enum class tBodyKind { kRaw, kUrlEncoded, kMultipart };

  explicit tExchange(tHttpServer& owner, const char* uri)
      : server(owner), raw_uri(uri != nullptr ? uri : ""), start(std::chrono::steady_clock::now()) {}
  ~tExchange() {
    if (post != nullptr) {
      MHD_destroy_post_processor(post);
    }
  }

  tHttpServer& server;
  std::string raw_uri;
  std::chrono::steady_clock::time_point start;
  std::string method;
  bool started = false;
  bool answered = false;
  unsigned status = 0;
  std::size_t bytes = 0;

  // Routing, decided on the first call.
  const tPluginModule* plugin = nullptr;
  std::wstring handler_name;
  unsigned error_status = 0;  // non-zero: answer with this instead of the plug-in

  // Body collection.
  tBodyKind body_kind = tBodyKind::kRaw;
  MHD_PostProcessor* post = nullptr;
  std::uint64_t received = 0;
  std::string raw_body;
  bool part_is_file = false;
  bool upload_failed = false;
  unsigned upload_refusal = 0;  // non-zero: an upload limit was passed
  std::uint64_t upload_bytes = 0;

  std::string user;  // who the gate let through, for the access log
  tFieldList error_headers;  // sent with error_status

  tHostRequest request;
};

namespace {

using tExchange = tHttpServer::tExchange;

constexpr std::size_t kPostBufferSize = 64 * 1024;

std::string_view PathOf(std::string_view uri) {
  // An absolute-form target (scheme://authority/path) routes by its path.
  const std::size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos && uri.find('/') > scheme) {
    const std::size_t path = uri.find('/', scheme + 3);
    uri = path == std::string_view::npos ? std::string_view("/") : uri.substr(path);
  }
  return uri.substr(0, uri.find('?'));
}

std::string_view QueryOf(std::string_view uri) {
  const std::size_t question = uri.find('?');
  return question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
}

// A log field must stay on one line and carry nothing a client could use to
// forge another entry.
void AppendLogSafe(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  if (text.size() > limit) {
    out.append("...");
  }
}

void WriteAccessLog(const tExchange& exchange, enum MHD_RequestTerminationCode reason) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              exchange.start)
                        .count();
  std::string line;
  line.reserve(160);
  AppendLogSafe(line, exchange.method.empty() ? std::string_view("-") : exchange.method, 16);
  line.push_back(' ');
  AppendLogSafe(line, PathOf(exchange.raw_uri), 512);
  char tail[96];
  std::snprintf(tail, sizeof tail, " %u %zu %.3fms", exchange.status, exchange.bytes, ms);
  line.append(tail);
  if (!exchange.user.empty()) {
    line.append(" user=");
    AppendLogSafe(line, exchange.user, 64);
  }
  if (reason != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    line.append(" aborted");
  }
  line.push_back('\n');
  // One write per line keeps lines whole when threads log at once.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left != 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

using tClock = std::chrono::steady_clock;

std::int64_t Deadline(unsigned seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (tClock::now() + std::chrono::seconds(seconds)).time_since_epoch())
      .count();
}

tHttpServer::tConnection* ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<tHttpServer::tConnection*>(info->socket_context) : nullptr;
}

void ClearDeadline(MHD_Connection* connection) {
  if (tHttpServer::tConnection* state = ConnectionOf(connection)) {
    state->deadline.store(0, std::memory_order_relaxed);
  }
}

// Every answer leaves through here. `response` is consumed.
MHD_Result QueueResponse(MHD_Connection* connection, tExchange& exchange, unsigned status,
                         MHD_Response* response, std::size_t bytes, bool close) {
  // Nothing reads the uploads once the answer is decided; removing them here
  // rather than at completion means a client that has its answer never finds
  // its files still on disk.
  exchange.request.uploads.clear();
  if (close || exchange.server.Stopping()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  // Sending the answer is not the client's slowness to bound either; the
  // idle timeout covers a client that stops reading.
  ClearDeadline(connection);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  exchange.answered = true;
  exchange.status = status;
  exchange.bytes = bytes;
  return result;
}

// `response` is consumed.
MHD_Result Queue(MHD_Connection* connection, tExchange& exchange, unsigned status,
                 MHD_Response* response, std::size_t bytes, const char* mime_type,
                 const tFieldList* headers, const std::string* location) {
  if (mime_type != nullptr && *mime_type != '\0') {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mime_type);
  }
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
  }
  if (location != nullptr && !location->empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location->c_str());
  }
  return QueueResponse(connection, exchange, status, response, bytes, false);
}

// The plug-in's body moves into the response rather than being copied:
// libmicrohttpd frees it once the answer has been sent.
MHD_Response* ResponseTakingBody(tAnswerBody& body) {
  if (body.empty()) {
    return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      body.Size(), const_cast<char*>(body.Data()), MHD_RESPMEM_MUST_FREE);
  if (response != nullptr) {
    body.Release();
  }
  return response;
}

// The host's own answers: a status line's worth of text, nothing about what
// went wrong inside.
const char* HostErrorText(unsigned status) {
  switch (status) {
    case MHD_HTTP_BAD_REQUEST:
      return "400 Bad Request\n";
    case MHD_HTTP_UNAUTHORIZED:
      return "401 Unauthorized\n";
    case MHD_HTTP_FORBIDDEN:
      return "403 Forbidden\n";
    case MHD_HTTP_NOT_FOUND:
      return "404 Not Found\n";
    case MHD_HTTP_METHOD_NOT_ALLOWED:
      return "405 Method Not Allowed\n";
    case MHD_HTTP_CONTENT_TOO_LARGE:
      return "413 Content Too Large\n";
    case MHD_HTTP_URI_TOO_LONG:
      return "414 URI Too Long\n";
    case MHD_HTTP_TOO_MANY_REQUESTS:
      return "429 Too Many Requests\n";
    case MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE:
      return "431 Request Header Fields Too Large\n";
    case MHD_HTTP_SERVICE_UNAVAILABLE:
      return "503 Service Unavailable\n";
    default:
      return "500 Internal Server Error\n";
  }
}

MHD_Result QueueHostError(MHD_Connection* connection, tExchange& exchange, unsigned status,
                          const tFieldList* headers = nullptr, bool close = false) {
  const char* text = HostErrorText(status);
  MHD_Response* response = MHD_create_response_from_buffer(
      std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
  }
  return QueueResponse(connection, exchange, status, response, std::strlen(text), close);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

MHD_Result PostIterator(void* cls, enum MHD_ValueKind, const char* key, const char* filename,
                        const char*, const char*, const char* data, uint64_t off, size_t size) {
  auto& exchange = *static_cast<tExchange*>(cls);
  tHostRequest& request = exchange.request;
  const tServerOptions& options = exchange.server.Options();
  try {
    if (off == 0) {
      if (exchange.part_is_file && !request.uploads.empty() && !request.uploads.back().Close()) {
        exchange.upload_failed = true;
        return MHD_NO;
      }
      exchange.part_is_file = filename != nullptr;
      if (exchange.part_is_file) {
        if (request.uploads.size() >= options.max_upload_files) {
          exchange.upload_refusal = MHD_HTTP_CONTENT_TOO_LARGE;
          return MHD_NO;
        }
        tUploadedFile file;
        if (!exchange.server.Uploads().NewFile(filename, key != nullptr ? key : "", file)) {
          exchange.upload_failed = true;
          return MHD_NO;
        }
        request.uploads.push_back(std::move(file));
      } else {
        request.form_fields.emplace_back(key != nullptr ? key : "", std::string());
      }
    }
    if (size == 0) {
      return MHD_YES;
    }
    if (exchange.part_is_file) {
      if (size > options.max_upload_bytes - exchange.upload_bytes) {
        exchange.upload_refusal = MHD_HTTP_CONTENT_TOO_LARGE;
        return MHD_NO;
      }
      exchange.upload_bytes += size;
      if (request.uploads.empty() || !request.uploads.back().Append(data, size)) {
        exchange.upload_failed = true;
        return MHD_NO;
      }
    } else if (!request.form_fields.empty()) {
      request.form_fields.back().second.append(data, size);
    }
    return MHD_YES;
  } catch (...) {
    exchange.upload_failed = true;
    return MHD_NO;
  }
}

MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& variables = *static_cast<tFieldList*>(cls);
  if (key == nullptr) {
    return MHD_YES;
  }
  if (EqualsIgnoringAsciiCase(key, "Content-Type") ||
      EqualsIgnoringAsciiCase(key, "Content-Length")) {
    return MHD_YES;
  }
  std::string name = "HTTP_";
  for (const char* c = key; *c != '\0'; ++c) {
    if (*c == '-') {
      name.push_back('_');
    } else if (*c >= 'a' && *c <= 'z') {
      name.push_back(static_cast<char>(*c - 'a' + 'A'));
    } else {
      name.push_back(*c);
    }
  }
  for (auto& [existing, text] : variables) {
    if (existing == name) {
      text.append(", ").append(value != nullptr ? value : "");
      return MHD_YES;
    }
  }
  variables.emplace_back(std::move(name), value != nullptr ? value : "");
  return MHD_YES;
}

std::string NumericAddress(const sockaddr* address, std::string& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) {
    return std::string();
  }
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = std::to_string(ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = std::to_string(ntohs(in6->sin6_port));
  }
  return text;
}

void FillVariables(MHD_Connection* connection, tExchange& exchange, const char* version) {
  tFieldList& variables = exchange.request.variables;
  std::string remote_port;
  const MHD_ConnectionInfo* client =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::string remote = NumericAddress(client != nullptr ? client->client_addr : nullptr,
                                      remote_port);
  if (!remote.empty()) {
    variables.emplace_back("REMOTE_ADDR", std::move(remote));
    variables.emplace_back("REMOTE_PORT", std::move(remote_port));
  }
  variables.emplace_back("REQUEST_METHOD", exchange.method);
  variables.emplace_back("REQUEST_URI", exchange.raw_uri);
  variables.emplace_back("SCRIPT_NAME", exchange.plugin->Mount().path_prefix);
  variables.emplace_back("PATH_INFO", "/" + EncodeUtf8(exchange.handler_name));
  variables.emplace_back("QUERY_STRING", std::string(QueryOf(exchange.raw_uri)));
  if (const char* type =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Type")) {
    variables.emplace_back("CONTENT_TYPE", type);
  }
  if (const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
    variables.emplace_back("CONTENT_LENGTH", length);
  }
  variables.emplace_back("SERVER_PROTOCOL", version != nullptr ? version : "");
  variables.emplace_back("SERVER_PORT", std::to_string(exchange.server.Port()));
  variables.emplace_back("SERVER_SOFTWARE", "wshost");
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &variables);
}

// Decides where the request goes; called once its headers are in.

const char* HeaderValue(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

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

// Decides where the request goes; called once its headers are in.
void Route(MHD_Connection* connection, tExchange& exchange) {
  std::string name;
  const std::string path(PathOf(exchange.raw_uri));
  exchange.plugin = exchange.server.Route(path, name);
  if (exchange.plugin == nullptr) {
    const tStaticFiles* web_root = exchange.server.Options().web_root;
    if (web_root == nullptr) {
      exchange.error_status = MHD_HTTP_NOT_FOUND;
    } else if (exchange.method != MHD_HTTP_METHOD_GET && exchange.method != MHD_HTTP_METHOD_HEAD) {
      exchange.error_status = MHD_HTTP_METHOD_NOT_ALLOWED;
    }
    return;
  }
  std::optional<std::wstring> wide = DecodeUtf8Strict(name);
  // A zero unit would cut the wide text short of what the client asked for.
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    exchange.error_status = MHD_HTTP_BAD_REQUEST;
    return;
  }
  exchange.handler_name = std::move(*wide);
  const char* type = HeaderValue(connection, "Content-Type");
  const std::string_view content_type = type != nullptr ? type : "";
  if (StartsWithIgnoringCase(content_type, "multipart/form-data")) {
    exchange.body_kind = tExchange::tBodyKind::kMultipart;
    exchange.post = MHD_create_post_processor(connection, kPostBufferSize, PostIterator, &exchange);
    if (exchange.post == nullptr) {
      exchange.error_status = MHD_HTTP_BAD_REQUEST;  // no boundary
    }
  } else if (StartsWithIgnoringCase(content_type, "application/x-www-form-urlencoded")) {
    exchange.body_kind = tExchange::tBodyKind::kUrlEncoded;
  }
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

// The first call, once the headers are in. A refusal of a request without a
// body waits for the next call, which keeps the connection open (the
// client's retry with credentials reuses it); one with a body is answered
// at once, so the body is never read, and the connection closes after it.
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
    Route(connection, exchange);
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

// A plug-in writes its answer in hundreds of small pieces; a thread's answers
// tend to be alike in size, so starting from the last one's size spares the
// regrowth. Past the cap, growth is rare enough per byte not to matter, and
// a single huge answer does not pin that much memory on every later request.
constexpr std::size_t kAnswerReserveCap = std::size_t{1} << 20;
thread_local std::size_t previous_answer_size = 0;

void ReserveAnswer(tAnswerBody& body) noexcept {
  try {
    body.Reserve(std::min(previous_answer_size, kAnswerReserveCap));
  } catch (const std::bad_alloc&) {
    // The writes will ask again for what they need.
  }
}

MHD_Result RunPlugin(MHD_Connection* connection, tExchange& exchange, const char* version) {
  tHostRequest& request = exchange.request;
  try {
    if (exchange.post != nullptr) {
      const MHD_Result complete = MHD_destroy_post_processor(exchange.post);
      exchange.post = nullptr;
      if (exchange.upload_failed) {
        return QueueHostError(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
      }
      if (complete != MHD_YES) {
        return QueueHostError(connection, exchange, MHD_HTTP_BAD_REQUEST);
      }
      for (tUploadedFile& file : request.uploads) {
        if (!file.Close()) {
          return QueueHostError(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
        }
      }
    } else if (!exchange.raw_body.empty()) {
      // An empty body reads as none: the plug-in then answers "no data"
      // rather than failing to parse a document of zero bytes.
      if (exchange.body_kind == tExchange::tBodyKind::kUrlEncoded) {
        request.form_fields = ParseFormEncoded(exchange.raw_body);
      }
      request.body = std::move(exchange.raw_body);
    }
    for (auto& field : ParseFormEncoded(QueryOf(exchange.raw_uri))) {
      request.form_fields.push_back(std::move(field));
    }
    request.SetHandlerName(exchange.handler_name);
    FillVariables(connection, exchange, version);
  } catch (...) {
    return QueueHostError(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
  }

  // Whatever the plug-in wrote before raising is still its answer; the
  // real plug-in's reply is complete by then.
  ReserveAnswer(request.response.body);
  try {
    tActiveRequest active(request);
    exchange.plugin->Run(&request, active.Id());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wshost: the plug-in raised while serving %s: %s\n",
                 exchange.method.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "wshost: the plug-in raised while serving %s\n", exchange.method.c_str());
  }

  tHostRequest::tResponse& response = request.response;
  previous_answer_size = response.body.Size();
  const bool explicit_answer = response.code != 0 || !response.location.empty();
  if (response.body.empty() && !explicit_answer) {
    static const char kNoResponse[] = "500 Internal Server Error: the plug-in wrote no response\n";
    MHD_Response* answer = MHD_create_response_from_buffer(
        sizeof kNoResponse - 1, const_cast<char*>(kNoResponse), MHD_RESPMEM_PERSISTENT);
    if (answer == nullptr) {
      return MHD_NO;
    }
    return Queue(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR, answer,
                 sizeof kNoResponse - 1, "text/plain; charset=utf-8", nullptr, nullptr);
  }
  unsigned status = MHD_HTTP_OK;
  if (response.code != 0) {
    status = static_cast<unsigned>(response.code);
  } else if (!response.location.empty()) {
    status = MHD_HTTP_FOUND;
  }
  const char* mime = response.mime_type.empty() ? "application/octet-stream"
                                                 : response.mime_type.c_str();
  const std::size_t bytes = response.body.Size();
  MHD_Response* answer = ResponseTakingBody(response.body);
  if (answer == nullptr) {
    return MHD_NO;
  }
  return Queue(connection, exchange, status, answer, bytes, mime, &response.headers,
               &response.location);
}

// Static files carry the headers that keep a browser from running anything
// the page did not ship itself, or sending it elsewhere.
MHD_Result ServeStatic(MHD_Connection* connection, tExchange& exchange) {
  tStaticFiles::tFile file;
  const unsigned status =
      exchange.server.Options().web_root->Open(PathOf(exchange.raw_uri), file);
  if (status != 0) {
    return QueueHostError(connection, exchange, status);
  }
  MHD_Response* response = MHD_create_response_from_fd64(file.size, file.fd);
  if (response == nullptr) {
    ::close(file.fd);
    return MHD_NO;
  }
  static constexpr std::pair<const char*, const char*> kHeaders[] = {
      {MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY,
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"},
  };
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.mime_type);
  for (const auto& [name, value] : kHeaders) {
    MHD_add_response_header(response, name, value);
  }
  const bool head = exchange.method == MHD_HTTP_METHOD_HEAD;
  return QueueResponse(connection, exchange, MHD_HTTP_OK, response,
                       head ? 0 : static_cast<std::size_t>(file.size), false);
}

void* OnRequestLine(void* cls, const char* uri, MHD_Connection*) {
  auto& server = *static_cast<tHttpServer*>(cls);
  auto* exchange = new (std::nothrow) tExchange(server, uri);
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
  if (server.Options().access_log) {
    WriteAccessLog(*exchange, reason);
  }
  delete exchange;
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
    if (state != nullptr) {
      server.ConnectionStarted(state);
    }
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* state = static_cast<tHttpServer::tConnection*>(*socket_context);
    *socket_context = nullptr;
    if (state != nullptr) {
      server.ConnectionClosed(state);
      delete state;
    }
  }
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                    const char* version, const char* upload_data, size_t* upload_data_size,
                    void** con_cls) {
  auto& server = *static_cast<tHttpServer*>(cls);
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
    const MHD_Result result =
        MHD_queue_response(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, response);
    MHD_destroy_response(response);
    return result;
  }
  if (exchange->answered) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (!exchange->started) {
    try {
      return BeginExchange(connection, *exchange, method);
    } catch (...) {
      return QueueHostError(connection, *exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
  }
  if (*upload_data_size != 0) {
    const std::size_t size = *upload_data_size;
    *upload_data_size = 0;
    exchange->received += size;
    if (exchange->received > server.Options().max_body) {
      return QueueHostError(connection, *exchange, MHD_HTTP_CONTENT_TOO_LARGE, nullptr, true);
    }
    // Nobody reads the body of a refused request or of a static file's.
    if (exchange->error_status != 0 || exchange->plugin == nullptr) {
      return MHD_YES;
    }
    if (exchange->post != nullptr) {
      if (MHD_post_process(exchange->post, upload_data, size) != MHD_YES) {
        if (exchange->upload_refusal != 0) {
          return QueueHostError(connection, *exchange, exchange->upload_refusal, nullptr, true);
        }
        exchange->error_status =
            exchange->upload_failed ? MHD_HTTP_INTERNAL_SERVER_ERROR : MHD_HTTP_BAD_REQUEST;
      }
      return MHD_YES;
    }
    try {
      exchange->raw_body.append(upload_data, size);
    } catch (...) {
      exchange->error_status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    return MHD_YES;
  }
  // The request is in: the time the host and the plug-in take is not the
  // client's to be bounded for.
  ClearDeadline(connection);
  if (exchange->error_status != 0) {
    return QueueHostError(connection, *exchange, exchange->error_status,
                          &exchange->error_headers);
  }
  if (exchange->plugin == nullptr) {
    return ServeStatic(connection, *exchange);
  }
  return RunPlugin(connection, *exchange, version);
}

}  // namespace

tHttpServer::tHttpServer(tServerOptions options, std::vector<const tPluginModule*> plugins,
                         const tUploadDirectory& uploads)
    : options_(std::move(options)), plugins_(std::move(plugins)), uploads_(uploads) {}

tHttpServer::~tHttpServer() { Stop(); }

const tPluginModule* tHttpServer::Route(const std::string& path, std::string& name) const {
  const tPluginModule* best = nullptr;
  std::size_t best_length = 0;
  for (const tPluginModule* plugin : plugins_) {
    const std::string& prefix = plugin->Mount().path_prefix;
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/' && prefix.size() > best_length) {
      best = plugin;
      best_length = prefix.size();
    }
  }
  if (best != nullptr) {
    name = PercentDecode(std::string_view(path).substr(best_length + 1), false);
  }
  return best;
}

void tHttpServer::ConnectionStarted(tConnection* connection) {
  if (options_.request_timeout != 0) {
    connection->deadline.store(Deadline(options_.request_timeout), std::memory_order_relaxed);
  }
  connections_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(reaper_mutex_);
  try {
    open_.insert(connection);
  } catch (...) {
    // Untracked, the connection still has libmicrohttpd's idle timeout.
  }
}

void tHttpServer::ConnectionClosed(tConnection* connection) {
  connections_.fetch_sub(1, std::memory_order_relaxed);
  // libmicrohttpd reports the close before it closes the socket, so under
  // this lock the reaper never shuts a descriptor that another connection
  // has been given since.
  std::lock_guard<std::mutex> lock(reaper_mutex_);
  open_.erase(connection);
}

void tHttpServer::ReapSlowConnections() {
  std::unique_lock<std::mutex> lock(reaper_mutex_);
  while (!reaper_stop_) {
    reaper_wake_.wait_for(lock, std::chrono::milliseconds(250));
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tClock::now().time_since_epoch())
            .count();
    for (tConnection* connection : open_) {
      const std::int64_t deadline = connection->deadline.load(std::memory_order_relaxed);
      if (deadline != 0 && deadline < now && !connection->shut &&
          connection->fd != MHD_INVALID_SOCKET) {
        // Shutting down rather than closing leaves the descriptor to
        // libmicrohttpd, which sees the end of the stream, closes the
        // connection and completes its request as aborted.
        ::shutdown(connection->fd, SHUT_RDWR);
        connection->shut = true;
      }
    }
  }
}

bool tHttpServer::Start(std::string& error) {
  if (options_.gate == nullptr) {
    error = "no request gate";
    return false;
  }
  if (Tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    error = "this libmicrohttpd has no TLS support";
    return false;
  }
  sockaddr_storage storage{};
  socklen_t length;
  int family;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, options_.address.c_str(), &in->sin_addr) == 1) {
    family = AF_INET;
    in->sin_family = AF_INET;
    in->sin_port = htons(options_.port);
    length = sizeof *in;
  } else if (inet_pton(AF_INET6, options_.address.c_str(), &in6->sin6_addr) == 1) {
    family = AF_INET6;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options_.port);
    length = sizeof *in6;
  } else {
    error = "not a numeric address: " + options_.address;
    return false;
  }
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Restarting must not wait for old connections in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
            std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  unsigned threads = options_.threads;
  if (threads == 0) {
    threads = std::thread::hardware_concurrency();
    if (threads == 0) {
      threads = 1;
    }
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                   MHD_USE_ERROR_LOG;
  if (family == AF_INET6) {
    flags |= MHD_USE_IPv6;
  }
  if (Tls()) {
    flags |= MHD_USE_TLS;
  }
  // The connections beyond max_connections are still accepted so they can
  // be told 503; only past this hard bound does libmicrohttpd refuse them
  // unanswered. The pool of each thread gets its share of it.
  const unsigned hard_limit = options_.max_connections * 2 + 16 * threads;
  // The request line and the headers must fit into a connection's memory
  // pool for the host's own 414 and 431 to be the ones sent; libmicrohttpd
  // answers those itself beyond the pool.
  const std::size_t memory_limit = options_.max_url_bytes + options_.max_header_bytes + 32 * 1024;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnRequestLine), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.idle_timeout), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(hard_limit), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(memory_limit), nullptr},
  };
  if (Tls()) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.tls_certificate.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.tls_key.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnAccess, this, MHD_OPTION_ARRAY,
                             items.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = Tls() ? "libmicrohttpd did not start (is the TLS certificate and key a pair?)"
                  : "libmicrohttpd did not start";
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  reaper_stop_ = false;
  reaper_ = std::thread([this] { ReapSlowConnections(); });
  return true;
}

void tHttpServer::StopAccepting() {
  stopping_.store(true, std::memory_order_relaxed);
  if (daemon_ != nullptr && listen_fd_ >= 0) {
    const MHD_socket fd = MHD_quiesce_daemon(daemon_);
    if (fd != MHD_INVALID_SOCKET) {
      ::close(fd);
    }
    listen_fd_ = -1;
  }
}

bool tHttpServer::WaitIdle(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in_flight_.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void tHttpServer::Stop() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (reaper_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(reaper_mutex_);
      reaper_stop_ = true;
    }
    reaper_wake_.notify_all();
    reaper_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace zr::host
