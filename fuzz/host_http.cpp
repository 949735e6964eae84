// The host's HTTP handling on arbitrary bytes from a client: the real server
// (libmicrohttpd, routing, header and form collection, multipart spooling,
// the gate with authentication off) in this process, with the test probe
// plug-in, which calls every host function, mounted at /probe. (The
// certificate plug-in has a target of its own; loading it here would also load
// the store's shared library, which a clang sanitizer build cannot link.) Each input is sent on a fresh loopback
// connection whose sending side is then closed; the first answer is read and
// the connection reset, so pipelined requests behind it meet an abort.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/host/HttpServer.h"
#include "platform/host/PluginModule.h"
#include "platform/host/UploadDirectory.h"
#include "platform/host/auth/RequestGate.h"

namespace {

struct tService {
  std::string root;
  zr::host::tUploadDirectory uploads;
  zr::host::auth::tRequestGate gate;
  std::vector<std::unique_ptr<zr::host::tPluginModule>> plugins;
  std::unique_ptr<zr::host::tHttpServer> server;
};

tService* g_service = nullptr;

// At exit, so the replay in the test builds leaves no directory behind.
void Stop() {
  tService* service = g_service;
  g_service = nullptr;
  service->server.reset();
  for (auto& plugin : service->plugins) {
    plugin->Finalize();
    plugin->Unload();
  }
  const std::string root = service->root;
  delete service;
  ::rmdir(root.c_str());
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "host_http: %s\n", what.c_str());
  std::abort();
}

void Start() {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  char dir[] = "/tmp/certmgt-fuzz-host-XXXXXX";
  if (::mkdtemp(dir) == nullptr) Fail("no temporary directory");
  const std::string root = dir;

  auto* service = new tService();
  service->root = root;
  std::string error;
  if (!service->uploads.Create(root, error)) Fail(error);
  zr::host::auth::tGateConfig config;
  config.authentication = false;
  if (!service->gate.Load(config, error)) Fail(error);
  auto probe = std::make_unique<zr::host::tPluginModule>(
      zr::host::tMount{"/probe", CERTMGT_FUZZ_PROBE, "probe"});
  if (!probe->Load(error) || !probe->Initialize(error)) Fail(error);
  const std::vector<const zr::host::tPluginModule*> routes{probe.get()};
  service->plugins.push_back(std::move(probe));
  zr::host::tServerOptions options;
  options.port = 0;
  options.threads = 2;
  options.access_log = false;
  options.idle_timeout = 2;
  options.request_timeout = 2;
  options.max_body = 64 * 1024;
  options.max_upload_bytes = 64 * 1024;
  options.gate = &service->gate;
  service->server = std::make_unique<zr::host::tHttpServer>(options, routes, service->uploads);
  if (!service->server->Start(error)) Fail(error);
  g_service = service;
  std::atexit(Stop);
}

// True once `answer` holds a final (not 1xx) answer's head and the body its
// Content-Length announces.
bool AnswerComplete(const std::string& answer) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = answer.find("\r\n\r\n", start);
    if (end == std::string::npos) return false;
    std::string head = answer.substr(start, end - start);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.compare(0, 10, "http/1.1 1") == 0 || head.compare(0, 10, "http/1.0 1") == 0) {
      start = end + 4;
      continue;
    }
    const std::size_t length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) return false;
    const unsigned long long body = std::strtoull(head.c_str() + length + 17, nullptr, 10);
    return answer.size() - (end + 4) >= body;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_service == nullptr) {
    Start();
  }
  if (size > 64 * 1024) {
    return 0;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Closed with a reset: a million connections must not sit in TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_service->server->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);

  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  while (!AnswerComplete(answer)) {
    // The server keeps a half-closed connection open until its timeouts
    // (seconds) when the request is incomplete or kept alive, so silence
    // ends the wait instead: answers come within milliseconds.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, answer.empty() ? 100 : 20) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Whatever comes back is HTTP, never a stray byte of a plug-in's output.
  FUZZ_CHECK(answer.empty() || answer.compare(0, 7, "HTTP/1.") == 0);
  return 0;
}
