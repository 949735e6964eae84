#include "platform/host/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace zr::host {

// sd_notify's result is not acted on: a manager that cannot be told is not a
// reason to stop serving, and it times the start out by itself.
void NotifyReady(const std::string& status) {
  const std::string message = "READY=1\nSTATUS=" + status;
  (void)::sd_notify(0, message.c_str());
}

void NotifyStopping() { (void)::sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace zr::host
