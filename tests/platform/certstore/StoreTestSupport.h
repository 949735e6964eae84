#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::testing {

inline constexpr char kPassword[] = "correct horse";

// The generated certificate and key files (make_material.sh): the directory
// ctest's fixture filled, or one made once for this process.
const std::string& MaterialDir();
std::string Material(const std::string& name);

// Runs a shell command; returns its exit status and standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string Quote(const std::string& text);
// Runs zrcertstor-admin with `arguments` (shell words) and `input` on its
// standard input; returns its exit status, and standard output and error.
int RunAdminTool(const std::string& arguments, std::string* output, const std::string& input = "");

struct tListedName {
  std::string fields[6];  // CN, C, ST, L, O, OU
};
struct tListedCertificate {
  tav::Guid id;
  std::int32_t type = 0;
  std::int32_t version = 0;
  std::string not_before;
  std::string not_after;
  std::string signature_type;
  std::vector<std::uint8_t> serial;
  tListedName issuer;
  tListedName subject;
};

std::string ToStd(const tav::String& text);
std::string GuidText(const tav::Guid& id);

using tRepoPtr = std::unique_ptr<certificateManagement::iCertificateRepo>;

using internal::tBackendKind;

// Each test gets its own empty database, named through the store's
// environment variable: a file under a temporary directory, or a database
// of its own on the run's PostgreSQL server (tBothBackendsTest).
class tStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual tBackendKind Backend() const { return tBackendKind::kSqlite; }

  // Points the environment at a new, empty database and returns its
  // location: the file's path, or the PostgreSQL connection string.
  std::string FreshDatabase();
  // Runs SQL on the database beneath the store, as another program might.
  bool RawSql(const std::string& sql);
  // The first column of the first row as text, "<error>" on failure.
  std::string RawQuery(const std::string& sql);
  // "ok" when the database is sound and every certificate whole: SQLite's
  // own check, or on PostgreSQL that client certificates and keys pair up.
  std::string StoreIntegrity();
  tRepoPtr OpenRepo();
  std::vector<tListedCertificate> List(certificateManagement::iCertificateRepo& repo);
  std::vector<tListedCertificate> List();
  std::string TempPath(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& DatabaseFile() const { return database_; }

 private:
  std::string dir_;
  std::string database_;
  int databases_ = 0;
};

// The same behaviour, from one table of tests, for each back end.
class tBothBackendsTest : public tStoreTest, public ::testing::WithParamInterface<tBackendKind> {
 protected:
  tBackendKind Backend() const override { return GetParam(); }
};
std::string BackendName(const ::testing::TestParamInfo<tBackendKind>& info);
#define CERTSTORE_BOTH_BACKENDS(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Backend, suite,                                                  \
                           ::testing::Values(::zr::certstore::testing::tBackendKind::kSqlite, \
                                             ::zr::certstore::testing::tBackendKind::kPostgres), \
                           ::zr::certstore::testing::BackendName)

// A self-signed EC certificate with the given common name, made in process
// for tests that need many distinct certificates. Returns its PEM file path.
std::string MakeCertificateFile(const std::string& directory, const std::string& common_name);
// The private key of every MakeCertificateFile certificate, as clear PKCS#8
// PEM; returns its path.
std::string WriteSharedKeyFile(const std::string& directory);

// SQLite's own verdict on the file: "ok" when it is sound.
std::string IntegrityCheck(const std::string& database);
// The first column of every row of `sql` on a SQLite file, as text ("NULL"
// for a null), from a connection of its own; one "error: …" on failure.
std::vector<std::string> Query(const std::string& database, const char* sql);

}  // namespace zr::certstore::testing
