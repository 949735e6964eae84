#pragma once

#include <string>

namespace zr::host {

// Tells the service manager that started the host (systemd with
// Type=notify) how far it got, so `systemctl start` returns once the host
// listens. Without a manager (NOTIFY_SOCKET unset) these do nothing.
void NotifyReady(const std::string& status);
void NotifyStopping();

}  // namespace zr::host
