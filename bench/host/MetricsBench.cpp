// What counting a request costs the thread that finishes it, alone and with
// other threads counting at once, and what a scrape costs.

#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/host/HostMetrics.h"

namespace {

zr::host::tHostMetrics& Metrics() {
  static zr::host::tHostMetrics metrics({"/certmgt", "/certinfo"});
  return metrics;
}

void BM_RecordRequest(benchmark::State& state) {
  zr::host::tHostMetrics::tTarget target;
  target.kind = zr::host::tHostMetrics::tTarget::tKind::kPlugin;
  const auto elapsed = std::chrono::microseconds(40);
  for (auto _ : state) {
    Metrics().RecordRequest(target, 200, elapsed);
  }
}
BENCHMARK(BM_RecordRequest)->ThreadRange(1, 8)->UseRealTime();

void BM_Exposition(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Metrics().Exposition(1, 1));
  }
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
