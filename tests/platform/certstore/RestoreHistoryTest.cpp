// Which history rows a restore keeps: each row of the store's history that
// the backup lacks exactly once and in order, none that it holds twice,
// whatever the rows look like and wherever the backup came from.

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/StoreBackup.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

// Rows as the store records them, equal in every column one reads: the same
// second, action, certificate, fingerprint, type, names and user. "twin"
// carries an identity as a row recorded now does; "legacy" has none, as a
// row recorded before rows had one.
const char kTwinColumns[] =
    "INSERT INTO history (time, action, certificate_id, fingerprint, type, subject_cn, issuer_cn, who, event_id) "
    "VALUES ('2026-12-24T05:00:00Z', 'add', x'00112233445566778899AABBCCDDEEFF', zeroblob(32), 1, 'Twin', "
    "'Twin CA', 'alice', ";
const std::string kTwinSql = std::string(kTwinColumns) + "randomblob(16))";
const std::string kLegacySql = std::string(kTwinColumns) + "NULL)";

// Each row of the history, oldest first, named by what it is.
const char kLabelsSql[] =
    "SELECT CASE WHEN action = 'restore' THEN 'restore by ' || who WHEN event_id IS NULL THEN 'legacy' "
    "ELSE 'twin' END FROM history ORDER BY seq";
const char kRowsSql[] =
    "SELECT seq || ' ' || time || ' ' || action || ' ' || who || ' ' || coalesce(hex(event_id), '-') "
    "FROM history ORDER BY seq";
const char kIdentitiesSql[] = "SELECT hex(event_id) FROM history WHERE event_id IS NOT NULL";

bool Append(const std::string& database, const std::string& sql) {
  return RunCommand("sqlite3 " + Quote(database) + " " + Quote(sql)) == 0;
}

class RestoreHistoryTest : public tStoreTest {
 protected:
  // Runs the steps, separated by spaces: "twin" and "legacy" append such a
  // row; "backupN" backs the store up as backup N; "foreignN" makes backup
  // N of another store that holds two twins; "restoreN:WHO" restores
  // backup N as WHO.
  void Run(const std::string& steps) {
    std::istringstream words(steps);
    for (std::string step; words >> step;) {
      SCOPED_TRACE(step);
      std::string reason;
      if (step == "twin" || step == "legacy") {
        ASSERT_TRUE(Append(DatabaseFile(), step == "twin" ? kTwinSql : kLegacySql));
      } else if (step.rfind("backup", 0) == 0) {
        ASSERT_TRUE(internal::BackupStore(DatabaseFile(), Backup(step.substr(6)), reason)) << reason;
      } else if (step.rfind("foreign", 0) == 0) {
        const std::string other = TempPath("other-" + step + "/certificates.db");
        ASSERT_NE(internal::tCertificateStore::Open(other), nullptr);
        ASSERT_TRUE(Append(other, kTwinSql + ";" + kTwinSql));
        ASSERT_TRUE(internal::BackupStore(other, Backup(step.substr(7)), reason)) << reason;
      } else {
        const std::size_t colon = step.find(':');
        ASSERT_EQ(step.rfind("restore", 0), 0u);
        ASSERT_NE(colon, std::string::npos);
        const std::string backup = Backup(step.substr(7, colon - 7));
        const std::vector<std::string> held = Query(backup, kRowsSql);
        const std::vector<std::string> before = Query(DatabaseFile(), kIdentitiesSql);
        ASSERT_TRUE(internal::RestoreStore(DatabaseFile(), backup, step.substr(colon + 1), reason)) << reason;
        // The backup's rows come first, as they were; every row the store
        // had is still there once.
        std::vector<std::string> after = Query(DatabaseFile(), kRowsSql);
        ASSERT_GE(after.size(), held.size());
        after.resize(held.size());
        EXPECT_EQ(after, held);
        const std::vector<std::string> identities = Query(DatabaseFile(), kIdentitiesSql);
        const std::multiset<std::string> counted(identities.begin(), identities.end());
        for (const std::string& identity : before) {
          EXPECT_EQ(counted.count(identity), 1u) << identity;
        }
        EXPECT_EQ(std::set<std::string>(identities.begin(), identities.end()).size(), identities.size());
      }
    }
  }

