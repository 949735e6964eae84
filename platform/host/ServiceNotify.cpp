#include "platform/host/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zr::host {
namespace {

// The manager's notification protocol: each message is one datagram to the
// AF_UNIX socket NOTIFY_SOCKET names, a path or, after '@', a name in the
// abstract namespace. Spoken here rather than through libsystemd, which
// with the libraries it brings held about 1 MiB of the host's resident
// memory for these two messages.
//
// The result is not acted on: a manager that cannot be told is not a
// reason to stop serving, and it times the start out by itself.
void Notify(const std::string& message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length < 2 || length > sizeof address.sun_path) {
    return;
  }
  std::memcpy(address.sun_path, name, length);
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  // An abstract name is exactly its bytes, so the length is given, not a
  // terminating zero.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 size);
  ::close(fd);
}

}  // namespace

void NotifyReady(const std::string& status) { Notify("READY=1\nSTATUS=" + status); }

void NotifyStopping() { Notify("STOPPING=1\nSTATUS=stopping"); }

}  // namespace zr::host
