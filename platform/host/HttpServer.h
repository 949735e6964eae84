#pragma once

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/host/HostMetrics.h"
#include "platform/host/PluginModule.h"
#include "platform/host/StaticFiles.h"
#include "platform/host/UploadDirectory.h"
#include "platform/host/auth/HostRule.h"
#include "platform/host/auth/RequestGate.h"

struct MHD_Daemon;

namespace zr::host {

// What a multipart body holds besides its files: the form fields and the
// framing of every part. The body limit exceeds the upload limit by this
// unless both are set.
inline constexpr std::uint64_t kFormRoom = 64u * 1024u;

// Every bound has an option in main.cpp; the defaults are documented in the
// README and sized for certificate traffic, which is small.
struct tServerOptions {
  std::string address = "127.0.0.1";  // numeric, or "localhost", bound as 127.0.0.1
  // Names the Host header may give besides loopback addresses, localhost
  // and `address`: those this host is reached under from elsewhere.
  std::vector<std::string> host_names;
  std::uint16_t port = 8080;  // 0: the kernel picks a free one
  unsigned threads = 0;       // 0: one per online processor
  std::uint64_t max_body = 8u * 1024u * 1024u + kFormRoom;  // larger: 413
  std::uint64_t max_upload_bytes = 8u * 1024u * 1024u;  // all file parts together; larger: 413
  unsigned max_upload_files = 8;                        // more: 413
  std::size_t max_header_bytes = 16u * 1024u;           // names and values together; more: 431
  std::size_t max_url_bytes = 4096;                     // request target; longer: 414
  unsigned max_connections = 256;                       // more at once: 503
  unsigned idle_timeout = 30;     // seconds without traffic before a connection is closed
  unsigned request_timeout = 30;  // seconds to receive one whole request, or be closed
  bool access_log = true;
  // Both set: HTTPS only. PEM texts, kept for the daemon's lifetime.
  std::string tls_certificate;
  std::string tls_key;
  // Serves files at '/' when loaded; plug-in mounts take precedence.
  const tStaticFiles* web_root = nullptr;
  // Asked before anything else about every request; required.
  auth::tRequestGate* gate = nullptr;
};

// The HTTP side: a libmicrohttpd thread pool that routes each request to the
// plug-in mounted at its path prefix and runs the plug-in on the thread that
// received the request.
class tHttpServer {
 public:
  tHttpServer(tServerOptions options, std::vector<const tPluginModule*> plugins,
              const tUploadDirectory& uploads);
  ~tHttpServer();
  tHttpServer(const tHttpServer&) = delete;
  tHttpServer& operator=(const tHttpServer&) = delete;

  bool Start(std::string& error);
  std::uint16_t Port() const noexcept { return port_; }
  bool Tls() const noexcept { return !options_.tls_certificate.empty(); }

  // Graceful stop, in three steps: stop accepting (later answers on open
  // connections close them), wait for the requests in flight, then stop.
  void StopAccepting();
  // True when no request was in flight before the timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  void Stop();

  // Internals for the libmicrohttpd callbacks.
  struct tExchange;
  struct tConnection;
  const tServerOptions& Options() const noexcept { return options_; }
  const tPluginModule* Route(const std::string& path, std::string& name) const;
  const tUploadDirectory& Uploads() const noexcept { return uploads_; }
  const auth::tHostRule& HostRule() const noexcept { return *host_rule_; }
  bool Stopping() const noexcept { return stopping_.load(std::memory_order_relaxed); }
  std::atomic<int>& InFlight() noexcept { return in_flight_; }
  void ConnectionStarted(tConnection* connection);
  void ConnectionClosed(tConnection* connection);
  unsigned Connections() const noexcept { return connections_.load(std::memory_order_relaxed); }
  tHostMetrics& Metrics() noexcept { return metrics_; }
  // The index of `plugin` among the mounts, as the metrics count them.
  std::size_t PluginIndex(const tPluginModule* plugin) const noexcept;

 private:
  void ReapSlowConnections();

  tServerOptions options_;
  std::vector<const tPluginModule*> plugins_;
  const tUploadDirectory& uploads_;
  tHostMetrics metrics_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<auth::tHostRule> host_rule_;  // set once the port is bound
  std::atomic<bool> stopping_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<unsigned> connections_{0};

  // Open connections, for the reaper that closes those that take too long to
  // send a request. Guarded by reaper_mutex_.
  std::mutex reaper_mutex_;
  std::condition_variable reaper_wake_;
  std::unordered_set<tConnection*> open_;
  bool reaper_stop_ = false;
  std::thread reaper_;
};

}  // namespace zr::host
