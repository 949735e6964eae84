/*
 * Drives a pool of SQLite connections through Acquire and Release and checks which connection each
 * later Acquire hands back. The raw sqlite3 handle serves as the connection's identity: the tests
 * note it before Release and compare it with what comes out next. Databases and temporary
 * directories come from the tStoreTest fixture. Where a test needs interference from outside the
 * pool, it removes the files, forks, or opens a second connection to the same file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

using internal::tCertificateStore;
using internal::tStorePool;

// The check inside is non-fatal, so a listing that fails still returns the number of rows visited
// up to then.
std::size_t CountCertificates(tCertificateStore& store) {
  std::size_t count = 0;
  EXPECT_EQ(store.ForEachCertificate([&](const internal::tListedRow&) { ++count; }), kStatusOk);
  return count;
}

// A connection of its own, as another process or a damaged writer would
// have it.
struct tRawDatabase {
  // There is no SQLITE_OPEN_CREATE here, so the file must exist already: build this after a store
  // has opened the path.
  explicit tRawDatabase(const std::string& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr); }
  // SQLite can hand back a handle even when the open failed, and closing a null one does nothing,
  // so no check is needed.
  ~tRawDatabase() { sqlite3_close_v2(db); }
  bool Run(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3* db = nullptr;
};

using StorePoolTest = tStoreTest;

TEST_F(StorePoolTest, ReusesAConnectionOnlyForItsOwnPath) {
  tStorePool pool(4);
  const std::string first = TempPath("first/certificates.db");
  const std::string second = TempPath("second/certificates.db");
  std::unique_ptr<tCertificateStore> store = pool.Acquire(first);
  ASSERT_NE(store, nullptr);
  // Kept for comparison only. The pointer is not used to reach the database once the store has
  // gone back to the pool.
  sqlite3* const kept = store->Handle();
  pool.Release(std::move(store));

  // The first connection lies idle in the pool at this moment, so a pool that ignored the path
  // would hand it out here.
  std::unique_ptr<tCertificateStore> other = pool.Acquire(second);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->Handle(), kept);
  EXPECT_EQ(other->Path(), second);
  std::unique_ptr<tCertificateStore> again = pool.Acquire(first);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Handle(), kept);
}

// The store's database removed or replaced under a running host: the kept
// connection still holds the old file, so the next request must not get it.
TEST_F(StorePoolTest, ForgetsConnectionsToAFileThatIsGone) {
  tStorePool pool(4);
  const std::string database = DatabaseFile();
  std::unique_ptr<tCertificateStore> store = pool.Acquire(database);
  ASSERT_NE(store, nullptr);
  internal::tIdentifier id;
  const std::string file = Material("rsa.pem");
  ASSERT_EQ(store->AddCertificate(file.c_str(), file.size(), id), kStatusOk);
  pool.Release(std::move(store));

  // Removing the whole directory takes any log files beside the database along with it, and makes
  // the next Acquire create the directory again.
  std::filesystem::remove_all(std::filesystem::path(database).parent_path());
  store = pool.Acquire(database);
  ASSERT_NE(store, nullptr);
  // One certificate went into the old file, so a count of 1 would mean the unlinked file is still
  // being read.
  EXPECT_EQ(CountCertificates(*store), 0u);
  EXPECT_TRUE(std::filesystem::exists(database));
}

TEST_F(StorePoolTest, AForkedChildOpensItsOwnConnection) {
  tStorePool pool(4);
  std::unique_ptr<tCertificateStore> store = pool.Acquire(DatabaseFile());
  ASSERT_NE(store, nullptr);
  sqlite3* const kept = store->Handle();
  pool.Release(std::move(store));

  // The child gets a copy of the pool with the idle connection in it. SQLite forbids using a
  // connection across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<tCertificateStore> own = pool.Acquire(DatabaseFile());
    internal::tIdentifier id;
    const std::string file = Material("ec.pem");
    // A gtest failure recorded in the child would be lost with its memory, so the verdict is
    // gathered in a bool and travels as the exit status.
    const bool ok = own != nullptr && own->OwnerProcess() == static_cast<long>(::getpid()) &&
                    own->AddCertificate(file.c_str(), file.size(), id) == kStatusOk;
    // Leaving through _exit skips destructors and the fixture's TearDown, which would otherwise
    // delete directories the parent is still using.
    pool.Release(std::move(own));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The child neither used nor closed the parent's connection.
  store = pool.Acquire(DatabaseFile());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Handle(), kept);
  // The parent added nothing, so the one certificate is the child's, read through the parent's old
  // connection.
  EXPECT_EQ(CountCertificates(*store), 1u);
}

// However its last listing ended, a kept connection goes back to the pool
// holding no read snapshot: one would hide later changes from the next
// request and keep every checkpoint from emptying the log.
TEST_F(StorePoolTest, AKeptConnectionHoldsNoSnapshotAfterAListing) {
  enum class tEnd { kComplete, kVisitorRaises, kDamagedRow };
  const struct {
    const char* name;
    tEnd end;
  } cases[] = {
      {"the listing completes", tEnd::kComplete},
      {"the visitor raises on the first row", tEnd::kVisitorRaises},
      {"the second row is damaged", tEnd::kDamagedRow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = FreshDatabase();
    tStorePool pool(4);
    std::unique_ptr<tCertificateStore> store = pool.Acquire(database);
    ASSERT_NE(store, nullptr);
    internal::tIdentifier id;
    for (const char* name : {"rsa.pem", "ec.pem"}) {
      const std::string file = Material(name);
      ASSERT_EQ(store->AddCertificate(file.c_str(), file.size(), id), kStatusOk);
    }
    // Opened after Acquire, which has created the file by then.
    tRawDatabase raw(database);
    switch (c.end) {
      case tEnd::kComplete:
        EXPECT_EQ(CountCertificates(*store), 2u);
        break;
      case tEnd::kVisitorRaises:
        // The exception leaves on the first of two rows, so the read has to be ended during
        // unwinding rather than by reaching the last row.
        EXPECT_THROW(store->ForEachCertificate([](const internal::tListedRow&) { throw std::runtime_error("visitor"); }),
                     std::runtime_error);
        break;
      case tEnd::kDamagedRow:
        ASSERT_TRUE(raw.Run("PRAGMA ignore_check_constraints = ON; "
                            "UPDATE certificate SET id = zeroblob(15) WHERE seq = 2"));
        EXPECT_EQ(store->ForEachCertificate([](const internal::tListedRow&) {}), kStatusDatabaseError);
        // A full-length id makes the row readable again, which the final count of 3 depends on.
        ASSERT_TRUE(raw.Run("UPDATE certificate SET id = randomblob(16) WHERE seq = 2"));
        break;
    }
    EXPECT_TRUE(store->Idle());
    pool.Release(std::move(store));

    // Opened outside the pool, so the third certificate is a change the kept connection did not
    // make itself.
    std::unique_ptr<tCertificateStore> other = tCertificateStore::Open(database);
    ASSERT_NE(other, nullptr);
    const std::string file = Material("ed.pem");
    ASSERT_EQ(other->AddCertificate(file.c_str(), file.size(), id), kStatusOk);
    int log_frames = -1;
    int checkpointed = -1;
    // A truncating checkpoint returns SQLITE_BUSY while a reader still needs the log, so SQLITE_OK
    // shows that no snapshot is left.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(raw.db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &checkpointed),
              SQLITE_OK);
    store = pool.Acquire(database);
    ASSERT_NE(store, nullptr);
    // Two certificates from the start and one from the other connection; an old snapshot would
    // still show 2.
    EXPECT_EQ(CountCertificates(*store), 3u);
  }
}

}  // namespace
}  // namespace zr::certstore::testing
