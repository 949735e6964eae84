// The two back ends side by side in one run, through GetCertificateRepo as
// the plug-in calls it: a listing request on stores of 10 and 1,000
// certificates, and the add of one trusted certificate. PostgreSQL runs on a
// private server this benchmark starts (postgres_server.sh) with its
// durable defaults, so that a commit costs what SQLite's synchronous=FULL
// costs it; both are on this machine, PostgreSQL over its local socket.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/tCertificateListing.h"

namespace {

using zr::certstore::internal::tCertificateStore;
using tRepoPtr = std::unique_ptr<zr::certificateManagement::iCertificateRepo>;

std::string Shell(const std::string& text) { return "'" + text + "'"; }

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Scratch files, the PostgreSQL server and a supply of distinct
// certificates, for the whole run.
class tBench {
 public:
  tBench() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/certstore-backends-XXXXXX";
    dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    const std::string state = dir_ + "/postgres";
    const std::string start = "PG_DURABLE=1 " + Shell(CERTSTORE_BENCH_POSTGRES_SERVER) + " start " + Shell(state);
    if (std::system(start.c_str()) == 0) {
      conninfo_ = ReadLine(state + "/conninfo");
      psql_ = ReadLine(state + "/bindir") + "/psql";
    }
    key_ = EVP_EC_gen("P-256");
  }
  ~tBench() {
    EVP_PKEY_free(key_);
    const std::string stop = Shell(CERTSTORE_BENCH_POSTGRES_SERVER) + " stop " + Shell(dir_ + "/postgres");
    static_cast<void>(std::system(stop.c_str()));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool HasPostgres() const { return !conninfo_.empty(); }

  // A new, empty store of the back end, named in the environment.
  std::string FreshStore(bool postgres) {
    const std::string name = "bench" + std::to_string(++stores_);
    std::string location = dir_ + "/" + name + "/certificates.db";
    if (postgres) {
      const std::string create = Shell(psql_) + " -X -q " + Shell(conninfo_ + " dbname=postgres") +
                                 " -c 'CREATE DATABASE " + name + "'";
      location = std::system(create.c_str()) == 0 ? conninfo_ + " dbname=" + name : std::string();
    }
    ::setenv(zr::certstore::kDatabaseEnvironmentVariable, location.c_str(), 1);
    return location;
  }

  // A self-signed certificate file that no store holds yet.
  std::string NewCertificate() {
    const long serial = ++certificates_;
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), serial);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400L * 365);
    const std::string subject = "/C=DE/O=Example Trust/OU=Issuing/CN=Backend bench " + std::to_string(serial);
    X509_NAME* name = X509_NAME_new();
    std::size_t start = 1;
    while (start < subject.size()) {
      const std::size_t end = subject.find('/', start);
      const std::string entry = subject.substr(start, end - start);
      const std::size_t equals = entry.find('=');
      X509_NAME_add_entry_by_txt(name, entry.substr(0, equals).c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(entry.c_str() + equals + 1), -1, -1, 0);
      start = end == std::string::npos ? subject.size() : end + 1;
    }
    X509_set_subject_name(x509, name);
    X509_set_issuer_name(x509, name);
    X509_NAME_free(name);
    X509_set_pubkey(x509, key_);
    X509_sign(x509, key_, EVP_sha256());
    const std::string path = dir_ + "/cert" + std::to_string(serial) + ".pem";
    if (std::FILE* out = std::fopen(path.c_str(), "w")) {
      PEM_write_X509(out, x509);
      std::fclose(out);
    }
    X509_free(x509);
    return path;
  }

  // A store of `count` certificates on the back end: made once in SQLite,
  // then copied in one transaction, so both back ends list the same rows.
  bool FillStore(bool postgres, std::size_t count) {
    std::string& seed_location = seeds_[count];
    if (seed_location.empty()) {
      seed_location = FreshStore(false);
      std::unique_ptr<tCertificateStore> seed = tCertificateStore::Open(seed_location);
      if (seed == nullptr) {
        return false;
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::string file = NewCertificate();
        zr::certstore::internal::tIdentifier id;
        if (seed->AddCertificate(file.c_str(), file.size(), id) != zr::certstore::kStatusOk) {
          seed_location.clear();
          return false;
        }
      }
    }
    const std::string target = FreshStore(postgres);
    std::unique_ptr<tCertificateStore> source = tCertificateStore::Open(seed_location);
    std::unique_ptr<tCertificateStore> copy = tCertificateStore::Open(target);
    std::size_t copied = 0;
    std::size_t skipped = 0;
    return source != nullptr && copy != nullptr && copy->CopyFrom(*source, copied, skipped) == zr::certstore::kStatusOk &&
           copied == count;
  }

 private:
  std::string dir_;
  std::string conninfo_;
  std::string psql_;
  EVP_PKEY* key_ = nullptr;
  long certificates_ = 0;
  int stores_ = 0;
  std::map<std::size_t, std::string> seeds_;  // by size
};

