#include "platform/host/internal/ResponseQueue.h"

#include <cstring>

#include "platform/host/TlsPolicy.h"
#include "platform/host/internal/Deadlines.h"

namespace zr::host::internal {
namespace {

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
    case MHD_HTTP_MISDIRECTED_REQUEST:
      return "421 Misdirected Request\n";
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

}  // namespace

void AddTransportSecurity(MHD_Response* response) {
  // A plug-in that set its own keeps it: a browser heeds only the first.
  if (MHD_get_response_header(response, MHD_HTTP_HEADER_STRICT_TRANSPORT_SECURITY) == nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_STRICT_TRANSPORT_SECURITY, kStrictTransportSecurity);
  }
}

MHD_Result QueueResponse(MHD_Connection* connection, tExchange& exchange, unsigned status,
                         MHD_Response* response, std::size_t bytes, bool close) {
  // Nothing reads the uploads once the answer is decided; removing them here
  // rather than at completion means a client that has its answer never finds
  // its files still on disk.
  exchange.request.uploads.clear();
  if (close || exchange.close_after || exchange.server.Stopping()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  if (exchange.server.Tls()) {
    AddTransportSecurity(response);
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

MHD_Result QueueHostError(MHD_Connection* connection, tExchange& exchange, unsigned status,
                          const tFieldList* headers, bool close) {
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

}  // namespace zr::host::internal
