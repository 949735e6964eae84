#include "platform/host/ServiceNotify.h"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "platform/host/Diagnostics.h"

namespace zr::host {
namespace {

using tNotify = decltype(&::sd_notify);

// libsystemd is loaded only when a service manager waits to be told, on the
// first message: with the libraries it brings it holds about 1 MiB of
// resident memory, for nothing in a host that runs outside one.
tNotify NotifyFunction() {
  static const tNotify function = []() -> tNotify {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) {
      return nullptr;
    }
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    void* symbol = library == nullptr ? nullptr : ::dlsym(library, "sd_notify");
    if (symbol == nullptr) {
      const char* reason = ::dlerror();
      ReportDiagnostic(std::string("cannot tell the service manager: ") +
                       (reason != nullptr ? reason : "libsystemd.so.0 has no sd_notify"));
      return nullptr;
    }
    return reinterpret_cast<tNotify>(symbol);
  }();
  return function;
}

// The result is not acted on: a manager that cannot be told is not a
// reason to stop serving, and it times the start out by itself.
void Notify(const std::string& message) {
  if (const tNotify notify = NotifyFunction(); notify != nullptr) {
    (void)notify(0, message.c_str());
  }
}

}  // namespace

void NotifyReady(const std::string& status) { Notify("READY=1\nSTATUS=" + status); }

void NotifyStopping() { Notify("STOPPING=1\nSTATUS=stopping"); }

}  // namespace zr::host
