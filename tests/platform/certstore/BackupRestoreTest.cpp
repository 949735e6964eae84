#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/History.h"
#include "platform/certstore/internal/StoreBackup.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

std::set<std::string> Identifiers(const std::vector<tListedCertificate>& listed) {
  std::set<std::string> ids;
  for (const tListedCertificate& c : listed) {
    ids.insert(GuidText(c.id));
  }
  return ids;
}

void ExpectSound(const std::string& database) {
  EXPECT_EQ(IntegrityCheck(database), "ok");
  EXPECT_TRUE(Query(database, "PRAGMA foreign_key_check").empty());
}

// A backup is consistent when it is sound and its history's adds less its
// removals are exactly the certificates in it, since each change wrote its
// row in its own transaction (one statement: one snapshot).
void ExpectConsistent(const std::string& database) {
  ExpectSound(database);
  EXPECT_EQ(Query(database,
                  "SELECT (SELECT group_concat(h) FROM (SELECT hex(id) AS h FROM certificate ORDER BY 1)) IS "
                  "(SELECT group_concat(h) FROM (SELECT hex(certificate_id) AS h FROM history "
                  "WHERE action != 'restore' GROUP BY certificate_id "
                  "HAVING sum(action = 'add') - sum(action = 'remove') = 1 ORDER BY 1))"),
            std::vector<std::string>{"1"});
}

class BackupRestoreTest : public tStoreTest {
 protected:
  tav::Guid Add(const std::string& file) {
    tav::Guid id;
    EXPECT_EQ(OpenRepo()->AddCertificate(file.c_str(), id), kStatusOk) << file;
    return id;
  }
};

