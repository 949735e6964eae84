// The store as the plug-in drives it: one repository per request, adds of
// single certificates, and the listing the "certificateGetInfo" handler
// walks. Databases live under $TMPDIR (default /tmp), each benchmark its own.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/certstore/BenchStore.h"
#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateFile.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/PrivateKeyFile.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateListing.h"

namespace {

using certstore_bench::FillStore;
using certstore_bench::MakeFiles;
using certstore_bench::NewRepo;
using certstore_bench::Scratch;
using certstore_bench::tRepoPtr;
using zr::certstore::internal::tCertificateStore;


double PeakRssMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

tCertificateStore::tWalFiles WalFiles(const benchmark::State& state) {
  return state.range(0) == 1 ? tCertificateStore::tWalFiles::kKeep : tCertificateStore::tWalFiles::kDelete;
}

// One add per iteration, each through its own connection as a request's
// repository would. synchronous=FULL makes the commit's fsync the larger
// part. Arg 1 keeps the write-ahead log's files between connections (the
// store's choice), arg 0 lets SQLite delete them at each last close.
void BM_AddCertificate(benchmark::State& state) {
  Scratch().UseFreshDatabase();
  const std::vector<std::string> files = MakeFiles(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<tCertificateStore> store = tCertificateStore::Open(Scratch().Database(), WalFiles(state));
    zr::certstore::internal::tIdentifier id;
    if (store == nullptr ||
        store->AddCertificate(files[i].c_str(), files[i].size(), id) != zr::certstore::kStatusOk) {
      state.SkipWithError("add failed");
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_AddCertificate)->ArgName("keep_wal")->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// One removal per iteration on one kept connection, as a pooled request's
// repository does; the certificates are added before the clock starts.
void BM_RemoveCertificate(benchmark::State& state) {
  Scratch().UseFreshDatabase();
  const std::vector<std::string> files = MakeFiles(static_cast<std::size_t>(state.max_iterations));
  std::unique_ptr<tCertificateStore> store = tCertificateStore::Open(Scratch().Database());
  std::vector<zr::certstore::internal::tIdentifier> ids(files.size());
  for (std::size_t i = 0; store != nullptr && i < files.size(); ++i) {
    if (store->AddCertificate(files[i].c_str(), files[i].size(), ids[i]) != zr::certstore::kStatusOk) {
      store.reset();
    }
  }
  if (store == nullptr) {
    state.SkipWithError("setup failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (store->RemoveCertificate(ids[i++]) != zr::certstore::kStatusOk) {
      state.SkipWithError("remove failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveCertificate)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Dominated by the key derivation of the key at rest, on purpose.
void BM_AddCertificateWithKey(benchmark::State& state) {
  Scratch().UseFreshDatabase();
  const std::vector<std::string> files = MakeFiles(static_cast<std::size_t>(state.max_iterations));
  const std::string key = certstore_bench::KeyFile();
  std::size_t i = 0;
  for (auto _ : state) {
    tRepoPtr repo = NewRepo();
    zr::tav::Guid id;
    if (repo == nullptr ||
        repo->AddCertificateWithKey(files[i++].c_str(), key.c_str(), "benchmark password", id) !=
            zr::certstore::kStatusOk) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddCertificateWithKey)->Iterations(10)->Unit(benchmark::kMillisecond);

// The anchor for the cost above: one derivation at the store's iteration
// count, without anything else.
void BM_KeyAtRestDerivation(benchmark::State& state) {
  unsigned char out[32];
  const unsigned char salt[16] = {};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("benchmark password", 18, salt, sizeof salt,
                      static_cast<int>(zr::certstore::internal::kKeyAtRestIterations), EVP_sha256(),
                      sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KeyAtRestDerivation)->Iterations(10)->Unit(benchmark::kMillisecond);

// What every request pays before its first operation: the connection, the
// WAL and schema checks, on a store nobody else has open. Args as above.
void BM_OpenStore(benchmark::State& state) {
  Scratch().UseFreshDatabase();
  const std::string path = Scratch().Database();
  tCertificateStore::Open(path, WalFiles(state));
  for (auto _ : state) {
    if (tCertificateStore::Open(path, WalFiles(state)) == nullptr) {
      state.SkipWithError("no store");
      break;
    }
  }
}
BENCHMARK(BM_OpenStore)->ArgName("keep_wal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The connection of one request: opened and closed for it (arg 0), or taken
// from and given back to the pool of idle connections (arg 1, the store's
// choice), while another process's connection keeps the store busy.
void BM_RequestConnection(benchmark::State& state) {
  Scratch().UseFreshDatabase();
  const std::string path = Scratch().Database();
  std::unique_ptr<tCertificateStore> other = tCertificateStore::Open(path);
  zr::certstore::internal::tStorePool pool(4);
  for (auto _ : state) {
    std::unique_ptr<tCertificateStore> store =
        state.range(0) == 1 ? pool.Acquire(path) : tCertificateStore::Open(path);
    if (store == nullptr) {
      state.SkipWithError("no store");
      break;
    }
    if (state.range(0) == 1) {
      pool.Release(std::move(store));
    }
  }
}
BENCHMARK(BM_RequestConnection)->ArgName("pooled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Opens the listing, reads every field the handler reads, closes it.
// Returns the number of certificates listed.
std::size_t WalkListing(zr::certificateManagement::iCertificateRepo& repo) {
  repo.OpenCertificateList();
  std::size_t seen = 0;
  for (auto p = repo.CertificatesBegin(); p != repo.CertificatesEnd(); ++p) {
    const zr::certificateManagement::iCertificate& c = **p;
    benchmark::DoNotOptimize(c.GetCertificateId());
    benchmark::DoNotOptimize(c.GetCertificateType() + c.GetCertificateVersion());
    benchmark::DoNotOptimize(c.GetNotBefore().Length() + c.GetNotAfter().Length());
    benchmark::DoNotOptimize(c.GetSignatureType().Length() + c.GetSerialNumber().Count());
    for (const zr::certificateManagement::iCertificateName* name : {&c.GetIssuerName(), &c.GetSubjectName()}) {
      benchmark::DoNotOptimize(name->GetCommonName().Length() + name->GetCountry().Length() +
                               name->GetStateOrProvince().Length() + name->GetLocality().Length() +
                               name->GetOrganization().Length() + name->GetOrganizationalUnit().Length());
    }
    ++seen;
  }
  repo.CloseCertificateList();
  return seen;
}

// The listing alone, on one repository of an unchanged store, as between
// changes: the connection hands out the listing it read first. Its cost per
// certificate (the getters' copies) should not grow with the store; above
// the size a connection keeps, every listing reads the rows again.
void BM_ListCertificates(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  tRepoPtr repo = FillStore(count) ? NewRepo() : nullptr;
  if (repo == nullptr) {
    state.SkipWithError("filling the store failed");
    return;
  }
  for (auto _ : state) {
    if (WalkListing(*repo) != count) {
      state.SkipWithError("listing incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["time_per_cert"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ListCertificates)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What a listing costs right after a change: the rows read and decoded into
// a new listing. Counters: time per certificate, heap the listing holds per
// certificate, process peak.
void BM_ReadListing(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<tCertificateStore> store =
      FillStore(count) ? tCertificateStore::Open(Scratch().Database()) : nullptr;
  if (store == nullptr) {
    state.SkipWithError("filling the store failed");
    return;
  }
  std::size_t held = 0;
  for (auto _ : state) {
    std::unique_ptr<zr::certstore::tCertificateListing> listing =
        zr::certstore::tCertificateListing::Read(*store, store->ReadChangeMark());
    if (!listing->Reusable() || static_cast<std::size_t>(listing->End() - listing->Begin()) != count) {
      state.SkipWithError("listing incomplete");
      break;
    }
    held = listing->HeapBytes();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["time_per_cert"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["heap_bytes_per_cert"] = static_cast<double>(held) / static_cast<double>(count);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ReadListing)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The store's side of a whole "certificateGetInfo" request: repository,
// listing, deletion of the repository; with threads, as many requests at once
// as a host has workers, where anything process-wide that the connections
// share shows up as queueing.
void BM_ListingRequest(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  // The other threads wait at the start of the loop until this is done; a
  // failed fill still goes through that start, which runs no iteration then.
  if (state.thread_index() == 0 && !FillStore(count)) {
    state.SkipWithError("filling the store failed");
  }
  for (auto _ : state) {
    tRepoPtr repo = NewRepo();
    if (repo == nullptr || WalkListing(*repo) != count) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListingRequest)->Arg(10)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Parsing one certificate file, as every upload does before anything else,
// on as many threads at once as a host has workers: OpenSSL 3.0 looks up a
// decoder for the certificate's public key on every parse, so whatever
// context the threads share shows up as the rate not growing with them.
void BM_ParseCertificate(benchmark::State& state) {
  static const std::vector<std::uint8_t> content = [] {
    std::ifstream file(MakeFiles(1).front(), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
  }();
  for (auto _ : state) {
    std::vector<zr::certstore::internal::tParsedCertificate> parsed;
    if (zr::certstore::internal::ParseCertificates(content, parsed) != zr::certstore::kStatusOk) {
      state.SkipWithError("parsing failed");
      break;
    }
    benchmark::DoNotOptimize(parsed.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCertificate)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
