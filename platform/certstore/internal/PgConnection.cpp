#include "platform/certstore/internal/PgConnection.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/certstore/internal/PgLibrary.h"
#include "platform/certstore/internal/TransportSecurity.h"

namespace zr::certstore::internal {

// Only a result that exists needs libpq: an empty one may be made before
// any connection.
tPgResult::~tPgResult() {
  if (result_ != nullptr) {
    Pq().PQclear(result_);
  }
}

tPgResult& tPgResult::operator=(tPgResult&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) {
      Pq().PQclear(result_);
    }
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

bool tPgResult::Ok() const {
  if (result_ == nullptr) {
    return false;
  }
  const ExecStatusType status = Pq().PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string tPgResult::SqlState() const {
  const char* state = result_ == nullptr ? nullptr : Pq().PQresultErrorField(result_, PG_DIAG_SQLSTATE);
  return state == nullptr ? std::string() : std::string(state);
}

int tPgResult::Rows() const { return result_ == nullptr ? 0 : Pq().PQntuples(result_); }

const char* tPgResult::Bytes(int row, int column) const { return Pq().PQgetvalue(result_, row, column); }

std::size_t tPgResult::Length(int row, int column) const {
  return static_cast<std::size_t>(Pq().PQgetlength(result_, row, column));
}

bool tPgResult::IsNull(int row, int column) const { return Pq().PQgetisnull(result_, row, column) != 0; }

std::int64_t tPgResult::Integer(int row, int column) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(Bytes(row, column));
  const std::size_t length = Length(row, column);
  if (length != 4 && length != 8) {
    return 0;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value = (value << 8) | bytes[i];
  }
  if (length == 4) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return static_cast<std::int64_t>(value);
}

bool tPgParameters::Add(const char* value, std::size_t length, int format) {
  // libpq takes lengths as int; a value that large is no certificate anyway.
  constexpr std::size_t kMaxValue = std::size_t{1} << 30;
  if (!valid_ || count_ == kMaxParameters || length > kMaxValue) {
    valid_ = false;
    return false;
  }
  values_[count_] = value;
  lengths_[count_] = static_cast<int>(length);
  formats_[count_] = format;
  ++count_;
  return true;
}

tPgParameters& tPgParameters::Text(const std::string& text) {
  Add(text.c_str(), text.size(), 0);
  return *this;
}

tPgParameters& tPgParameters::Text(const char* text) {
  Add(text, std::strlen(text), 0);
  return *this;
}

tPgParameters& tPgParameters::Bytes(const void* data, std::size_t length) {
  // libpq reads a binary value by its length; a null pointer would mean NULL.
  static const char kEmpty = 0;
  Add(length == 0 ? &kEmpty : static_cast<const char*>(data), length, 1);
  return *this;
}

tPgParameters& tPgParameters::Integer(std::int64_t value) {
  if (count_ < kMaxParameters) {
    char* text = integers_[count_];
    const std::string digits = std::to_string(value);
    std::memcpy(text, digits.c_str(), digits.size() + 1);
    Add(text, digits.size(), 0);
  } else {
    valid_ = false;
  }
  return *this;
}

namespace {

// libpq writes notices (a table that exists already, a role's setting) to
// standard error by default, which is the host's access log.
void DiscardNotice(void*, const char*) {}

using tClock = std::chrono::steady_clock;

// libpq's message on one line (it writes one per host it tried, and hints
// on lines of their own), for a log that reads a line per event.
std::string OneLine(const char* message) {
  std::string line;
  for (const char* p = message; *p != '\0'; ++p) {
    if (*p == '\n') {
      if (p[1] != '\0') {
        line += "; ";
      }
    } else {
      line += *p;
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

bool WaitFor(int socket, short events, tClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - tClock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd ready{socket, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

std::unique_ptr<tPgConnection> tPgConnection::Connect(const std::string& conninfo, std::string& error) {
  error.clear();
  const std::string connect_timeout = std::to_string(kDefaultConnectTimeoutSeconds);
  const bool timeout_from_environment = std::getenv("PGCONNECT_TIMEOUT") != nullptr;
  tTransportSecurity::NeverPromptForKeyPassphrase();
  const tTransportSecurity security(conninfo);
  // Entries before dbname yield to the connection string, entries after it
  // win: the store reads texts as UTF-8 whatever the string asks for.
  const char* keywords[6];
  const char* values[6];
  int n = 0;
  keywords[n] = "fallback_application_name";
  values[n++] = "zrcertstor";
  if (!timeout_from_environment) {
    keywords[n] = "connect_timeout";
    values[n++] = connect_timeout.c_str();
  }
  if (const char* sslmode = security.DefaultSslMode()) {
    keywords[n] = "sslmode";
    values[n++] = sslmode;
  }
  keywords[n] = "dbname";
  values[n++] = conninfo.c_str();
  keywords[n] = "client_encoding";
  values[n++] = "UTF8";
  keywords[n] = nullptr;
  values[n] = nullptr;
  PGconn* connection = Pq().PQconnectdbParams(keywords, values, 1);
  if (connection == nullptr) {
    throw std::bad_alloc();
  }
  if (Pq().PQstatus(connection) != CONNECTION_OK) {
    error = security.Explained(OneLine(Pq().PQerrorMessage(connection)));
    Pq().PQfinish(connection);
    return nullptr;
  }
  error = security.Refusal(connection);
  if (!error.empty()) {
    Pq().PQfinish(connection);
    return nullptr;
  }
  Pq().PQsetNoticeProcessor(connection, DiscardNotice, nullptr);
  std::unique_ptr<tPgConnection> result;
  try {
    result.reset(new tPgConnection(connection));
  } catch (...) {
    Pq().PQfinish(connection);
    throw;
  }
  // Non-blocking, so that sending a large value to a server that stopped
  // reading cannot outlast the deadline either.
  if (Pq().PQsetnonblocking(connection, 1) != 0) {
    error = "cannot switch the connection to non-blocking mode";
    return nullptr;
  }
  // Only where neither the role nor the database chose a limit of their own.
  const std::string timeout_ms =
      std::to_string(std::chrono::milliseconds(kStatementTimeout).count());
  tPgParameters parameters;
  parameters.Text(timeout_ms);
  const tPgResult set = result->Execute(
      "SELECT set_config('statement_timeout', $1, false) WHERE current_setting('statement_timeout') = '0'",
      parameters);
  if (!set.Ok()) {
    error = result->Broken() ? "the connection was lost" : "the server refused the session settings";
    return nullptr;
  }
  return result;
}

tPgConnection::~tPgConnection() { Pq().PQfinish(connection_); }

void tPgConnection::GiveUp() { given_up_ = true; }

bool tPgConnection::Broken() const { return given_up_ || Pq().PQstatus(connection_) != CONNECTION_OK; }

bool tPgConnection::Prepared(const char* name) const {
  for (const std::string& known : prepared_) {
    if (known == name) {
      return true;
    }
  }
  return false;
}

PGresult* tPgConnection::Await() {
  const tClock::time_point deadline = tClock::now() + kClientDeadline;
  const int socket = Pq().PQsocket(connection_);
  for (;;) {
    const int flushed = Pq().PQflush(connection_);
    if (flushed == 0) {
      break;
    }
    if (flushed < 0 || !WaitFor(socket, POLLOUT | POLLIN, deadline) || Pq().PQconsumeInput(connection_) == 0) {
      GiveUp();
      return nullptr;
    }
  }
  PGresult* kept = nullptr;
  for (;;) {
    while (Pq().PQisBusy(connection_) != 0) {
      if (!WaitFor(socket, POLLIN, deadline) || Pq().PQconsumeInput(connection_) == 0) {
        Pq().PQclear(kept);
        GiveUp();
        return nullptr;
      }
    }
    PGresult* next = Pq().PQgetResult(connection_);
    if (next == nullptr) {
      return kept;
    }
    // Of a script's results the first failure tells what went wrong.
    const bool kept_failed = kept != nullptr && Pq().PQresultStatus(kept) != PGRES_COMMAND_OK &&
                             Pq().PQresultStatus(kept) != PGRES_TUPLES_OK;
    if (kept_failed) {
      Pq().PQclear(next);
    } else {
      Pq().PQclear(kept);
      kept = next;
    }
  }
}

tPgResult tPgConnection::Execute(const char* sql, const tPgParameters& parameters, const char* name) {
  if (Broken() || !parameters.Valid()) {
    return tPgResult();
  }
  constexpr int kBinaryResults = 1;
  if (name != nullptr && !Prepared(name)) {
    prepared_.reserve(prepared_.size() + 1);
    if (Pq().PQsendPrepare(connection_, name, sql, parameters.Count(), nullptr) == 0) {
      GiveUp();
      return tPgResult();
    }
    tPgResult prepared(Await());
    if (!prepared.Ok()) {
      return prepared;
    }
    prepared_.emplace_back(name);
  }
  const int sent =
      name != nullptr
          ? Pq().PQsendQueryPrepared(connection_, name, parameters.Count(), parameters.Values(),
                                parameters.Lengths(), parameters.Formats(), kBinaryResults)
          : Pq().PQsendQueryParams(connection_, sql, parameters.Count(), nullptr, parameters.Values(),
                              parameters.Lengths(), parameters.Formats(), kBinaryResults);
  if (sent == 0) {
    GiveUp();
    return tPgResult();
  }
  return tPgResult(Await());
}

bool tPgConnection::ExecuteScript(const char* sql) {
  if (Broken() || Pq().PQsendQuery(connection_, sql) == 0) {
    return false;
  }
  return tPgResult(Await()).Ok();
}

bool tPgConnection::Idle() {
  if (Broken() || Pq().PQtransactionStatus(connection_) != PQTRANS_IDLE) {
    return false;
  }
  // A server that shut down or ended the session sent its reason and closed
  // the socket; both show as input while no statement is running.
  const int socket = Pq().PQsocket(connection_);
  for (int round = 0; round < 4; ++round) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) {
      break;
    }
    if (Pq().PQconsumeInput(connection_) == 0) {
      GiveUp();
      return false;
    }
    // An asynchronous notification or parameter change is harmless; an
    // error while idle means the session is ending.
    while (PGresult* stray = Pq().PQgetResult(connection_)) {
      Pq().PQclear(stray);
      GiveUp();
    }
    if (Broken()) {
      return false;
    }
  }
  return !Broken();
}

}  // namespace zr::certstore::internal
