#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateFile.h"
#include "platform/certstore/internal/FileContent.h"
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

// A certificate made ready for a back end as the store layer does it.
struct tPrepared {
  std::vector<internal::tParsedCertificate> parsed;
  internal::tCertificateFields fields;
  internal::tNewCertificate record;
};

std::unique_ptr<tPrepared> Prepare(const std::string& path, std::uint8_t id_byte) {
  auto prepared = std::make_unique<tPrepared>();
  internal::tSecureBuffer content;
  EXPECT_EQ(internal::ReadBoundedFile(path.c_str(), path.size(), content), kStatusOk);
  EXPECT_EQ(internal::ParseCertificates(content.Bytes(), prepared->parsed), kStatusOk);
  EXPECT_EQ(internal::ExtractFields(prepared->parsed.at(0).x509.get(), prepared->fields), kStatusOk);
  prepared->record.id.fill(id_byte);
  prepared->record.type = 1;
  prepared->record.der = &prepared->parsed[0].der;
  prepared->record.fingerprint = &prepared->parsed[0].fingerprint;
  prepared->record.fields = &prepared->fields;
  return prepared;
}

std::unique_ptr<tPostgresBackend> OpenBackend(const std::string& conninfo) {
  std::string error;
  std::unique_ptr<tPostgresBackend> backend = tPostgresBackend::Open(conninfo, error);
  EXPECT_NE(backend, nullptr) << error;
  return backend;
}

std::size_t Count(tPostgresBackend& backend) {
  std::size_t rows = 0;
  EXPECT_EQ(backend.ForEachCertificate([&](const internal::tListedRow&) { ++rows; }), kStatusOk);
  return rows;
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
  EXPECT_EQ(server_.Query(conninfo_, "SELECT count(*)::text || ':' || max(version) FROM zrcertstor_schema"), "1:1");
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

TEST_F(PostgresBackendTest, RacingAddsOfOneCertificateGiveOneSuccess) {
  constexpr int kRacers = 20;
  std::vector<std::unique_ptr<tPostgresBackend>> backends;
  std::vector<std::unique_ptr<tPrepared>> prepared;
  for (int i = 0; i < kRacers; ++i) {
    backends.push_back(OpenBackend(conninfo_));
    ASSERT_NE(backends.back(), nullptr);
    prepared.push_back(Prepare(Material("rsa.pem"), static_cast<std::uint8_t>(i + 1)));
  }
  std::vector<std::int32_t> statuses(kRacers);
  std::atomic<bool> go{false};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      while (!go) {
        std::this_thread::yield();
      }
      statuses[i] = backends[i]->Insert(prepared[i]->record);
    });
  }
  go = true;
  for (std::thread& racer : racers) {
    racer.join();
  }
  int ok = 0;
  for (const std::int32_t status : statuses) {
    EXPECT_TRUE(status == kStatusOk || status == kStatusAlreadyInStore) << status;
    ok += status == kStatusOk;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count(*backends[0]), 1u);
}

TEST_F(PostgresBackendTest, ASessionEndedByTheServerIsReplacedAtTheNextRequest) {
  std::unique_ptr<tPostgresBackend> backend = OpenBackend(conninfo_);
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(server_.TerminateSessions(conninfo_));
  EXPECT_FALSE(backend->Idle());
  const std::unique_ptr<tPrepared> prepared = Prepare(Material("rsa.pem"), 7);
  EXPECT_EQ(backend->Insert(prepared->record), kStatusOk);
  ASSERT_TRUE(server_.TerminateSessions(conninfo_));
  EXPECT_EQ(Count(*backend), 1u);
  EXPECT_TRUE(backend->Idle());
}

TEST(PostgresOutageTest, AStoppedServerFailsRequestsUntilItIsBack) {
  const std::unique_ptr<tPostgresTestServer> server = tPostgresTestServer::StartPrivate();
  CERTSTORE_REQUIRE_POSTGRES(*server);
  const std::string conninfo = server->NewDatabase();
  std::unique_ptr<tPostgresBackend> backend = OpenBackend(conninfo);
  ASSERT_NE(backend, nullptr);
  const std::unique_ptr<tPrepared> first = Prepare(Material("rsa.pem"), 1);
  const std::unique_ptr<tPrepared> second = Prepare(Material("ec.pem"), 2);
  ASSERT_EQ(backend->Insert(first->record), kStatusOk);

  ASSERT_TRUE(server->Stop());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(backend->Idle());
  EXPECT_EQ(backend->Insert(second->record), kStatusDatabaseError);
  EXPECT_EQ(backend->ForEachCertificate([](const internal::tListedRow&) {}), kStatusDatabaseError);
  std::string error;
  EXPECT_EQ(tPostgresBackend::Open(conninfo, error), nullptr);
  EXPECT_FALSE(error.empty());
  // Not a speed figure: nothing may wait past the documented connect_timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(internal::tPgConnection::kDefaultConnectTimeoutSeconds));

  ASSERT_TRUE(server->Start());
  EXPECT_EQ(backend->Insert(second->record), kStatusOk);
  EXPECT_EQ(Count(*backend), 2u);
}

}  // namespace
}  // namespace zr::certstore::testing
