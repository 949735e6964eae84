/*
 * Provides the fixture and helpers the certificate store tests share. SetUp makes a temporary
 * directory, sees that the key material exists and lets FreshDatabase publish a database location
 * through the environment, which TearDown clears again. RawSql, RawQuery and StoreIntegrity go to
 * the database directly and branch on Backend(), while OpenRepo and List go through the repository
 * interface. Shell commands all run through RunCommand, with Quote protecting the words put into
 * them.
 */
#include "tests/platform/certstore/StoreTestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "tests/platform/certstore/PostgresTestServer.h"

namespace zr::certstore::testing {
namespace {

// With TMPDIR unset or empty, the prefix "certstore-test-" gives the pattern
// /tmp/certstore-test-XXXXXX. mkdtemp overwrites the X characters in place, hence the writable,
// null-terminated buffer. An empty result means failure, and the cleanup code checks for it before
// removing anything.
std::string MakeTempDir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return std::string();
  }
  return buffer.data();
}

// Made once per process when no ctest fixture prepared the material.
class tOwnMaterial {
 public:
  // Runs at process exit for the static instance. The error_code overload keeps a failed removal
  // from throwing out of a destructor.
  ~tOwnMaterial() {
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  std::string dir;
};

}  // namespace

const std::string& MaterialDir() {
  static tOwnMaterial own;
  static std::string dir;
  static std::once_flag once;
  // The lambda runs once per process, and a generation that fails is not tried again for later
  // tests.
  std::call_once(once, [] {
    const char* prepared = std::getenv("CERTSTORE_TEST_MATERIAL_DIR");
    // The marker file has to be there as well; a directory without it is passed over and the
    // material is generated afresh.
    if (prepared != nullptr && std::filesystem::exists(std::string(prepared) + "/.complete")) {
      dir = prepared;
      return;
    }
    // own.dir is set on this path alone, so a directory prepared by someone else is not deleted at
    // exit.
    own.dir = MakeTempDir("certstore-material-");
    const std::string command = "OPENSSL=" + Quote(CERTSTORE_TEST_OPENSSL) + " " +
                                Quote(CERTSTORE_TEST_MAKE_MATERIAL) + " " + Quote(own.dir);
    if (RunCommand(command) != 0) {
      ADD_FAILURE() << "generating the test material failed";
    }
    dir = own.dir;
  });
  return dir;
}

std::string Material(const std::string& name) { return MaterialDir() + "/" + name; }

// Makes one shell word of any text without zero bytes. A single quote cannot be escaped inside
// single quotes, so it closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// printf '%s' passes the input on unchanged, with no newline added and percent signs left alone. A
// pipeline's status is that of its last command, so the result is the tool's. `arguments` is not
// quoted here; callers quote the words that need it.
int RunAdminTool(const std::string& arguments, std::string* output, const std::string& input) {
  return RunCommand("printf '%s' " + Quote(input) + " | " + Quote(CERTSTORE_TEST_ADMIN_TOOL) + " " + arguments +
                        " 2>&1",
                    output);
}

