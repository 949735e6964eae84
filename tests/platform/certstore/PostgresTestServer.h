#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zr::certstore::testing {

// A private PostgreSQL server started by postgres_server.sh: the one ctest's
// fixture started for the whole run (its state in the material directory,
// CERTSTORE_TEST_MATERIAL_DIR), or one this process starts on first use and
// stops when it exits.
class tPostgresTestServer {
 public:
  // The run's server. Unavailable only when PostgreSQL is not installed.
  static tPostgresTestServer& Shared();
  // A server of its own, for a test that stops and restarts it.
  static std::unique_ptr<tPostgresTestServer> StartPrivate();
  ~tPostgresTestServer();
  tPostgresTestServer(const tPostgresTestServer&) = delete;
  tPostgresTestServer& operator=(const tPostgresTestServer&) = delete;

  bool Available() const { return unavailable_.empty(); }
  const std::string& Unavailable() const { return unavailable_; }

  // Creates an empty database and returns the keyword connection string
  // of its owner (a superuser that needs no password).
  std::string NewDatabase();
  // The same database for the role that must log in with a password.
  std::string LoginConninfo(const std::string& conninfo) const;
  const std::string& LoginPassword() const { return login_password_; }

  // Runs SQL as the superuser; true when every statement succeeded.
  bool Sql(const std::string& conninfo, const std::string& sql) const;
  // The first column of the first row, or "<error>".
  std::string Query(const std::string& conninfo, const std::string& sql) const;

  // Stops the server keeping its data, and starts it again.
  bool Stop();
  bool Start();
  // Ends every other session on the database of `conninfo`, as a server
  // restart or a lost network would.
  bool TerminateSessions(const std::string& conninfo);

 private:
  tPostgresTestServer(std::string state, bool owned);
  std::string state_;
  bool owned_;
  std::string unavailable_;
  std::string conninfo_;
  std::string login_conninfo_;
  std::string login_password_;
};

// Skips the calling test, saying why, when no PostgreSQL server can run.
#define CERTSTORE_REQUIRE_POSTGRES(server)                        \
  do {                                                             \
    if (!(server).Available()) {                                   \
      GTEST_SKIP() << "PostgreSQL unavailable: " << (server).Unavailable(); \
    }                                                              \
  } while (false)

}  // namespace zr::certstore::testing
