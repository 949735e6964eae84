// certmgtRun in process: the listing at growing store sizes, a removal and an
// upload with a key. The host appends the answer to memory and records no
// calls, the store records none either, so what is timed is the plug-in plus
// the fakes' own small share. Beside them, the listing's tree alone, built
// and destroyed: "copied" takes the listing's steps as written (the tests'
// plain form), "moved" is what the handler does. Run with --benchmark_repetitions=5 and compare
// medians of one run; "per_certificate" is a listing's time divided by its
// certificates, and the one at 10000 should stay within 1.3 times the one at
// 100. On a busy machine the 10000 figures swing with what the other cores
// do to the shared cache; instruction counts (callgrind) do not.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "handlers/internal/CertificateListing.h"
#include "service/EntryPoints.h"
#include "tests/handlers/CopiedListing.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"
#include "tests/support/fakestore/FakeStore.h"

namespace {

fakehost::Host& host() { return fakehost::Host::Instance(); }
fakestore::Store& store() { return fakestore::Store::Instance(); }

// A fresh service over a quiet host and store.
class tServiceScope {
 public:
  tServiceScope() {
    host().Reset();
    host().record_calls = false;
    store().Reset();
    store().record_calls = false;
    certmgtInit();
  }
  ~tServiceScope() {
    certmgtFinalize();
    host().Reset();
    store().Reset();
  }
  tServiceScope(const tServiceScope&) = delete;
  tServiceScope& operator=(const tServiceScope&) = delete;
};

// Certificates with every field filled as a real store would, so the answer
// is about 1 KB per certificate.
void FillStore(int count) {
  for (int i = 0; i < count; ++i) {
    fakestore::Certificate& certificate = store().AddCertificate();
    char id[39];
    std::snprintf(id, sizeof id, "{%08X-4E5F-6071-8293-A4B5C6D7E8F9}", static_cast<unsigned>(i));
    certificate.id = fakestore::GuidFrom(id);
    certificate.type = 1 + i % 3;
    certificate.serial = {0x4A, 0x1F, 0x00, 0x9C, 0x27, 0xE3, 0x51, 0x08,
                          0xBD, 0x6E, 0x12, 0x73, 0xC4, 0x05, 0x9A, static_cast<std::uint8_t>(i)};
    certificate.issuer = fakestore::Name("Example Issuing CA 2026", "DE", "Bavaria", "Munich",
                                         "Example Devices & Services",
                                         "Public Key Infrastructure");
    certificate.subject = certificate.issuer;
    certificate.subject.common_name = "device-" + std::to_string(i) + ".example.net";
  }
}

void BM_Listing(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  tServiceScope scope;
  FillStore(count);
  fakehost::Context context(L"certificateGetInfo");
  std::size_t answer = 0;
  for (auto _ : state) {
    host().output.clear();
    certmgtRun(&context, fakehost::kRequestId);
    answer = host().output.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer));
  state.counters["per_certificate"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Listing)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

using tDescribe = void (*)(zr::certificateManagement::iCertificate* const*,
                          zr::certificateManagement::iCertificate* const*,
                          zr::certificateManagement::tXMLDocument&);

void ListingTree(benchmark::State& state, tDescribe describe) {
  const int count = static_cast<int>(state.range(0));
  tServiceScope scope;
  FillStore(count);
  const auto& pointers = store().Pointers();
  for (auto _ : state) {
    zr::certificateManagement::tXMLDocument response(
        zr::certificateManagement::tXMLElement("info"), "1.0", "UTF-8");
    describe(pointers.data(), pointers.data() + pointers.size(), response);
    benchmark::DoNotOptimize(response);
  }
  state.counters["per_certificate"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(ListingTree, copied, zr::certificateManagement::testing::DescribeCertificatesByCopying)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ListingTree, moved, zr::certificateManagement::internal::DescribeCertificates)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_Removal(benchmark::State& state) {
  tServiceScope scope;
  host().body = fakehost::MakeItem("<remove certID=\"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\"/>");
  fakehost::Context context(L"certificatePostRemove");
  for (auto _ : state) {
    host().output.clear();
    certmgtRun(&context, fakehost::kRequestId);
  }
}
BENCHMARK(BM_Removal)->Unit(benchmark::kMicrosecond);

void BM_UploadWithKey(benchmark::State& state) {
  tServiceScope scope;
  store().added_id = fakestore::GuidFrom("{11111111-2222-3333-4444-555555555555}");
  host().has_list = true;
  host().uploads = {{L"/var/spool/uploads/1f3e", L"device.pem", L"certificate", 1432},
                    {L"/var/spool/uploads/9a0c", L"device.key", L"key", 1704}};
  host().form_fields["request"] = fakehost::MakeItem(
      "<upload certfile=\"device.pem\">"
      "<private keyfile=\"device.key\" password=\"correct horse\"/></upload>");
  fakehost::Context context(L"certificateUploadCertificate");
  for (auto _ : state) {
    host().output.clear();
    certmgtRun(&context, fakehost::kRequestId);
  }
}
BENCHMARK(BM_UploadWithKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
