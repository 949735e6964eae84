#include "platform/host/internal/Deadlines.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>

namespace zr::host {
namespace internal {

using tClock = std::chrono::steady_clock;

std::int64_t Deadline(unsigned seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (tClock::now() + std::chrono::seconds(seconds)).time_since_epoch())
      .count();
}

tHttpServer::tConnection* ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<tHttpServer::tConnection*>(info->socket_context) : nullptr;
}

void ClearDeadline(MHD_Connection* connection) {
  if (tHttpServer::tConnection* state = ConnectionOf(connection)) {
    state->deadline.store(0, std::memory_order_relaxed);
  }
}

}  // namespace internal

void tHttpServer::ConnectionStarted(tConnection* connection) {
  if (options_.request_timeout != 0) {
    connection->deadline.store(internal::Deadline(options_.request_timeout),
                               std::memory_order_relaxed);
  }
  connections_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(reaper_mutex_);
  try {
    open_.insert(connection);
  } catch (...) {
    // Untracked, the connection still has libmicrohttpd's idle timeout.
  }
}

void tHttpServer::ConnectionClosed(tConnection* connection) {
  connections_.fetch_sub(1, std::memory_order_relaxed);
  // libmicrohttpd reports the close before it closes the socket, so under
  // this lock the reaper never shuts a descriptor that another connection
  // has been given since.
  std::lock_guard<std::mutex> lock(reaper_mutex_);
  open_.erase(connection);
}

void tHttpServer::ReapSlowConnections() {
  std::unique_lock<std::mutex> lock(reaper_mutex_);
  while (!reaper_stop_) {
    reaper_wake_.wait_for(lock, std::chrono::milliseconds(250));
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 internal::tClock::now().time_since_epoch())
                                 .count();
    for (tConnection* connection : open_) {
      const std::int64_t deadline = connection->deadline.load(std::memory_order_relaxed);
      if (deadline != 0 && deadline < now && !connection->shut &&
          connection->fd != MHD_INVALID_SOCKET) {
        // Shutting down rather than closing leaves the descriptor to
        // libmicrohttpd, which sees the end of the stream, closes the
        // connection and completes its request as aborted.
        ::shutdown(connection->fd, SHUT_RDWR);
        connection->shut = true;
      }
    }
  }
}

}  // namespace zr::host
