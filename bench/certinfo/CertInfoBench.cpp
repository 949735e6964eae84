// "certificateGetAllDetails" of the details plug-in beside
// "certificateGetInfo" of the certificate plug-in, in one process over one
// real store of 10, 100 and 1,000 certificates: each a whole request through
// its entry point, the fake host appending the answer to memory.
// "per_certificate" is a request's time divided by its certificates; the
// details answer's should stay within 2 times the listing's. Compare the two
// from one run (--benchmark_repetitions=5, medians): the machine is shared.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "certinfo/EntryPoints.h"
#include "handlers/CertificateRepo.h"
#include "service/EntryPoints.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"

namespace {

fakehost::Host& host() { return fakehost::Host::Instance(); }

// A certificate of the kind a store of roots holds: a P-256 key, a name of
// four parts, two alternative names and the usual CA extensions.
bool WriteCertificate(const std::string& path, int n) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  bool ok = key != nullptr && x509 != nullptr;
  if (ok) {
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 100000 + n);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x509);
    const std::string cn = "Example Root CA " + std::to_string(n);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Example Trust Services & Co"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Certification Authorities"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x509, name);
    X509_set_pubkey(x509, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    const std::string san = "DNS:ca" + std::to_string(n) + ".example.net,DNS:www.example.net";
    for (const auto& [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_subject_alt_name, san}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      ok = ok && extension != nullptr && X509_add_ext(x509, extension, -1) == 1;
      X509_EXTENSION_free(extension);
    }
    ok = ok && X509_sign(x509, key, EVP_sha256()) > 0;
  }
  std::FILE* out = ok ? std::fopen(path.c_str(), "w") : nullptr;
  ok = out != nullptr && PEM_write_X509(out, x509) == 1;
  if (out != nullptr) {
    ok = std::fclose(out) == 0 && ok;
  }
  X509_free(x509);
  EVP_PKEY_free(key);
  return ok;
}

// A fresh store of `count` certificates, named by ZRCERTSTOR_DATABASE.
bool FillStore(int count) {
  static std::string directory;
  if (directory.empty()) {
    char pattern[] = "/tmp/certinfo-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      return false;
    }
    directory = pattern;
  }
  const std::string database = directory + "/store-" + std::to_string(count) + ".db";
  ::setenv("ZRCERTSTOR_DATABASE", database.c_str(), 1);
  if (::access(database.c_str(), F_OK) == 0) {
    return true;
  }
  zr::certificateManagement::iCertificateRepo* repo = nullptr;
  if (GetCertificateRepo(&repo) != 0) {
    return false;
  }
  std::unique_ptr<zr::certificateManagement::iCertificateRepo> owned(repo);
  const std::string file = directory + "/certificate.pem";
  for (int n = 0; n < count; ++n) {
    zr::tav::Guid id;
    if (!WriteCertificate(file, n) || repo->AddCertificate(zr::tav::String(file.c_str()), id) != 0) {
      return false;
    }
  }
  return true;
}

template <void (*Run)(RequestContext*, std::int32_t)>
void Request(benchmark::State& state, const wchar_t* handler) {
  const int count = static_cast<int>(state.range(0));
  host().Reset();
  host().record_calls = false;
  if (!FillStore(count)) {
    state.SkipWithError("filling the store failed");
    return;
  }
  certmgtInit();
  certinfoInit();
  fakehost::Context context(handler);
  std::size_t answer = 0;
  for (auto _ : state) {
    host().output.clear();
    Run(&context, fakehost::kRequestId);
    answer = host().output.size();
  }
  if (answer < static_cast<std::size_t>(count) * 100) {
    state.SkipWithError("answer too short");
  }
  certinfoFinalize();
  certmgtFinalize();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer));
  state.counters["per_certificate"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_certificate"] = static_cast<double>(answer) / count;
}

void BM_Listing(benchmark::State& state) { Request<certmgtRun>(state, L"certificateGetInfo"); }
void BM_AllDetails(benchmark::State& state) { Request<certinfoRun>(state, L"certificateGetAllDetails"); }

// Alternating sizes, so each listing and its details answer run side by side.
BENCHMARK(BM_Listing)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllDetails)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllDetails)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllDetails)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
