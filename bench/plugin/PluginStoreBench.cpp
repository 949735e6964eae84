// certmgtRun in process against the real store (libzrcertstor.so.1): the
// listing as the service serves it apart from HTTP. plugin_store_bench runs
// it on the fake host of the tests, which appends the answer to memory;
// plugin_host_bench on the host's own exported functions and request object,
// linked with the host's allocator, which makes its figure the host's.
// "unchanged" lists a store nobody writes, where each connection hands out
// the listing it read last; "changed" has another connection commit a change
// before every listing, so the rows are read again each time. Compare medians
// of one run (--benchmark_repetitions=5).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "bench/certstore/BenchStore.h"
#include "bench/plugin/BenchHost.h"
#include "service/EntryPoints.h"

namespace {

class tServiceScope {
 public:
  tServiceScope() { certmgtInit(); }
  ~tServiceScope() { certmgtFinalize(); }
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
  plugin_bench::tBenchHost host(L"certificateGetInfo");
  tServiceScope scope;
  std::size_t answer = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      sqlite3_exec(other, "UPDATE certificate SET version = version WHERE seq = 1", nullptr, nullptr, nullptr);
      state.ResumeTiming();
    }
    host.Run();
    answer = host.AnswerSize();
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
