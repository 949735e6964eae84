#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/PostgresBackend.h"
#include "platform/certstore/internal/StoreLocation.h"
#include "tests/platform/certstore/PostgresTestServer.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

using internal::tBackendKind;
using internal::tPostgresBackend;

TEST(StoreLocationTest, BackendAndDisplayedForm) {
  struct tCase {
    const char* location;
    tBackendKind kind;
    bool password;
    const char* displayed;
  } const cases[] = {
      {"/var/lib/zrcertstor/certificates.db", tBackendKind::kSqlite, false, "/var/lib/zrcertstor/certificates.db"},
      {"relative/store.db", tBackendKind::kSqlite, false, "relative/store.db"},
      {"/srv/a=b.db", tBackendKind::kSqlite, false, "/srv/a=b.db"},
      {"./store=1.db", tBackendKind::kSqlite, false, "./store=1.db"},
      // Taken for a mistyped connection string, never created as a file.
      {"store=1.db", tBackendKind::kPostgres, false, "(a connection string libpq cannot read)"},
      {"postgresql://db.example/certs", tBackendKind::kPostgres, false, "postgresql://db.example/certs"},
      {"postgres://u@db.example:5433/certs?sslmode=verify-full", tBackendKind::kPostgres, false,
       "postgres://u@db.example:5433/certs?sslmode=verify-full"},
      {"postgresql://u:s3cret@db.example/certs", tBackendKind::kPostgres, true, "postgresql://u@db.example/certs"},
      {"postgresql://u:s3cret@db.example:5432/certs?password=x&sslmode=require", tBackendKind::kPostgres, true,
       "postgresql://u@db.example:5432/certs?sslmode=require"},
      {"postgresql:///certs?host=/run/postgresql&password=x", tBackendKind::kPostgres, true,
       "postgresql:///certs?host=/run/postgresql"},
      // libpq decodes parameter names as well as values.
      {"postgresql://u@db.example/certs?pass%77ord=x&sslmode=require", tBackendKind::kPostgres, true,
       "postgresql://u@db.example/certs?sslmode=require"},
      // The client key's passphrase is no login password, but a secret all the same.
      {"postgresql://u@db.example/certs?sslpassword=k3y&sslmode=verify-full", tBackendKind::kPostgres, false,
       "postgresql://u@db.example/certs?sslmode=verify-full"},
      {"host=db.example sslpassword=k3y dbname=certs", tBackendKind::kPostgres, false,
       "dbname='certs' host='db.example'"},
      // An unknown parameter makes the URI unreadable; it may be a misspelt password.
      {"postgresql://u@db.example/certs?PASSWORD=x", tBackendKind::kPostgres, false,
       "(a connection string libpq cannot read)"},
      {"host=db.example dbname=certs", tBackendKind::kPostgres, false, "dbname='certs' host='db.example'"},
      {"host=db.example password='it\\'s' dbname=certs", tBackendKind::kPostgres, true,
       "dbname='certs' host='db.example'"},
      {" host = db.example password='unterminated", tBackendKind::kPostgres, false,
       "(a connection string libpq cannot read)"},
      {"service=certstore", tBackendKind::kPostgres, false, "service='certstore'"},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(internal::BackendOf(c.location), c.kind);
    if (c.kind == tBackendKind::kPostgres) {
      EXPECT_EQ(internal::HoldsPassword(c.location), c.password);
    }
    EXPECT_EQ(internal::DisplayedLocation(c.location), c.displayed);
  }
}

using internal::tCertificateStore;

std::unique_ptr<tCertificateStore> OpenStore(const std::string& conninfo) {
  std::string error;
  std::unique_ptr<tCertificateStore> store = tCertificateStore::Open(conninfo, tCertificateStore::tWalFiles::kKeep, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

std::int32_t Add(tCertificateStore& store, const std::string& file) {
  internal::tIdentifier id;
  return store.AddCertificate(file.c_str(), file.size(), id);
}

std::size_t Count(tCertificateStore& store) {
  std::size_t rows = 0;
  EXPECT_EQ(store.ForEachCertificate([&](const internal::tListedRow&) { ++rows; }), kStatusOk);
  return rows;
}

std::unique_ptr<tPostgresBackend> OpenBackend(const std::string& conninfo) {
  std::string error;
  std::unique_ptr<tPostgresBackend> backend = tPostgresBackend::Open(conninfo, error);
  EXPECT_NE(backend, nullptr) << error;
  return backend;
}

class PostgresBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CERTSTORE_REQUIRE_POSTGRES(server_);
    conninfo_ = server_.NewDatabase();
  }
  tPostgresTestServer& server_ = tPostgresTestServer::Shared();
  std::string conninfo_;
};

