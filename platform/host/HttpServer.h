#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/PluginModule.h"
#include "platform/host/UploadDirectory.h"

struct MHD_Daemon;

namespace zr::host {

struct tServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: the kernel picks a free one
  unsigned threads = 0;       // 0: one per online processor
  std::uint64_t max_body = 8u * 1024u * 1024u;
  unsigned connection_timeout = 60;  // seconds of idleness before a connection is closed
  bool access_log = true;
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

  // Graceful stop, in three steps: stop accepting (later answers on open
  // connections close them), wait for the requests in flight, then stop.
  void StopAccepting();
  // True when no request was in flight before the timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  void Stop();

  // Internals for the libmicrohttpd callbacks.
  struct tExchange;
  const tServerOptions& Options() const noexcept { return options_; }
  const tPluginModule* Route(const std::string& path, std::string& name) const;
  const tUploadDirectory& Uploads() const noexcept { return uploads_; }
  bool Stopping() const noexcept { return stopping_.load(std::memory_order_relaxed); }
  std::atomic<int>& InFlight() noexcept { return in_flight_; }

 private:
  tServerOptions options_;
  std::vector<const tPluginModule*> plugins_;
  const tUploadDirectory& uploads_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> in_flight_{0};
};

}  // namespace zr::host
