// certmgtRun in process against the real store (libzrcertstor.so.1) and the
// fake host, which appends the answer to memory: the listing as the service
// serves it apart from HTTP. "unchanged" lists a store nobody writes, where
// each connection hands out the listing it read last; "changed" has another
// connection commit a change before every listing, so the rows are read
// again each time. Compare medians of one run (--benchmark_repetitions=5);
// the host links its allocator, so run this with the same one preloaded to
// see the host's figure (README, Performance).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "bench/certstore/BenchStore.h"
#include "service/EntryPoints.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"

namespace {

fakehost::Host& host() { return fakehost::Host::Instance(); }

class tServiceScope {
 public:
  tServiceScope() {
    host().Reset();
    host().record_calls = false;
    certmgtInit();
  }
  ~tServiceScope() {
    certmgtFinalize();
    host().Reset();
  }
  tServiceScope(const tServiceScope&) = delete;
  tServiceScope& operator=(const tServiceScope&) = delete;
};

void Listing(benchmark::State& state, bool changed) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  if (!certstore_bench::FillStore(count)) {
    state.SkipWithError("filling the store failed");
    return;
  }
  sqlite3* other = nullptr;
  if (changed && sqlite3_open(certstore_bench::Scratch().Database().c_str(), &other) != SQLITE_OK) {
    state.SkipWithError("no second connection");
    sqlite3_close(other);
    return;
  }
  tServiceScope scope;
  fakehost::Context context(L"certificateGetInfo");
  std::size_t answer = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      sqlite3_exec(other, "UPDATE certificate SET version = version WHERE seq = 1", nullptr, nullptr, nullptr);
      state.ResumeTiming();
    }
    host().output.clear();
    certmgtRun(&context, fakehost::kRequestId);
    answer = host().output.size();
  }
  sqlite3_close(other);
  if (answer < count * 500) {
    state.SkipWithError("the answer lacks certificates");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer));
  state.counters["per_certificate"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(Listing, unchanged, false)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Listing, changed, true)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
