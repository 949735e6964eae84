#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zr::host {

// What the host counts for /metrics. Requests are counted by the thread that
// finishes them into a shard of its own, so the threads never share a cache
// line on the request path; a scrape adds the shards up, and may see a
// request in one counter and not yet in another. Thread-safe.
class tHostMetrics {
 public:
  // Where a request went: one of the mounts, the web root, /metrics, or
  // nowhere (refused before routing, or no route).
  struct tTarget {
    enum class tKind : std::uint8_t { kPlugin, kWebRoot, kMetrics, kNone };
    tKind kind = tKind::kNone;
    std::size_t plugin = 0;  // index among the mounts, for kPlugin
  };

  // `mounts`: the plug-ins' path prefixes, in the order of their indexes.
  explicit tHostMetrics(std::vector<std::string> mounts);
  ~tHostMetrics();
  tHostMetrics(const tHostMetrics&) = delete;
  tHostMetrics& operator=(const tHostMetrics&) = delete;

  // A request that ended with `status` (0: no answer was sent) after
  // `elapsed`. Never allocates or locks.
  void RecordRequest(tTarget target, unsigned status, std::chrono::steady_clock::duration elapsed) noexcept;
  void RecordLoginFailure() noexcept { login_failures_.fetch_add(1, std::memory_order_relaxed); }
  void RecordLockout() noexcept { lockouts_.fetch_add(1, std::memory_order_relaxed); }
  // A connection closed without an answer because too many were open.
  void RecordRefusedConnection() noexcept { refused_connections_.fetch_add(1, std::memory_order_relaxed); }

  // The Prometheus text of every counter, with the gauges given.
  std::string Exposition(int in_flight, unsigned open_connections) const;

 private:
  struct tShard;
  tShard& ThisThreadsShard() noexcept;

  const std::vector<std::string> mounts_;
  const std::size_t targets_;
  std::vector<std::unique_ptr<tShard>> shards_;
  std::atomic<std::size_t> next_shard_{0};
  std::atomic<std::uint64_t> login_failures_{0};
  std::atomic<std::uint64_t> lockouts_{0};
  std::atomic<std::uint64_t> refused_connections_{0};
  const std::chrono::steady_clock::time_point started_;
  const std::chrono::system_clock::time_point started_wall_;
};

}  // namespace zr::host
