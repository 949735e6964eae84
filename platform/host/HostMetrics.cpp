/*
 * Counts finished requests in relaxed atomics and turns the counts into the text a Prometheus
 * scrape reads. The constructor allocates all shards up front, each holding one row of counters
 * per target. RecordRequest takes the calling thread's shard, picks the target's row and
 * increments there; Exposition first adds the shards into plain totals and then formats from
 * those. Both sides rely on one slot order, the mounts first, then the web root, /metrics and
 * none, so a new kind of target has to be added to both and to the count in the constructor.
 */
#include "platform/host/HostMetrics.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "platform/metrics/PrometheusText.h"

namespace zr::host {
namespace {

// Upper bounds in seconds: a listing from memory takes tens of
// microseconds, an upload with a key derivation a few hundred milliseconds,
// and a request that waits for the store's lock up to its 30 s timeout.
constexpr std::array<double, 14> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  1,      5,     30};
constexpr std::size_t kBuckets = kBounds.size() + 1;  // the last one has no bound
constexpr std::size_t kClasses = 5;                   // 1xx to 5xx
// The position in this array is also the index into each shard's refusals, and Exposition writes
// the status label from the same position.
constexpr std::array<unsigned, 4> kRefusals = {413, 414, 431, 503};
// More than a host has threads; a thread beyond shares a shard, which stays
// correct and costs only some contention.
constexpr std::size_t kShards = 32;

// One target's counters in one shard, on cache lines of their own: the
// threads' shards are separate allocations that may otherwise abut.
struct alignas(64) tTargetCounters {
  std::atomic<std::uint64_t> classes[kClasses];
  // Each answered request is counted in exactly one bucket; the running sums Prometheus expects
  // are formed only in Exposition.
  std::atomic<std::uint64_t> buckets[kBuckets];
  std::atomic<std::uint64_t> nanoseconds;
  // A request counted here enters neither the classes nor the buckets nor the time.
  std::atomic<std::uint64_t> unanswered;
};

// Index of the first bound not below the elapsed time. The bounds are inclusive, as the "le" label
// demands: 0.0025 s lands in bucket 4, 0.003 s passes five bounds and lands in bucket 5. A request
// of 40 s passes all 14 bounds and gets index 14, the bucket without a bound.
std::size_t BucketOf(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) {
    ++bucket;
  }
  return bucket;
}

// %g drops trailing zeros, so the labels read "0.00025" and "30", where std::to_string would give
// six decimals.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Resident and virtual size from the kernel, in bytes; zeros when unreadable.
void ProcessMemory(std::uint64_t& resident, std::uint64_t& virtual_size) {
  resident = virtual_size = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return;
  }
  unsigned long long pages = 0, resident_pages = 0;
  // The first two fields are the total and the resident size, counted in pages, so both are
  // multiplied by the page size: 1000 pages of 4096 bytes are 4096000 bytes. With fewer than two
  // numbers read, both results stay zero.
  if (std::fscanf(statm, "%llu %llu", &pages, &resident_pages) == 2) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    resident = resident_pages * page;
    virtual_size = pages * page;
  }
  std::fclose(statm);
}

}  // namespace

struct alignas(64) tHostMetrics::tShard {
  // The trailing () value-initialises the rows, so the counters start at zero.
  explicit tShard(std::size_t targets) : targets(new tTargetCounters[targets]()) {}
  std::unique_ptr<tTargetCounters[]> targets;
  std::atomic<std::uint64_t> refusals[kRefusals.size()] = {};
};

// The three slots beyond the mounts are the web root, /metrics and none. `targets_` is computed
// from the member `mounts_`, as the parameter has been moved from by then; this needs `mounts_`
// declared before it. Two clocks are read: the steady one for the uptime, the wall clock for the
// start time since the epoch.
tHostMetrics::tHostMetrics(std::vector<std::string> mounts)
    : mounts_(std::move(mounts)),
      targets_(mounts_.size() + 3),
      started_(std::chrono::steady_clock::now()),
      started_wall_(std::chrono::system_clock::now()) {
  // With every shard made here and the vector left alone afterwards, threads can index it without
  // a lock and recording need not allocate.
  shards_.reserve(kShards);
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_.push_back(std::make_unique<tShard>(targets_));
  }
}

