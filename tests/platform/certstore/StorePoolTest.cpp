#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

using internal::tCertificateStore;
using internal::tStorePool;

std::size_t CountCertificates(tCertificateStore& store) {
  std::size_t count = 0;
  EXPECT_EQ(store.ForEachCertificate([&](const internal::tListedRow&) { ++count; }), kStatusOk);
  return count;
}

using StorePoolTest = tStoreTest;

TEST_F(StorePoolTest, ReusesAConnectionOnlyForItsOwnPath) {
  tStorePool pool(4);
  const std::string first = TempPath("first/certificates.db");
  const std::string second = TempPath("second/certificates.db");
  std::unique_ptr<tCertificateStore> store = pool.Acquire(first);
  ASSERT_NE(store, nullptr);
  sqlite3* const kept = store->Handle();
  pool.Release(std::move(store));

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

  std::filesystem::remove_all(std::filesystem::path(database).parent_path());
  store = pool.Acquire(database);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(CountCertificates(*store), 0u);
  EXPECT_TRUE(std::filesystem::exists(database));
}

TEST_F(StorePoolTest, AForkedChildOpensItsOwnConnection) {
  tStorePool pool(4);
  std::unique_ptr<tCertificateStore> store = pool.Acquire(DatabaseFile());
  ASSERT_NE(store, nullptr);
  sqlite3* const kept = store->Handle();
  pool.Release(std::move(store));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<tCertificateStore> own = pool.Acquire(DatabaseFile());
    internal::tIdentifier id;
    const std::string file = Material("ec.pem");
    const bool ok = own != nullptr && own->OwnerProcess() == static_cast<long>(::getpid()) &&
                    own->AddCertificate(file.c_str(), file.size(), id) == kStatusOk;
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
  EXPECT_EQ(CountCertificates(*store), 1u);
}

}  // namespace
}  // namespace zr::certstore::testing
