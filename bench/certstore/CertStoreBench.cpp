// The store as the plug-in drives it: one repository per request, adds of
// single certificates, and the listing the "certificateGetInfo" handler
// walks. Databases live under $TMPDIR (default /tmp), each benchmark its own.

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/PrivateKeyFile.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateListing.h"

namespace {

using tRepoPtr = std::unique_ptr<zr::certificateManagement::iCertificateRepo>;
using zr::certstore::internal::tCertificateStore;

tRepoPtr NewRepo() {
  zr::certificateManagement::iCertificateRepo* repo = nullptr;
  GetCertificateRepo(&repo);
  return tRepoPtr(repo);
}

// A scratch directory removed at exit, with a fresh database per use.
class tScratch {
 public:
  tScratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/certstore-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
    }
  }
  ~tScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Dir() const { return dir_; }
  void UseFreshDatabase() {
    const std::string path = dir_ + "/db" + std::to_string(++databases_) + "/certificates.db";
    ::setenv(zr::certstore::kDatabaseEnvironmentVariable, path.c_str(), 1);
  }
  std::string Database() const { return std::getenv(zr::certstore::kDatabaseEnvironmentVariable); }

 private:
  std::string dir_;
  int databases_ = 0;
};

tScratch& Scratch() {
  static tScratch scratch;
  return scratch;
}

// Realistic certificates: RSA-sized names, an EC signature. One key signs
// them all, so the same key file belongs to every one.
class tCertificateFactory {
 public:
  tCertificateFactory() : key_(EVP_EC_gen("P-256")) {}
  ~tCertificateFactory() { EVP_PKEY_free(key_); }

  std::string Make(long serial) {
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), serial);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(x509);
    const std::string cn = "Benchmark certificate " + std::to_string(serial);
    const char* const entries[][2] = {{"C", "DE"}, {"ST", "Hessen"}, {"L", "Frankfurt"},
                                      {"O", "Example Trust"}, {"OU", "Issuing"}, {"CN", cn.c_str()}};
    for (const auto& entry : entries) {
      X509_NAME_add_entry_by_txt(name, entry[0], MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(entry[1]), -1, -1, 0);
    }
    X509_set_issuer_name(x509, name);
    X509_set_pubkey(x509, key_);
    X509_sign(x509, key_, EVP_sha256());
    const std::string path = Scratch().Dir() + "/c" + std::to_string(serial) + ".pem";
    std::FILE* out = std::fopen(path.c_str(), "w");
    PEM_write_X509(out, x509);
    std::fclose(out);
    X509_free(x509);
    return path;
  }

  std::string KeyFile() {
    const std::string path = Scratch().Dir() + "/key.pem";
    std::FILE* out = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(out, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    return path;
  }

 private:
  EVP_PKEY* key_;
};

tCertificateFactory& Factory() {
  static tCertificateFactory factory;
  return factory;
}

long next_serial = 1;

std::vector<std::string> MakeFiles(std::size_t count) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(Factory().Make(next_serial++));
  }
  return files;
}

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
  const std::string key = Factory().KeyFile();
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

// Fills a fresh database with `count` certificates: a hundred real adds, then
// copies of those rows under new identifiers and fingerprints, which is what
// the listing reads and far quicker than thousands of committed adds.
bool FillStore(std::size_t count) {
  Scratch().UseFreshDatabase();
  tRepoPtr repo = NewRepo();
  if (repo == nullptr) {
    return false;
  }
  const std::size_t real = count < 100 ? count : 100;
  for (const std::string& file : MakeFiles(real)) {
    zr::tav::Guid id;
    if (repo->AddCertificate(file.c_str(), id) != zr::certstore::kStatusOk) {
      return false;
    }
  }
  repo.reset();
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(Scratch().Database().c_str(), &db) == SQLITE_OK;
  const std::string copy =
      "INSERT INTO certificate (id, type, fingerprint, der, version, not_before, not_after, "
      "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "
      "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou) "
      "SELECT randomblob(16), type, randomblob(32), der, version, not_before, not_after, "
      "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "
      "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou FROM certificate "
      "ORDER BY seq LIMIT ";
  for (std::size_t have = real; ok && have < count;) {
    ok = sqlite3_exec(db, (copy + std::to_string(count - have)).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    have += static_cast<std::size_t>(sqlite3_changes(db));
  }
  sqlite3_close(db);
  return ok;
}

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

BENCHMARK_MAIN();