// Defined here because tShard is incomplete in the header, and destroying the unique_ptrs needs
// the full type.
tHostMetrics::~tHostMetrics() = default;

// Hands out shards in turn: the first thread gets 0, the 33rd draws 32 % 32 and shares shard 0
// with it. A thread that alternates between two hosts draws a new index at each change, which
// keeps the totals right because Exposition adds up all shards.
tHostMetrics::tShard& tHostMetrics::ThisThreadsShard() noexcept {
  // Chosen once per thread and host: a thread serves one daemon.
  thread_local const tHostMetrics* owner = nullptr;
  thread_local std::size_t index = 0;
  if (owner != this) {
    owner = this;
    index = next_shard_.fetch_add(1, std::memory_order_relaxed) % kShards;
  }
  return *shards_[index];
}

void tHostMetrics::RecordRequest(tTarget target, unsigned status,
                                 std::chrono::steady_clock::duration elapsed) noexcept {
  // Starts at the slot for none, so a plug-in index out of range is counted there instead of
  // writing past the row. With two mounts the slots are 0 and 1, 2 for the web root, 3 for
  // /metrics and 4 for none.
  std::size_t slot = mounts_.size() + 2;
  switch (target.kind) {
    case tTarget::tKind::kPlugin: slot = target.plugin < mounts_.size() ? target.plugin : slot; break;
    case tTarget::tKind::kWebRoot: slot = mounts_.size(); break;
    case tTarget::tKind::kMetrics: slot = mounts_.size() + 1; break;
    case tTarget::tKind::kNone: break;
  }
  tShard& shard = ThisThreadsShard();
  tTargetCounters& counters = shard.targets[slot];
  // This check also keeps the class index within 0 to 4: 100 / 100 - 1 is 0 and 599 / 100 - 1 is
  // 4.
  if (status < 100 || status > 599) {
    counters.unanswered.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters.classes[status / 100 - 1].fetch_add(1, std::memory_order_relaxed);
  counters.buckets[BucketOf(elapsed)].fetch_add(1, std::memory_order_relaxed);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration adds nothing; cast to unsigned it would wrap to a huge sum.
  counters.nanoseconds.fetch_add(nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0,
                                 std::memory_order_relaxed);
  // Refusals are counted in addition to the class, so a 413 appears under 4xx and here, without
  // its mount.
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    if (status == kRefusals[i]) {
      shard.refusals[i].fetch_add(1, std::memory_order_relaxed);
    }
  }
}