// Returns -1 when the pipe cannot be opened or the shell did not exit normally.
int RunCommand(const std::string& command, std::string* output) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  std::string text;
  char buffer[4096];
  std::size_t got;
  // Reads to the end before pclose, so a command with much output is not cut off by a closed pipe.
  // Appending by length keeps zero bytes.
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0) {
    text.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  if (output != nullptr) {
    *output = text;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ToStd(const tav::String& text) { return std::string(text.CStr(), text.Length()); }

// Narrowing each character is enough because the text of a GUID is plain ASCII.
std::string GuidText(const tav::Guid& id) {
  tav::WideStringBase wide;
  id.ToString(wide);
  std::string text;
  for (const wchar_t* p = wide.Begin(); p != wide.End(); ++p) {
    text += static_cast<char>(*p);
  }
  return text;
}

// dir_ has to be set before FreshDatabase, which builds SQLite paths from it. If an assertion
// fails here, gtest skips the test body but still runs TearDown, so TearDown has to cope with an
// empty dir_.
void tStoreTest::SetUp() {
  if (Backend() == tBackendKind::kPostgres) {
    CERTSTORE_REQUIRE_POSTGRES(tPostgresTestServer::Shared());
  }
  dir_ = MakeTempDir("certstore-test-");
  ASSERT_FALSE(MaterialDir().empty());
  FreshDatabase();
}

// gtest puts this into the test's name, where it accepts only letters, digits and underscores.
std::string BackendName(const ::testing::TestParamInfo<tBackendKind>& info) {
  return info.param == tBackendKind::kPostgres ? "PostgreSQL" : "SQLite";
}

void tStoreTest::TearDown() {
  ::unsetenv(kDatabaseEnvironmentVariable);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// For SQLite this makes up a name and creates nothing: the first call gives
// store1/certificates.db, the second store2/certificates.db, and the directory appears when the
// store opens it. Earlier databases stay on disk until TearDown.
std::string tStoreTest::FreshDatabase() {
  database_ = Backend() == tBackendKind::kPostgres
                  ? tPostgresTestServer::Shared().NewDatabase()
                  : dir_ + "/store" + std::to_string(++databases_) + "/certificates.db";
  ::setenv(kDatabaseEnvironmentVariable, database_.c_str(), 1);
  return database_;
}

bool tStoreTest::RawSql(const std::string& sql) {
  if (Backend() == tBackendKind::kPostgres) {
    return tPostgresTestServer::Shared().Sql(database_, sql);
  }
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(database_.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // Closed whether or not the open succeeded, since SQLite usually returns a handle in both cases.
  sqlite3_close(db);
  return ok;
}

// A query without rows also gives "<error>", because the value is replaced only once a row
// arrives. A null column gives an empty string.
std::string tStoreTest::RawQuery(const std::string& sql) {
  if (Backend() == tBackendKind::kPostgres) {
    return tPostgresTestServer::Shared().Query(database_, sql);
  }
  std::string value = "<error>";
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open(database_.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    value = text == nullptr ? "" : reinterpret_cast<const char*>(text);
  }
  // The column text belongs to the statement, so it is copied before this. The statement goes
  // first because sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

std::string tStoreTest::StoreIntegrity() {
  if (Backend() == tBackendKind::kSqlite) {
    return IntegrityCheck(database_);
  }
  // The <> counts mismatches in both directions: a certificate of type 2 without a key, and one of
  // another type with a key. A failed query shows up as "unpaired keys: <error>" and so does not
  // pass as "ok".
  const std::string unpaired = RawQuery(
      "SELECT count(*) FROM certificate c WHERE (c.type = 2) <> "
      "EXISTS (SELECT 1 FROM private_key k WHERE k.certificate_seq = c.seq)");
  return unpaired == "0" ? "ok" : "unpaired keys: " + unpaired;
}

// The checks are non-fatal, so the result can be null and callers have to test it.
tRepoPtr tStoreTest::OpenRepo() {
  certificateManagement::iCertificateRepo* repo = nullptr;
  EXPECT_EQ(GetCertificateRepo(&repo), kStatusOk);
  EXPECT_NE(repo, nullptr);
  return tRepoPtr(repo);
}

// Copies each field into plain values while the list is open, so the result stays usable after
// CloseCertificateList and after the repository is gone.
std::vector<tListedCertificate> tStoreTest::List(certificateManagement::iCertificateRepo& repo) {
  std::vector<tListedCertificate> listed;
  repo.OpenCertificateList();
  for (certificateManagement::iCertificate* const* p = repo.CertificatesBegin(); p != repo.CertificatesEnd(); ++p) {
    const certificateManagement::iCertificate& c = **p;
    tListedCertificate entry;
    entry.id = c.GetCertificateId();
    entry.type = c.GetCertificateType();
    entry.version = c.GetCertificateVersion();
    entry.not_before = ToStd(c.GetNotBefore());
    entry.not_after = ToStd(c.GetNotAfter());
    entry.signature_type = ToStd(c.GetSignatureType());
    const tav::ByteArray serial = c.GetSerialNumber();
    entry.serial.assign(serial.begin(), serial.end());
    // Issuer and subject run through the same loop, index n pairing each source with its target.
    // The field order must match the one noted at tListedName.
    const certificateManagement::iCertificateName* names[2] = {&c.GetIssuerName(), &c.GetSubjectName()};
    tListedName* out[2] = {&entry.issuer, &entry.subject};
    for (int n = 0; n < 2; ++n) {
      out[n]->fields[0] = ToStd(names[n]->GetCommonName());
      out[n]->fields[1] = ToStd(names[n]->GetCountry());
      out[n]->fields[2] = ToStd(names[n]->GetStateOrProvince());
      out[n]->fields[3] = ToStd(names[n]->GetLocality());
      out[n]->fields[4] = ToStd(names[n]->GetOrganization());
      out[n]->fields[5] = ToStd(names[n]->GetOrganizationalUnit());
    }
    listed.push_back(entry);
  }
  repo.CloseCertificateList();
  return listed;
}

std::vector<tListedCertificate> tStoreTest::List() {
  tRepoPtr repo = OpenRepo();
  return repo == nullptr ? std::vector<tListedCertificate>() : List(*repo);
}

namespace {

// One key for all: signing is cheap, key generation is not.
EVP_PKEY* SharedKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

}  // namespace

// A null cipher makes OpenSSL write the key unencrypted. A second call for the same directory
// overwrites the file.
std::string WriteSharedKeyFile(const std::string& directory) {
  const std::string path = directory + "/shared.key";
  std::FILE* out = std::fopen(path.c_str(), "w");
  EXPECT_NE(out, nullptr) << path;
  if (out != nullptr) {
    EXPECT_EQ(PEM_write_PrivateKey(out, SharedKey(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(out);
  }
  return path;
}

// The common name is also the file name, so it must not contain a slash, and repeating it in one
// directory replaces the earlier file.
std::string MakeCertificateFile(const std::string& directory, const std::string& common_name) {
  EVP_PKEY* key = SharedKey();
  X509* x509 = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x509, 2);
  static std::mutex serial_mutex;
  static long serial = 1;
  {
    // The lock lets several threads make certificates at once and still get different serial
    // numbers.
    std::lock_guard<std::mutex> lock(serial_mutex);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), serial++);
  }
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  // Valid from now for 30 days, 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x509), 86400L * 30);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // The name is copied, so the CN has to be in it by now. Issuer and subject being equal makes the
  // certificate self-signed.
  X509_set_issuer_name(x509, name);
  X509_set_pubkey(x509, key);
  // The signature covers the fields set above, so it has to come last.
  X509_sign(x509, key, EVP_sha256());
  const std::string path = directory + "/" + common_name + ".pem";
  std::FILE* out = std::fopen(path.c_str(), "w");
  PEM_write_X509(out, x509);
  std::fclose(out);
  X509_free(x509);
  return path;
}

// Opened read-only so that a missing file is reported as "cannot open" instead of being created
// empty. When there are several findings, their rows are joined without a separator.
std::string IntegrityCheck(const std::string& database) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
      verdict.clear();
      while (sqlite3_step(statement) == SQLITE_ROW) {
        verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return verdict;
}

std::vector<std::string> Query(const std::string& database, const char* sql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
    } else {
      // The message belongs to the connection, so it is copied before the close below.
      values.push_back("error: " + std::string(sqlite3_errmsg(db)));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return values;
}

}  // namespace zr::certstore::testing
