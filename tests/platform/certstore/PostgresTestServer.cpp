#include "tests/platform/certstore/PostgresTestServer.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include <libpq-fe.h>

#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string ReadState(const std::string& state, const char* name) {
  return Trimmed(ReadFileBytes(state + "/" + name));
}

std::string NewStateDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/certstore-pgstate-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::string();
  }
  return pattern;
}

int RunScript(const char* action, const std::string& state) {
  return RunCommand(Quote(CERTSTORE_TEST_POSTGRES_SERVER) + " " + action + " " + Quote(state) + " 2>&1");
}

struct tConnectionFree {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};

}  // namespace

tPostgresTestServer::tPostgresTestServer(std::string state, bool owned)
    : state_(std::move(state)), owned_(owned) {
  if (std::filesystem::exists(state_ + "/unavailable")) {
    unavailable_ = ReadState(state_, "unavailable");
    return;
  }
  conninfo_ = ReadState(state_, "conninfo");
  login_conninfo_ = ReadState(state_, "login_conninfo");
  login_password_ = ReadState(state_, "login_password");
  if (conninfo_.empty()) {
    unavailable_ = "the test server did not start (see " + state_ + ")";
  }
}

tPostgresTestServer::~tPostgresTestServer() {
  if (owned_) {
    RunScript("stop", state_);
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
}

std::unique_ptr<tPostgresTestServer> tPostgresTestServer::StartPrivate() {
  const std::string state = NewStateDir();
  const int status = RunScript("start", state);
  std::unique_ptr<tPostgresTestServer> server(new tPostgresTestServer(state, true));
  if (status != 0 && status != 77) {
    ADD_FAILURE() << "postgres_server.sh start failed with " << status;
  }
  return server;
}

tPostgresTestServer& tPostgresTestServer::Shared() {
  static std::unique_ptr<tPostgresTestServer> shared;
  static std::once_flag once;
  std::call_once(once, [] {
    // ctest's fixture keeps the server's state beside the material it made.
    const char* material = std::getenv("CERTSTORE_TEST_MATERIAL_DIR");
    const std::string prepared = material == nullptr ? std::string() : std::string(material) + "/postgres";
    if (!prepared.empty() && (std::filesystem::exists(prepared + "/conninfo") ||
                              std::filesystem::exists(prepared + "/unavailable"))) {
      shared.reset(new tPostgresTestServer(prepared, false));
    } else {
      shared = StartPrivate();
    }
  });
  return *shared;
}

std::string tPostgresTestServer::NewDatabase() {
  static std::atomic<int> counter{0};
  const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  if (!Sql(conninfo_ + " dbname=postgres", "CREATE DATABASE " + name)) {
    ADD_FAILURE() << "CREATE DATABASE " << name << " failed";
  }
  return conninfo_ + " dbname=" + name;
}

std::string tPostgresTestServer::LoginConninfo(const std::string& conninfo) const {
  const std::size_t dbname = conninfo.find(" dbname=");
  return login_conninfo_ + (dbname == std::string::npos ? "" : conninfo.substr(dbname));
}

bool tPostgresTestServer::Sql(const std::string& conninfo, const std::string& sql) const {
  std::unique_ptr<PGconn, tConnectionFree> connection(PQconnectdb(conninfo.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return false;
  }
  PGresult* result = PQexec(connection.get(), sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string tPostgresTestServer::Query(const std::string& conninfo, const std::string& sql) const {
  std::unique_ptr<PGconn, tConnectionFree> connection(PQconnectdb(conninfo.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return "<error>";
  }
  PGresult* result = PQexec(connection.get(), sql.c_str());
  std::string value = "<error>";
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
    value = PQgetvalue(result, 0, 0);
  }
  PQclear(result);
  return value;
}

bool tPostgresTestServer::Stop() { return RunScript("restart-stop", state_) == 0; }

bool tPostgresTestServer::Start() { return RunScript("restart-start", state_) == 0; }

bool tPostgresTestServer::TerminateSessions(const std::string& conninfo) {
  if (!Sql(conninfo,
           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
           "WHERE pid <> pg_backend_pid() AND datname = current_database()")) {
    return false;
  }
  // The signal is sent at once, the sessions end a moment later.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (Query(conninfo, "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                        "AND datname = current_database()") == "0") {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

}  // namespace zr::certstore::testing