std::string tHostMetrics::Exposition(int in_flight, unsigned open_connections) const {
  struct tTotals {
    std::uint64_t classes[kClasses] = {};
    std::uint64_t buckets[kBuckets] = {};
    std::uint64_t nanoseconds = 0;
    std::uint64_t unanswered = 0;
  };
  std::vector<tTotals> totals(targets_);
  std::uint64_t refusals[kRefusals.size()] = {};
  for (const std::unique_ptr<tShard>& shard : shards_) {
    for (std::size_t t = 0; t < targets_; ++t) {
      const tTargetCounters& counters = shard->targets[t];
      for (std::size_t c = 0; c < kClasses; ++c) {
        totals[t].classes[c] += counters.classes[c].load(std::memory_order_relaxed);
      }
      for (std::size_t b = 0; b < kBuckets; ++b) {
        totals[t].buckets[b] += counters.buckets[b].load(std::memory_order_relaxed);
      }
      totals[t].nanoseconds += counters.nanoseconds.load(std::memory_order_relaxed);
      totals[t].unanswered += counters.unanswered.load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < kRefusals.size(); ++i) {
      refusals[i] += shard->refusals[i].load(std::memory_order_relaxed);
    }
  }
  // The inverse of the slot choice in RecordRequest. Without mounts, slot 0 is already the web
  // root.
  const auto label = [this](std::size_t t) -> std::string {
    if (t < mounts_.size()) {
      return mounts_[t];
    }
    return t == mounts_.size() ? "/" : t == mounts_.size() + 1 ? "/metrics" : "none";
  };

  metrics::tExposition out;
  out.Family("wshost_requests_total", "counter",
             "Requests answered, by mount (none: refused before routing or no route) and status class.");
  static const char* const kClassNames[kClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  for (std::size_t t = 0; t < targets_; ++t) {
    const std::string mount = label(t);
    for (std::size_t c = 0; c < kClasses; ++c) {
      // Zero counts are written too, so each series exists from the first scrape on.
      out.Sample("wshost_requests_total", {{"mount", mount}, {"class", kClassNames[c]}}, totals[t].classes[c]);
    }
  }
  out.Family("wshost_requests_unanswered_total", "counter",
             "Requests that ended without an answer (the client went away), by mount.");
  for (std::size_t t = 0; t < targets_; ++t) {
    out.Sample("wshost_requests_unanswered_total", {{"mount", label(t)}}, totals[t].unanswered);
  }
  out.Family("wshost_request_duration_seconds", "histogram",
             "Time from the request line to the end of the answer, by mount.");
  for (std::size_t t = 0; t < targets_; ++t) {
    const std::string mount = label(t);
    // Prometheus buckets are cumulative: raw counts 2, 3, 0 come out as 2, 5, 5. The +Inf bucket
    // thus holds the total, and the _count sample reuses it, so the two agree within a scrape.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      cumulative += totals[t].buckets[b];
      const std::string bound = b < kBounds.size() ? Number(kBounds[b]) : "+Inf";
      out.Sample("wshost_request_duration_seconds_bucket", {{"mount", mount}, {"le", bound}}, cumulative);
    }
    out.Sample("wshost_request_duration_seconds_sum", {{"mount", mount}},
               static_cast<double>(totals[t].nanoseconds) / 1e9);
    out.Sample("wshost_request_duration_seconds_count", {{"mount", mount}}, cumulative);
  }
  out.Family("wshost_requests_in_flight", "gauge", "Requests received and not yet finished.");
  out.Sample("wshost_requests_in_flight", {}, static_cast<std::int64_t>(in_flight));
  out.Family("wshost_connections_open", "gauge", "Open client connections.");
  out.Sample("wshost_connections_open", {}, static_cast<std::uint64_t>(open_connections));
  out.Family("wshost_connections_refused_total", "counter",
             "Connections closed unserved because too many were open: answered 503, or past about "
             "twice the limit not answered at all.");
  out.Sample("wshost_connections_refused_total", {}, refused_connections_.load(std::memory_order_relaxed));
  out.Family("wshost_refusals_total", "counter",
             "Requests refused for their size or the host's load: 413, 414, 431 and 503.");
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    out.Sample("wshost_refusals_total", {{"status", std::to_string(kRefusals[i])}}, refusals[i]);
  }
  out.Family("wshost_login_failures_total", "counter", "Requests with wrong or unknown credentials.");
  out.Sample("wshost_login_failures_total", {}, login_failures_.load(std::memory_order_relaxed));
  out.Family("wshost_lockouts_total", "counter",
             "Lockouts imposed on a client address and user name after repeated failures.");
  out.Sample("wshost_lockouts_total", {}, lockouts_.load(std::memory_order_relaxed));
  out.Family("wshost_uptime_seconds", "gauge", "Seconds since the host started.");
  // Taken from the steady clock, so setting the system time does not make the uptime jump.
  out.Sample("wshost_uptime_seconds", {},
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  out.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.");
  out.Sample("process_start_time_seconds", {},
             std::chrono::duration<double>(started_wall_.time_since_epoch()).count());
  std::uint64_t resident = 0, virtual_size = 0;
  // Read anew at each scrape; if the kernel's file can't be read, both gauges are written as 0.
  ProcessMemory(resident, virtual_size);
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", {}, resident);
  out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.Sample("process_virtual_memory_bytes", {}, virtual_size);
  return out.Text();
}

}  // namespace zr::host
