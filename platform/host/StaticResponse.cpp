/*
 * Answers a request for a static file by opening it below the configured web root, wrapping the
 * descriptor in a libmicrohttpd response and queueing that with its headers. A path that is not
 * served goes to the host's error answer instead. The web root is used without a check, so it must
 * be set before this is called.
 */
#include "platform/host/internal/StaticResponse.h"

#include <unistd.h>

#include <utility>

#include "platform/host/internal/ResponseQueue.h"

namespace zr::host::internal {

// Static files carry the headers that keep a browser from running anything
// the page did not ship itself, or sending it elsewhere.
MHD_Result ServeStatic(MHD_Connection* connection, tExchange& exchange) {
  tStaticFiles::tFile file;
  const unsigned status =
      exchange.server.Options().web_root->Open(PathOf(exchange.raw_uri), file);
  if (status != 0) {
    return QueueHostError(connection, exchange, status);
  }
  // On success the response owns the descriptor and closes it when destroyed, so only the failure
  // branch closes it here.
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
  // A HEAD answer carries no body, so 0 is passed on as its size; the response object keeps the
  // file's full size.
  const bool head = exchange.method == MHD_HTTP_METHOD_HEAD;
  return QueueResponse(connection, exchange, MHD_HTTP_OK, response,
                       head ? 0 : static_cast<std::size_t>(file.size), false);
}

}  // namespace zr::host::internal
