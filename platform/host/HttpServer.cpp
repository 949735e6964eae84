#include "platform/host/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/host/Diagnostics.h"
#include "platform/host/TlsPolicy.h"
#include "platform/host/auth/HeaderSyntax.h"
#include "platform/host/internal/RequestCallbacks.h"
#include "platform/host/internal/ZeroBytes.h"

namespace zr::host {

using internal::OnAccess;
using internal::OnCompleted;
using internal::OnConnection;
using internal::OnRequestLine;

namespace {

std::vector<std::string> MountPrefixes(const std::vector<const tPluginModule*>& plugins) {
  std::vector<std::string> prefixes;
  for (const tPluginModule* plugin : plugins) {
    prefixes.push_back(plugin->Mount().path_prefix);
  }
  return prefixes;
}

// libmicrohttpd refuses connections past its own limit with no callback but
// this message; it is counted before it is reported.
void LogLibraryMessage(void* cls, const char* format, va_list arguments) {
  if (format != nullptr && std::strstr(format, "reached connection limit") != nullptr) {
    static_cast<tHttpServer*>(cls)->Metrics().RecordRefusedConnection();
  }
  ReportLibraryMessage(nullptr, format, arguments);
}

}  // namespace

tHttpServer::tHttpServer(tServerOptions options, std::vector<const tPluginModule*> plugins,
                         const tUploadDirectory& uploads)
    : options_(std::move(options)),
      plugins_(std::move(plugins)),
      uploads_(uploads),
      metrics_(MountPrefixes(plugins_)) {}

std::size_t tHttpServer::PluginIndex(const tPluginModule* plugin) const noexcept {
  std::size_t index = 0;
  while (index < plugins_.size() && plugins_[index] != plugin) {
    ++index;
  }
  return index;
}

tHttpServer::~tHttpServer() { Stop(); }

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
  // The one name taken for an address: it is loopback by definition, and
  // resolving it would depend on the resolver's configuration. From here on
  // the address is the one bound.
  if (auth::EqualsIgnoringAsciiCase(options_.address, "localhost")) {
    options_.address = "127.0.0.1";
  }
  const std::string& numeric = options_.address;
  if (inet_pton(AF_INET, numeric.c_str(), &in->sin_addr) == 1) {
    family = AF_INET;
    in->sin_family = AF_INET;
    in->sin_port = htons(options_.port);
    length = sizeof *in;
  } else if (inet_pton(AF_INET6, numeric.c_str(), &in6->sin6_addr) == 1) {
    family = AF_INET6;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options_.port);
    length = sizeof *in6;
  } else {
    error = "not a numeric address nor localhost: " + options_.address;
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
  host_rule_ = std::make_unique<auth::tHostRule>(options_.address, options_.host_names, port_);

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
  // answers those itself beyond the pool. Beyond the limits the pool holds
  // libmicrohttpd's record of each header line (some 60 bytes, so a request
  // at both limits has room for about 130 lines, one with 2 KiB of headers
  // for about 400) and the answer's head. libmicrohttpd clears the whole
  // pool after every request, so all of it stays resident for each open
  // connection: 28 KiB by default.
  constexpr std::size_t kPoolBeyondLimits = 8 * 1024;
  const std::size_t memory_limit = options_.max_url_bytes + options_.max_header_bytes + kPoolBeyondLimits;
  // The logger first: libmicrohttpd reports on later options through it.
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogLibraryMessage), this},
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
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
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
  if (!internal::HeadLayoutIsKnown()) {
    ReportDiagnostic(std::string("libmicrohttpd ") + MHD_get_version() +
                               ": zero bytes in request heads are not looked for; the host "
                               "knows how version 0.9.75 keeps a head");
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