TEST_F(BackupRestoreTest, RoundTripThroughTheTool) {
  Add(Material("rsa.pem"));
  tav::Guid client;
  ASSERT_EQ(OpenRepo()->AddCertificateWithKey(Material("chain.pem").c_str(), Material("ec.p8enc.pem").c_str(),
                                              kPassword, client),
            kStatusOk);
  const std::set<std::string> saved = Identifiers(List());
  const std::string backup = TempPath("store.backup");
  std::string out;
  ASSERT_EQ(RunAdminTool("backup " + Quote(backup), &out), 0) << out;
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // One file on its own: no log beside it, nothing left of the temporary.
  EXPECT_NE(::stat((backup + "-wal").c_str(), &info), 0);
  EXPECT_EQ(Query(backup, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  ASSERT_EQ(RunCommand("ls " + Quote(TempPath("")) + " | grep -c tmp", &out), 1) << out;

  ASSERT_EQ(OpenRepo()->RemoveCertificate(client), kStatusOk);
  Add(Material("ed.pem"));
  ASSERT_EQ(RunAdminTool("restore " + Quote(backup), &out), 0) << out;
  EXPECT_EQ(Identifiers(List()), saved);
  {
    // The key and chain came back with their certificate.
    std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(DatabaseFile());
    std::vector<std::uint8_t> der, key;
    std::vector<std::vector<std::uint8_t>> chain;
    ASSERT_EQ(store->CertificateMaterial(FromGuid(client), der, chain, key), kStatusOk);
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_FALSE(key.empty());
  }
  // The history keeps what happened after the backup, then the restore.
  EXPECT_EQ(Query(DatabaseFile(), "SELECT action FROM history ORDER BY seq"),
            (std::vector<std::string>{"add", "add", "remove", "add", "restore"}));
  EXPECT_EQ(Query(DatabaseFile(), "SELECT who = '' FROM history WHERE action = 'restore'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(IntegrityCheck(DatabaseFile()), "ok");
  // The store is still in WAL mode, its log kept beside it.
  EXPECT_EQ(Query(DatabaseFile(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(BackupRestoreTest, SchemaOneBackupIsMigratedOnRestore) {
  const std::string backup = TempPath("v1.backup");
  ASSERT_EQ(RunCommand("sqlite3 " + Quote(backup) + " < " + Quote(CERTSTORE_TEST_SCHEMA_V1)), 0);
  Add(Material("ed.pem"));
  std::string out;
  ASSERT_EQ(RunAdminTool("restore " + Quote(backup), &out), 0) << out;
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(Query(DatabaseFile(), "PRAGMA user_version"),
            std::vector<std::string>{std::to_string(internal::tCertificateStore::SchemaVersion())});
  EXPECT_EQ(Query(DatabaseFile(), "SELECT action FROM history ORDER BY seq"),
            (std::vector<std::string>{"add", "restore"}));
}

TEST_F(BackupRestoreTest, DamagedFilesAreRefusedAndTheStoreIsUntouched) {
  Add(Material("rsa.pem"));
  tav::Guid client;
  ASSERT_EQ(OpenRepo()->AddCertificateWithKey(Material("ec.pem").c_str(), Material("ec.p8enc.pem").c_str(),
                                              kPassword, client),
            kStatusOk);
  const std::string good = TempPath("good.backup");
  std::string out;
  ASSERT_EQ(RunAdminTool("backup " + Quote(good), &out), 0) << out;
  Add(Material("ed.pem"));
  const std::vector<tListedCertificate> before = List();
  const std::vector<std::string> history_before = Query(DatabaseFile(), "SELECT * FROM history");

  const std::string bytes = ReadFileBytes(good);
  // The header of the certificate table's first page, scribbled over.
  std::string scribbled = bytes;
  for (std::size_t i = 4096; i < 4096 + 16; ++i) {
    scribbled[i] = '\x5a';
  }
  struct tCase {
    const char* what;
    std::string content;  // empty: made by `sql` from the good backup
    const char* sql;
  } const cases[] = {
      {"not a database", std::string(8192, '\x17'), nullptr},
      {"cut short", bytes.substr(0, bytes.size() / 2), nullptr},
      {"a damaged page", scribbled, nullptr},
      {"a newer schema", "", "PRAGMA user_version = 99"},
      {"no schema version", "", "PRAGMA user_version = 0"},
      {"a clear private key", "", "UPDATE private_key SET encrypted_pkcs8 = x'3003020100'"},
      {"a certificate that is not one", "", "UPDATE certificate SET der = x'00' WHERE type = 1"},
      {"a key without its certificate", "", "PRAGMA foreign_keys = OFF; DELETE FROM certificate WHERE type = 2"},
      {"another kind of database", "", "DROP TABLE chain_certificate"},
      {"a history without its rows' identities", "",
       "DROP INDEX history_event; ALTER TABLE history DROP COLUMN event_id"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = TempPath("bad.backup");
    std::remove(file.c_str());
    if (c.sql == nullptr) {
      WriteFileBytes(file, c.content);
    } else {
      WriteFileBytes(file, bytes);
      ASSERT_EQ(RunCommand("sqlite3 " + Quote(file) + " " + Quote(c.sql)), 0);
    }
    EXPECT_EQ(RunAdminTool("restore " + Quote(file), &out), 1) << out;
    EXPECT_EQ(out.rfind("zrcertstor-admin: restore refused, the store is unchanged: ", 0), 0u) << out;
    const std::vector<tListedCertificate> after = List();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(Identifiers(after), Identifiers(before));
    EXPECT_EQ(Query(DatabaseFile(), "SELECT * FROM history"), history_before);
    EXPECT_EQ(IntegrityCheck(DatabaseFile()), "ok");
  }
  ASSERT_EQ(RunCommand("ls -a " + Quote(DatabaseFile().substr(0, DatabaseFile().rfind('/'))) + " | grep -c restore",
                       &out),
            1)
      << "a candidate copy was left behind: " << out;
  EXPECT_EQ(RunAdminTool("restore " + Quote(TempPath("absent")), &out), 1) << out;
}

// Writers and readers keep going while backups are taken and restored, as a
// running host would.
TEST_F(BackupRestoreTest, BackupsDuringWritesRestoreToConsistentStores) {
  const std::string key = WriteSharedKeyFile(TempPath(""));
  std::vector<std::string> files;
  for (int i = 0; i < 48; ++i) {
    files.push_back(MakeCertificateFile(TempPath(""), "load " + std::to_string(i)));
  }
  OpenRepo();  // the store exists before the first backup
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::vector<tav::Guid> mine;
      for (std::size_t round = 0; !stop; ++round) {
        const std::string& file = files[(round * 4 + static_cast<std::size_t>(w)) % files.size()];
        certificateManagement::iCertificateRepo* raw = nullptr;
        if (GetCertificateRepo(&raw) != kStatusOk) {
          ++failures;
          continue;
        }
        tRepoPtr repo(raw);
        tav::Guid id;
        const std::int32_t status =
            round % 3 == 0 ? repo->AddCertificateWithKey(file.c_str(), key.c_str(), "load", id)
                           : repo->AddCertificate(file.c_str(), id);
        // Another writer may hold the same file's certificate just now.
        if (status == kStatusOk) {
          mine.push_back(id);
        } else if (status != kStatusAlreadyInStore) {
          ++failures;
        }
        if (mine.size() > 3 && repo->RemoveCertificate(mine.front()) == kStatusOk) {
          mine.erase(mine.begin());
        }
      }
    });
  }
  // The writers are under way before the first backup.
  for (int i = 0; i < 3000 && Query(DatabaseFile(), "SELECT count(*) > 1 FROM certificate")[0] != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> backups;
  for (int i = 0; i < 6; ++i) {
    const std::string backup = TempPath("during-" + std::to_string(i) + ".backup");
    std::string reason;
    EXPECT_TRUE(internal::BackupStore(DatabaseFile(), backup, reason)) << reason;
    backups.push_back(backup);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const std::string& backup : backups) {
    SCOPED_TRACE(backup);
    ExpectConsistent(backup);
    EXPECT_NE(Query(backup, "SELECT count(*) FROM certificate"), std::vector<std::string>{"0"});
    std::string reason;
    EXPECT_TRUE(internal::RestoreStore(DatabaseFile(), backup, "tester", reason)) << reason;
    ExpectSound(DatabaseFile());
  }
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(failures.load(), 0);
  ExpectSound(DatabaseFile());
  EXPECT_EQ(Query(DatabaseFile(), "SELECT count(*) FROM history WHERE action = 'restore'"),
            std::vector<std::string>{"6"});
}

// A reader sees the store before the restore or after it, never a mix, and
// the connections the library keeps see the new content at their next use.
TEST_F(BackupRestoreTest, ReadersSeeTheOldStoreOrTheNewOne) {
  std::set<std::string> restored;
  for (int i = 0; i < 20; ++i) {
    restored.insert(GuidText(Add(MakeCertificateFile(TempPath(""), "restored " + std::to_string(i)))));
  }
  const std::string backup = TempPath("restored.backup");
  std::string reason;
  ASSERT_TRUE(internal::BackupStore(DatabaseFile(), backup, reason)) << reason;
  FreshDatabase();
  std::set<std::string> replaced;
  for (int i = 0; i < 20; ++i) {
    replaced.insert(GuidText(Add(MakeCertificateFile(TempPath(""), "replaced " + std::to_string(i)))));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, old_seen{0}, new_seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        certificateManagement::iCertificateRepo* raw = nullptr;
        if (GetCertificateRepo(&raw) != kStatusOk) {
          ++mixed;
          continue;
        }
        tRepoPtr repo(raw);
        const std::set<std::string> seen = Identifiers(List(*repo));
        if (seen == replaced) {
          ++old_seen;
        } else if (seen == restored) {
          ++new_seen;
        } else {
          ++mixed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(internal::RestoreStore(DatabaseFile(), backup, "tester", reason)) << reason;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(old_seen.load(), 0);
  EXPECT_GT(new_seen.load(), 0);
  EXPECT_EQ(Identifiers(List()), restored);
}

}  // namespace
}  // namespace zr::certstore::testing