tBench& Bench() {
  static tBench bench;
  return bench;
}

bool Postgres(const benchmark::State& state) { return state.range(0) == 1; }

bool Ready(benchmark::State& state) {
  if (Postgres(state) && !Bench().HasPostgres()) {
    state.SkipWithError("no PostgreSQL server (is the postgresql package installed?)");
    return false;
  }
  return true;
}

tRepoPtr NewRepo() {
  zr::certificateManagement::iCertificateRepo* repo = nullptr;
  GetCertificateRepo(&repo);
  return tRepoPtr(repo);
}

// The store's side of one "certificateGetInfo" request on an unchanged
// store: a repository (a pooled connection), the listing walked as the
// handler walks it, the repository deleted.
void BM_ListingRequest(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(1));
  if (!Ready(state)) {
    return;
  }
  if (!Bench().FillStore(Postgres(state), count)) {
    state.SkipWithError("filling the store failed");
    return;
  }
  for (auto _ : state) {
    tRepoPtr repo = NewRepo();
    if (repo == nullptr) {
      state.SkipWithError("no repository");
      break;
    }
    repo->OpenCertificateList();
    std::size_t seen = 0;
    for (auto* const* p = repo->CertificatesBegin(); p != repo->CertificatesEnd(); ++p) {
      benchmark::DoNotOptimize((*p)->GetCertificateId());
      benchmark::DoNotOptimize((*p)->GetSubjectName().GetCommonName().Length());
      ++seen;
    }
    repo->CloseCertificateList();
    if (seen != count) {
      state.SkipWithError("listing incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListingRequest)
    ->ArgNames({"postgres", "certificates"})
    ->ArgsProduct({{0, 1}, {10, 1000}})
    ->Unit(benchmark::kMicrosecond);

// What a listing costs after a change, when the connection's kept listing
// is stale: every row read from the database and decoded.
void BM_ReadListing(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(1));
  if (!Ready(state)) {
    return;
  }
  std::unique_ptr<tCertificateStore> store =
      Bench().FillStore(Postgres(state), count) ? tCertificateStore::Open(zr::certstore::internal::DatabasePath())
                                                : nullptr;
  if (store == nullptr) {
    state.SkipWithError("filling the store failed");
    return;
  }
  for (auto _ : state) {
    const std::unique_ptr<zr::certstore::tCertificateListing> listing =
        zr::certstore::tCertificateListing::Read(*store, store->ReadChangeMark());
    if (!listing->Reusable() || static_cast<std::size_t>(listing->End() - listing->Begin()) != count) {
      state.SkipWithError("listing incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadListing)
    ->ArgNames({"postgres", "certificates"})
    ->ArgsProduct({{0, 1}, {10, 1000}})
    ->Unit(benchmark::kMicrosecond);

// One upload's store work: a repository, the add of a trusted certificate
// (read, parsed, one transaction), the repository deleted.
void BM_AddRequest(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  Bench().FreshStore(Postgres(state));
  std::vector<std::string> files;
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    files.push_back(Bench().NewCertificate());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    tRepoPtr repo = NewRepo();
    zr::tav::Guid id;
    if (repo == nullptr || repo->AddCertificate(files[next++].c_str(), id) != zr::certstore::kStatusOk) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRequest)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
