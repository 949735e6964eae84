#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace zr::certstore::internal {

// One result of a statement, owned. Columns are read in binary form: the
// bytes of a text or bytea, big-endian integers.
class tPgResult {
 public:
  tPgResult() = default;
  explicit tPgResult(PGresult* result) : result_(result) {}
  ~tPgResult();
  tPgResult(tPgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  tPgResult& operator=(tPgResult&& other) noexcept;
  tPgResult(const tPgResult&) = delete;
  tPgResult& operator=(const tPgResult&) = delete;

  // The statement ran (and returned rows or none).
  bool Ok() const;
  // The five-character SQLSTATE of a failure, empty when there is none.
  std::string SqlState() const;
  int Rows() const;
  const char* Bytes(int row, int column) const;
  std::size_t Length(int row, int column) const;
  bool IsNull(int row, int column) const;
  // An int4 or int8 column, whichever it is.
  std::int64_t Integer(int row, int column) const;

 private:
  PGresult* result_ = nullptr;
};

// Parameters of one statement, at most kMaxParameters; texts and integers
// are sent as text, byte strings in binary. The pointers must stay valid
// until the statement has run.
class tPgParameters {
 public:
  static constexpr int kMaxParameters = 24;
  tPgParameters& Text(const std::string& text);
  tPgParameters& Text(const char* text);  // zero-terminated, kept as given
  // A temporary would be gone before the statement runs.
  tPgParameters& Text(std::string&& text) = delete;
  tPgParameters& Bytes(const void* data, std::size_t length);
  tPgParameters& Integer(std::int64_t value);

  int Count() const { return count_; }
  const char* const* Values() const { return values_; }
  const int* Lengths() const { return lengths_; }
  const int* Formats() const { return formats_; }
  // False once a parameter did not fit (too many, or over 1 GiB).
  bool Valid() const { return valid_; }

 private:
  bool Add(const char* value, std::size_t length, int format);
  const char* values_[kMaxParameters] = {};
  int lengths_[kMaxParameters] = {};
  int formats_[kMaxParameters] = {};
  char integers_[kMaxParameters][21] = {};
  int count_ = 0;
  bool valid_ = true;
};

// One libpq connection of the store. Every statement waits at most its
// deadline, however the server or the network behaves: past it the request
// is cancelled and the connection is given up. One thread at a time.
class tPgConnection {
 public:
  // The server answers a statement within this (its statement_timeout,
  // unless the role or database set one of their own); the client gives up
  // a little later, for a server that is gone without closing the socket.
  static constexpr std::chrono::seconds kStatementTimeout{30};
  static constexpr std::chrono::seconds kClientDeadline{35};
  // Unless the connection string or PGCONNECT_TIMEOUT says otherwise.
  static constexpr int kDefaultConnectTimeoutSeconds = 10;

  // Null with `error` set (libpq's message on one line, which never holds
  // the password) when no session could be established, or when it was but
  // talks clear text over TCP that nobody chose (see tTransportSecurity).
  static std::unique_ptr<tPgConnection> Connect(const std::string& conninfo, std::string& error);
  ~tPgConnection();
  tPgConnection(const tPgConnection&) = delete;
  tPgConnection& operator=(const tPgConnection&) = delete;

  // Runs `sql` once; with `name`, prepares it on first use and runs the
  // prepared statement afterwards. A result that is not Ok() may come from
  // the server (see SqlState) or from a lost connection (see Broken).
  tPgResult Execute(const char* sql, const tPgParameters& parameters = tPgParameters(),
                    const char* name = nullptr);
  // Several statements without parameters in one round trip; true when
  // all of them ran.
  bool ExecuteScript(const char* sql);

  // The session is gone (server stopped, network lost, deadline passed);
  // nothing on this connection will work again.
  bool Broken() const;
  // Connected, outside any transaction, and no sign from the server that it
  // closed the session while the connection sat idle. Costs no round trip.
  bool Idle();
  // Whether `name` was prepared on this session already.
  bool Prepared(const char* name) const;

 private:
  explicit tPgConnection(PGconn* connection) : connection_(connection) {}
  PGresult* Await();
  void GiveUp();

  PGconn* connection_;
  bool given_up_ = false;
  std::vector<std::string> prepared_;
};

}  // namespace zr::certstore::internal
