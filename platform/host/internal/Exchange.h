#pragma once

// The per-request and per-connection state the libmicrohttpd callbacks
// share. Internal to the host: nothing outside platform/host/ includes it.

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/HostRequest.h"
#include "platform/host/HttpServer.h"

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
      : server(owner),
        raw_uri(uri != nullptr ? uri : ""),
        target_address(reinterpret_cast<std::uintptr_t>(uri)),
        start(std::chrono::steady_clock::now()) {}
  ~tExchange() {
    if (post != nullptr) {
      MHD_destroy_post_processor(post);
    }
  }

  tHttpServer& server;
  std::string raw_uri;
  // Where libmicrohttpd keeps the target in the request line, which tells
  // how long the target really was (see ZeroBytes.h); never dereferenced.
  std::uintptr_t target_address;
  std::chrono::steady_clock::time_point start;
  std::string method;
  bool started = false;
  bool answered = false;
  unsigned status = 0;
  std::size_t bytes = 0;

  // Routing, decided on the first call.
  tHostMetrics::tTarget target;  // where the metrics count it
  const tPluginModule* plugin = nullptr;
  std::wstring handler_name;
  unsigned error_status = 0;  // non-zero: answer with this instead of the plug-in
  bool close_after = false;   // the connection closes after the answer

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

namespace internal {

using tExchange = tHttpServer::tExchange;

inline std::string_view PathOf(std::string_view uri) {
  // An absolute-form target (scheme://authority/path) routes by its path.
  const std::size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos && uri.find('/') > scheme) {
    const std::size_t path = uri.find('/', scheme + 3);
    uri = path == std::string_view::npos ? std::string_view("/") : uri.substr(path);
  }
  return uri.substr(0, uri.find('?'));
}

inline std::string_view QueryOf(std::string_view uri) {
  const std::size_t question = uri.find('?');
  return question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
}

inline const char* HeaderValue(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

}  // namespace internal
}  // namespace zr::host
