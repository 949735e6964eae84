/*
 * Makes changes through the repository, the admin tool and raw SQL, then reads the history rows
 * back and compares them with values worked out separately: openssl's fingerprint, the OS user and
 * the clock. Rows are read through a store opened just for that, after the change has returned, so
 * the tests see what was stored and not what a repository still holds. HistoryTest covers what
 * must hold on both backends, while HistoryFileTest starts from SQLite files prepared with another
 * schema version.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/CertificateHistoryRepo.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/History.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

using internal::tHistoryRow;

// An empty `since` reads from the first row. If the store does not open, the test is marked failed
// and the result is empty; a function that returns a value cannot use ASSERT, hence the check
// before the store is used.
std::vector<tHistoryRow> ReadHistory(const std::string& database, const std::string& since = "") {
  std::vector<tHistoryRow> rows;
  std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(database);
  EXPECT_NE(store, nullptr);
  if (store != nullptr) {
    EXPECT_EQ(internal::ForEachHistoryRow(*store, since, [&](const tHistoryRow& row) { rows.push_back(row); }),
              kStatusOk);
  }
  return rows;
}

// The name is copied into a string because getpwuid returns static storage that a later call may
// overwrite.
std::string OsUser() { return ::getpwuid(::getuid())->pw_name; }

// What openssl says: "sha256 Fingerprint=AB:CD:...".
std::string OpensslFingerprint(const std::string& file) {
  std::string out;
  RunCommand(std::string(CERTSTORE_TEST_OPENSSL) + " x509 -in " + Quote(file) + " -noout -fingerprint -sha256", &out);
  // In "sha256 Fingerprint=AB:CD" plus a line break, '=' is at 18 and the break at 24, so 24 - 18
  // - 1 = 5 characters are kept. Output without '=' is returned whole, which makes the comparison
  // fail and show what was printed.
  const std::size_t equals = out.find('=');
  return equals == std::string::npos ? out : out.substr(equals + 1, out.find('\n') - equals - 1);
}

// The text has a fixed width of 20 characters with zero-padded fields, largest unit first, so
// comparing two of them as strings orders them by time. The tests depend on this for their time
// bounds.
std::string Utc(std::time_t time) {
  char text[32];
  struct tm parts {};
  ::gmtime_r(&time, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Returns SQLite's primary result code, as extended codes are off by default: a trigger's refusal
// arrives as plain SQLITE_CONSTRAINT. Without SQLITE_OPEN_CREATE a missing file is an error and is
// not created.
int ExecuteSql(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return result;
}

// What a file-backed store alone has: schema versions in the file header.
class HistoryFileTest : public tStoreTest {};
// The backend is the test parameter; a test whose expectations differ between the two asks
// GetParam().
class HistoryTest : public tBothBackendsTest {};
CERTSTORE_BOTH_BACKENDS(HistoryTest);

TEST_P(HistoryTest, EveryAddAndRemovalIsRecordedWithItsCertificate) {
  // Together with `ended` this brackets every change. Both have whole seconds, so the comparisons
  // below include the bounds: a change may fall in the same second as either.
  const std::string started = Utc(std::time(nullptr));
  tav::Guid trusted, client;
  {
    // The scope closes the repository before the admin tool opens the same store from its own
    // process.
    tRepoPtr repo = OpenRepo();
    ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), trusted), kStatusOk);
    ASSERT_EQ(repo->AddCertificateWithKey(Material("chain.pem").c_str(), Material("ec.p8enc.pem").c_str(), kPassword,
                                          client),
              kStatusOk);
    ASSERT_EQ(repo->RemoveCertificate(trusted), kStatusOk);
  }
  std::string out;
  ASSERT_EQ(RunAdminTool("add " + Quote(Material("ed.pem")), &out), 0) << out;
  // The tool's output begins with the new identifier in braces: 32 hex digits, 4 hyphens and 2
  // braces make 38 characters.
  const std::string tool_added = out.substr(0, 38);
  ASSERT_EQ(RunAdminTool("remove " + Quote(tool_added), &out), 0) << out;
  const std::string ended = Utc(std::time(nullptr));

  // One entry per change, in the order made. Type 1 is a certificate added alone, 2 one added with
  // its key. The client came from chain.pem, yet its row must carry the fingerprint of leaf.pem:
  // the history names the leaf, not the chain.
  struct tExpected {
    const char* action;
    std::string id;
    std::int32_t type;
    const char* subject;
    const char* issuer;
    const char* file;
  } const expected[] = {
      {"add", GuidText(trusted), 1, "RSA Test Root", "RSA Test Root", "rsa.pem"},
      {"add", GuidText(client), 2, "Chain Leaf", "Chain CA", "leaf.pem"},
      {"remove", GuidText(trusted), 1, "RSA Test Root", "RSA Test Root", "rsa.pem"},
      {"add", tool_added, 1, "Ed25519 Test", "Ed25519 Test", "ed.pem"},
      {"remove", tool_added, 1, "Ed25519 Test", "Ed25519 Test", "ed.pem"},
  };
  const std::vector<tHistoryRow> rows = ReadHistory(DatabaseFile());
  // Stops the test on a different count, since the loop indexes `expected` by row.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const tHistoryRow& row = rows[i];
    EXPECT_EQ(row.action, expected[i].action);
    ASSERT_TRUE(row.has_certificate);
    EXPECT_EQ(GuidText(ToGuid(row.id)), expected[i].id);
    EXPECT_EQ(row.type, expected[i].type);
    EXPECT_EQ(row.subject_cn, expected[i].subject);
    EXPECT_EQ(row.issuer_cn, expected[i].issuer);
    EXPECT_EQ(row.fingerprint_hex, OpensslFingerprint(Material(expected[i].file)));
    // In-process and in the tool alike, without a host: the OS user.
    EXPECT_EQ(row.who, OsUser());
    EXPECT_GE(row.time, started);
    EXPECT_LE(row.time, ended);
    EXPECT_EQ(row.time.size(), 20u);
  }
}

// A row may only exist for a change that took effect, so one successful add followed by five
// refused calls must leave exactly one row.
TEST_P(HistoryTest, RefusedChangesLeaveNoRow) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  tav::Guid unused;
  // The calls run here, in the order written, while the array is filled; the loop below only looks
  // at their results. The first is a duplicate although the file differs: rsa.der is refused as
  // the certificate already added from rsa.pem.
  const struct {
    const char* what;
    std::int32_t status;
  } refusals[] = {
      {"duplicate", repo->AddCertificate(Material("rsa.der").c_str(), unused)},
      {"not a certificate", repo->AddCertificate(Material("garbage.bin").c_str(), unused)},
      {"wrong password",
       repo->AddCertificateWithKey(Material("ec.pem").c_str(), Material("ec.p8enc.pem").c_str(), "wrong", unused)},
      {"key of another certificate",
       repo->AddCertificateWithKey(Material("rsa.pem").c_str(), Material("ec.p8enc.pem").c_str(), kPassword, unused)},
      {"unknown identifier", repo->RemoveCertificate(tav::Guid())},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    EXPECT_NE(refusal.status, kStatusOk);
  }
  EXPECT_EQ(ReadHistory(DatabaseFile()).size(), 1u);
}

TEST_P(HistoryTest, RowsCannotBeChangedOrDeleted) {
  tav::Guid id;
  ASSERT_EQ(OpenRepo()->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  // The add above matters: a row trigger fires only for rows a statement matches, so on an empty
  // table these would succeed. TRUNCATE is listed because PostgreSQL does not fire DELETE triggers
  // for it.
  for (const char* sql : {"UPDATE history SET who = 'someone else'", "DELETE FROM history",
                          "UPDATE history SET action = 'remove' WHERE seq = 1", "TRUNCATE history"}) {
    SCOPED_TRACE(sql);
    if (GetParam() == tBackendKind::kSqlite) {
      // SQLite has no TRUNCATE; its DELETE without WHERE meets the trigger.
      EXPECT_EQ(ExecuteSql(DatabaseFile(), sql), std::strncmp(sql, "TRUNCATE", 8) == 0 ? SQLITE_ERROR : SQLITE_CONSTRAINT);
    } else {
      EXPECT_FALSE(RawSql(sql));
    }
  }
  // An error alone would not prove the row survived, so its content is read again.
  const std::vector<tHistoryRow> rows = ReadHistory(DatabaseFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].who, OsUser());
  EXPECT_EQ(rows[0].action, "add");
}

// schema-v1.sql is a store the schema-1 code made: a trusted root and a
// client certificate with its key and a chain certificate.
TEST_F(HistoryFileTest, SchemaOneStoreGainsTheHistory) {
  const std::string database = DatabaseFile();
  // Nothing has opened the store yet, so its directory is made here; cutting the path at the last
  // '/' gives that directory.
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(database.substr(0, database.rfind('/'))) + " && sqlite3 " +
                       Quote(database) + " < " + Quote(CERTSTORE_TEST_SCHEMA_V1)),
            0);
  // Has to come before the version is read: opening the store for this listing is what upgrades
  // the file.
  const std::vector<tListedCertificate> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(GuidText(listed[0].id), "{91052BE5-83DD-4894-9B46-2160D34A1C40}");
  EXPECT_EQ(GuidText(listed[1].id), "{D361812D-69FC-422C-A756-1947C047AE2B}");
  std::string out;
  ASSERT_EQ(RunCommand("sqlite3 " + Quote(database) + " 'PRAGMA user_version'", &out), 0);
  EXPECT_EQ(out, std::to_string(internal::tCertificateStore::SchemaVersion()) + "\n");
  // The upgrade makes up no "add" rows for certificates that were there before it.
  EXPECT_TRUE(ReadHistory(database).empty());

  // The client's key and chain came through; its removal is recorded.
  {
    std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(database);
    ASSERT_NE(store, nullptr);
    std::vector<std::uint8_t> der, key;
    std::vector<std::vector<std::uint8_t>> chain;
    ASSERT_EQ(store->CertificateMaterial(FromGuid(listed[1].id), der, chain, key), kStatusOk);
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_FALSE(key.empty());
  }
  ASSERT_EQ(OpenRepo()->RemoveCertificate(listed[1].id), kStatusOk);
  const std::vector<tHistoryRow> rows = ReadHistory(database);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "remove");
  EXPECT_EQ(rows[0].subject_cn, "Chain Leaf");
  EXPECT_EQ(rows[0].issuer_cn, "Chain CA");
  EXPECT_EQ(rows[0].type, 2);
  EXPECT_EQ(IntegrityCheck(database), "ok");
}

// The file claims one version more than this code knows, so opening must fail, hand out no
// repository and leave every byte as it was.
TEST_F(HistoryFileTest, NewerSchemaIsLeftUntouched) {
  const std::string database = DatabaseFile();
  const std::string newer = std::to_string(internal::tCertificateStore::SchemaVersion() + 1);
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(database.substr(0, database.rfind('/'))) + " && sqlite3 " +
                       Quote(database) + " 'CREATE TABLE certificate (x); PRAGMA user_version = " + newer + "'"),
            0);
  const std::string before = ReadFileBytes(database);
  certificateManagement::iCertificateRepo* repo = nullptr;
  EXPECT_EQ(GetCertificateRepo(&repo), kStatusDatabaseError);
  EXPECT_EQ(repo, nullptr);
  // Compared inside EXPECT_TRUE so that a failure does not print the binary content of both files.
  EXPECT_TRUE(ReadFileBytes(database) == before) << "the file was written";
}

TEST_P(HistoryTest, LibraryHandsTheHistoryToReaders) {
  tav::Guid id;
  ASSERT_EQ(OpenRepo()->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  ASSERT_EQ(OpenRepo()->RemoveCertificate(id), kStatusOk);
  iCertificateHistoryRepo* raw = nullptr;
  ASSERT_EQ(GetCertificateHistoryRepo(&raw), kStatusOk);
  // Takes ownership of the repository handed out through the raw pointer.
  std::unique_ptr<iCertificateHistoryRepo> repo(raw);
  std::vector<tHistoryChange> changes;
  ASSERT_EQ(repo->ReadChanges("", changes), kStatusOk);
  ASSERT_EQ(changes.size(), 2u);
  const std::vector<tHistoryRow> rows = ReadHistory(DatabaseFile());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].sequence, rows[i].seq);
    EXPECT_EQ(changes[i].time, rows[i].time);
    EXPECT_EQ(changes[i].action, i == 0 ? "add" : "remove");
    EXPECT_TRUE(changes[i].has_certificate);
    EXPECT_EQ(GuidText(changes[i].id), GuidText(id));
    EXPECT_EQ(changes[i].sha256, OpensslFingerprint(Material("rsa.pem")));
    EXPECT_EQ(changes[i].type, 1);
    EXPECT_EQ(changes[i].subject_cn, "RSA Test Root");
    EXPECT_EQ(changes[i].issuer_cn, "RSA Test Root");
    EXPECT_EQ(changes[i].who, OsUser());
  }
  // `changes` still holds two entries from the first call, so an empty result also shows that
  // ReadChanges replaces the content and does not append.
  ASSERT_EQ(repo->ReadChanges("9999-01-01T00:00:00Z", changes), kStatusOk);
  EXPECT_TRUE(changes.empty());
}

TEST_P(HistoryTest, ToolPrintsTheHistorySinceADate) {
  tav::Guid id;
  ASSERT_EQ(OpenRepo()->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  ASSERT_EQ(OpenRepo()->RemoveCertificate(id), kStatusOk);
  std::string out;
  ASSERT_EQ(RunAdminTool("history", &out), 0) << out;
  const std::string fingerprint = OpensslFingerprint(Material("rsa.pem"));
  const std::string tail = "  " + GuidText(id) + "  trusted  \"RSA Test Root\" (issuer \"RSA Test Root\")  SHA-256 " +
                           fingerprint + "  by " + OsUser() + "\n";
  // Two lines, each made of a 20-character time, 2 spaces, the action padded to 7 and the tail.
  // The times are not known in advance, so only their length is checked.
  ASSERT_EQ(out.size(), 2 * (20 + 2 + 7 + tail.size())) << out;
  // Skips the first line's time. The 9 characters before the tail are 2 spaces and the padded
  // action; the last line is cut from the end in the same way.
  EXPECT_EQ(out.substr(20, 9 + tail.size()), "  add    " + tail) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size() - 9), "  remove " + tail) << out;

  const std::time_t now = std::time(nullptr);
  // Going back an hour keeps the rows in range when midnight UTC passes between the changes and
  // this call. The date two days ahead lies after them in either case.
  ASSERT_EQ(RunAdminTool("history --since " + Utc(now - 3600).substr(0, 10), &out), 0) << out;
  EXPECT_EQ(out.size(), 2 * (20 + 2 + 7 + tail.size())) << out;
  ASSERT_EQ(RunAdminTool("history --since " + Utc(now + 86400 * 2).substr(0, 10), &out), 0) << out;
  EXPECT_EQ(out, "");
  // A missing value, a word, a thirteenth month and an unknown option must all end with exit
  // status 2.
  for (const char* bad : {"--since", "--since yesterday", "--since 2026-13-01", "--until 2026-01-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunAdminTool(std::string("history ") + bad, &out), 2) << out;
  }
}

}  // namespace
}  // namespace zr::certstore::testing
