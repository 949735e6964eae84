/*
 * Prepares the databases and certificate files the store benchmarks measure against. One scratch
 * directory and one signing key serve the whole process, each made on first use. FillStore
 * switches to a new database path, adds real certificates through a repository, then multiplies
 * their rows with SQL on its own SQLite connection. The environment variable alone carries the
 * current path, so UseFreshDatabase must run before the repository meant to use it.
 */
#include "bench/certstore/BenchStore.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"

namespace certstore_bench {

tRepoPtr NewRepo() {
  zr::certificateManagement::iCertificateRepo* repo = nullptr;
  // The status is dropped because repo starts null: a call that sets nothing gives an empty
  // pointer, which FillStore tests for.
  GetCertificateRepo(&repo);
  return tRepoPtr(repo);
}

tScratch::tScratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/certstore-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) {
    dir_ = pattern;
  }
}

tScratch::~tScratch() {
  // With an error code, remove_all reports file system errors instead of throwing them out of a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void tScratch::UseFreshDatabase() {
  // Only a path is chosen here, first db1, then db2; neither the directory nor the file is
  // created.
  const std::string path = dir_ + "/db" + std::to_string(++databases_) + "/certificates.db";
  ::setenv(zr::certstore::kDatabaseEnvironmentVariable, path.c_str(), 1);
}

// The variable must already be set, since a std::string cannot be built from a null pointer.
std::string tScratch::Database() const { return std::getenv(zr::certstore::kDatabaseEnvironmentVariable); }

tScratch& Scratch() {
  static tScratch scratch;
  return scratch;
}

namespace {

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
    // This name belongs to the certificate, so the entries below edit it in place and it is not
    // freed separately.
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
    // Signing comes last because the signature covers every field set above.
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

// Runs on across MakeFiles calls, so later files repeat no serial, common name or path.
long next_serial = 1;

}  // namespace

std::string KeyFile() { return Factory().KeyFile(); }

std::vector<std::string> MakeFiles(std::size_t count) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(Factory().Make(next_serial++));
  }
  return files;
}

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
  // Only id and fingerprint are new; der, serial and names repeat those of the source row.
  const std::string copy =
      "INSERT INTO certificate (id, type, fingerprint, der, version, not_before, not_after, "
      "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "
      "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou) "
      "SELECT randomblob(16), type, randomblob(32), der, version, not_before, not_after, "
      "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "
      "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou FROM certificate "
      "ORDER BY seq LIMIT ";
  // Each pass can at most double the table, and LIMIT trims the last one: for 1000 the rows go
  // 100, 200, 400, 800, 1000. With count up to 100 the loop never runs.
  for (std::size_t have = real; ok && have < count;) {
    ok = sqlite3_exec(db, (copy + std::to_string(count - have)).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    have += static_cast<std::size_t>(sqlite3_changes(db));
  }
  sqlite3_close(db);
  return ok;
}

}  // namespace certstore_bench