 private:
  std::string Backup(const std::string& number) { return TempPath("history-" + number + ".backup"); }
};

TEST_F(RestoreHistoryTest, EveryRowTheBackupLacksIsKeptOnce) {
  const struct {
    const char* what;
    const char* steps;
    std::vector<std::string> history;
  } cases[] = {
      {"equal rows within one second before and after the backup", "twin twin backup1 twin twin restore1:root",
       {"twin", "twin", "twin", "twin", "restore by root"}},
      // It shares no row with this store, however alike the rows look.
      {"a backup from another store", "twin twin twin foreign1 restore1:root",
       {"twin", "twin", "twin", "twin", "twin", "restore by root"}},
      // The two restore rows may well be equal in every column too.
      {"the same backup restored twice", "twin backup1 twin restore1:root restore1:root",
       {"twin", "twin", "restore by root", "restore by root"}},
      {"an older backup after a newer one", "twin backup1 twin backup2 twin restore2:alice restore1:bob",
       {"twin", "twin", "twin", "restore by alice", "restore by bob"}},
      {"a newer backup after an older one", "twin backup1 twin backup2 twin restore1:alice restore2:bob",
       {"twin", "twin", "twin", "restore by alice", "restore by bob"}},
      // Backup 2 holds a restore's history and a change made after it.
      {"backups of a restored store",
       "twin backup1 twin restore1:alice twin backup2 twin restore1:bob restore2:carol",
       {"twin", "twin", "restore by alice", "twin", "twin", "restore by bob", "restore by carol"}},
      {"rows without identity before and after the backup", "legacy legacy backup1 legacy twin restore1:root",
       {"legacy", "legacy", "legacy", "twin", "restore by root"}},
      {"rows without identity, an older backup after a newer one",
       "legacy backup1 legacy backup2 legacy restore2:alice restore1:bob",
       {"legacy", "legacy", "legacy", "restore by alice", "restore by bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshDatabase();
    ASSERT_NE(internal::tCertificateStore::Open(DatabaseFile()), nullptr);
    Run(c.steps);
    EXPECT_EQ(Query(DatabaseFile(), kLabelsSql), c.history);
    EXPECT_EQ(IntegrityCheck(DatabaseFile()), "ok");
  }
}

// A store of schema 3 keeps its rows as they are; rows recorded after the
// migration have an identity, and a backup made before it restores with
// every row once.
TEST_F(RestoreHistoryTest, SchemaThreeStoreGainsRowIdentities) {
  const std::string database = DatabaseFile();
  internal::tIdentifier id{};
  {
    std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(database);
    ASSERT_NE(store, nullptr);
    const std::string rsa = Material("rsa.pem");
    ASSERT_EQ(store->AddCertificate(rsa.data(), rsa.size(), id), kStatusOk);
  }
  ASSERT_TRUE(Append(database,
                     "DROP INDEX history_event; ALTER TABLE history DROP COLUMN event_id; PRAGMA user_version = 3"));
  const std::string backup = TempPath("schema-3.backup");
  std::string reason;
  ASSERT_TRUE(internal::BackupStore(database, backup, reason)) << reason;
  {
    std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(database);
    ASSERT_NE(store, nullptr);
    const std::string ed = Material("ed.pem");
    ASSERT_EQ(store->AddCertificate(ed.data(), ed.size(), id), kStatusOk);
  }
  EXPECT_EQ(Query(database, "PRAGMA user_version"),
            std::vector<std::string>{std::to_string(internal::tCertificateStore::SchemaVersion())});
  const std::vector<std::string> identities =
      Query(database, "SELECT coalesce(length(event_id), 'none') FROM history ORDER BY seq");
  EXPECT_EQ(identities, (std::vector<std::string>{"none", "16"}));
  const std::vector<std::string> rows = Query(database, kRowsSql);

  ASSERT_TRUE(internal::RestoreStore(database, backup, "root", reason)) << reason;
  std::vector<std::string> restored = Query(database, kRowsSql);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_NE(restored.back().find(" restore root "), std::string::npos) << restored.back();
  restored.pop_back();
  EXPECT_EQ(restored, rows);
  EXPECT_EQ(Query(database, "SELECT count(*) FROM certificate"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace zr::certstore::testing