TEST_F(PostgresBackendTest, HostsStartingTogetherCreateTheSchemaOnce) {
  constexpr int kHosts = 12;
  std::atomic<int> opened{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.emplace_back([&] {
      while (!go) {
        std::this_thread::yield();
      }
      std::string error;
      if (tPostgresBackend::Open(conninfo_, error) != nullptr) {
        ++opened;
      }
    });
  }
  go = true;
  for (std::thread& host : hosts) {
    host.join();
  }
  EXPECT_EQ(opened, kHosts);
  EXPECT_EQ(server_.Query(conninfo_, "SELECT count(*)::text || ':' || max(version) FROM zrcertstor_schema"),
            "1:" + std::to_string(tPostgresBackend::kSchemaVersion));
}

TEST_F(PostgresBackendTest, ASchemaOfANewerStoreIsLeftUntouched) {
  ASSERT_NE(OpenBackend(conninfo_), nullptr);
  ASSERT_TRUE(server_.Sql(conninfo_, "UPDATE zrcertstor_schema SET version = 99; CREATE TABLE later_table (x int)"));
  std::string error;
  EXPECT_EQ(tPostgresBackend::Open(conninfo_, error), nullptr);
  EXPECT_NE(error.find("version 99"), std::string::npos) << error;
  EXPECT_EQ(server_.Query(conninfo_, "SELECT version::text FROM zrcertstor_schema"), "99");
  // A database of some other program's tables is not taken over either.
  const std::string foreign = server_.NewDatabase();
  ASSERT_TRUE(server_.Sql(foreign, "CREATE TABLE certificate (name text)"));
  EXPECT_EQ(tPostgresBackend::Open(foreign, error), nullptr);
  EXPECT_EQ(server_.Query(foreign, "SELECT to_regclass('zrcertstor_schema')::text"), "");
}

TEST_F(PostgresBackendTest, PasswordsComeOnlyFromLibpqsOwnMeans) {
  const std::string login = server_.LoginConninfo(conninfo_);
  ASSERT_TRUE(server_.Sql(conninfo_, "GRANT ALL ON SCHEMA public TO zrtest_login"));
  const std::string passfile = MaterialDir() + "/../pgpass-" + std::to_string(::getpid());
  ::unsetenv("PGPASSWORD");
  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  std::string error;
  ::unlink(passfile.c_str());
  EXPECT_EQ(tPostgresBackend::Open(login, error), nullptr);
  EXPECT_NE(error.find("password"), std::string::npos) << error;

  WriteFileBytes(passfile, "*:*:*:zrtest_login:" + server_.LoginPassword() + "\n");
  ::chmod(passfile.c_str(), 0600);
  EXPECT_NE(tPostgresBackend::Open(login, error), nullptr) << error;
  // Even the right password is refused in the connection string, and the
  // message does not repeat it.
  EXPECT_EQ(tPostgresBackend::Open(login + " password=" + server_.LoginPassword(), error), nullptr);
  EXPECT_EQ(error.find(server_.LoginPassword()), std::string::npos) << error;
  EXPECT_NE(error.find(".pgpass"), std::string::npos) << error;
  ::unlink(passfile.c_str());
  ::unsetenv("PGPASSFILE");
}

TEST_F(PostgresBackendTest, ASessionEndedByTheServerIsReplacedAtTheNextRequest) {
  std::unique_ptr<tCertificateStore> store = OpenStore(conninfo_);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(server_.TerminateSessions(conninfo_));
  EXPECT_FALSE(store->Idle());
  EXPECT_EQ(Add(*store, Material("rsa.pem")), kStatusOk);
  ASSERT_TRUE(server_.TerminateSessions(conninfo_));
  EXPECT_EQ(Count(*store), 1u);
  EXPECT_TRUE(store->Idle());
}

TEST(PostgresOutageTest, AStoppedServerFailsRequestsUntilItIsBack) {
  const std::unique_ptr<tPostgresTestServer> server = tPostgresTestServer::StartPrivate();
  CERTSTORE_REQUIRE_POSTGRES(*server);
  const std::string conninfo = server->NewDatabase();
  std::unique_ptr<tCertificateStore> store = OpenStore(conninfo);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(Add(*store, Material("rsa.pem")), kStatusOk);

  ASSERT_TRUE(server->Stop());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(store->Idle());
  EXPECT_EQ(Add(*store, Material("ec.pem")), kStatusDatabaseError);
  EXPECT_EQ(store->ForEachCertificate([](const internal::tListedRow&) {}), kStatusDatabaseError);
  EXPECT_FALSE(store->ReadChangeMark().Known());
  std::string error;
  EXPECT_EQ(tCertificateStore::Open(conninfo, tCertificateStore::tWalFiles::kKeep, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Not a speed figure: nothing may wait past the documented connect_timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(internal::tPgConnection::kDefaultConnectTimeoutSeconds));

  ASSERT_TRUE(server->Start());
  EXPECT_EQ(Add(*store, Material("ec.pem")), kStatusOk);
  EXPECT_EQ(Count(*store), 2u);
}

}  // namespace
}  // namespace zr::certstore::testing
