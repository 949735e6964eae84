#include "platform/certstore/internal/SqliteBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/DetailsTable.h"
#include "platform/certstore/internal/History.h"
#include "platform/certstore/internal/StoreSql.h"

namespace zr::certstore::internal {

enum class tSqliteBackend::tQuery : std::uint8_t {
  kBegin,
  kBeginImmediate,
  kCommit,
  kRollback,
  kFindFingerprint,
  kInsertCertificate,
  kInsertKey,
  kInsertChain,
  kFindSeq,
  kDeleteKey,
  kDeleteChain,
  kDeleteCertificate,
  kList,
  kTrusted,
  kFindMaterial,
  kChain,
  kKey,
  kDataVersion,
  kRecordChange,
};

namespace {

using tQuery = tSqliteBackend::tQuery;

// In the order of tQuery.
constexpr const char* kQuerySql[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM certificate WHERE fingerprint = ?1",
    ZRCERTSTOR_SQL_INSERT_CERTIFICATE,
    ZRCERTSTOR_SQL_INSERT_KEY,
    ZRCERTSTOR_SQL_INSERT_CHAIN,
    "SELECT seq FROM certificate WHERE id = ?1",
    "DELETE FROM private_key WHERE certificate_seq = ?1",
    "DELETE FROM chain_certificate WHERE certificate_seq = ?1",
    "DELETE FROM certificate WHERE seq = ?1",
    ZRCERTSTOR_SQL_LIST,
    ZRCERTSTOR_SQL_TRUSTED,
    ZRCERTSTOR_SQL_FIND_MATERIAL,
    ZRCERTSTOR_SQL_CHAIN,
    ZRCERTSTOR_SQL_KEY,
    "PRAGMA data_version",
    kRecordChangeSql,
};
static_assert(sizeof kQuerySql / sizeof kQuerySql[0] == tSqliteBackend::kQueryCount &&
                  static_cast<std::size_t>(tQuery::kRecordChange) + 1 == tSqliteBackend::kQueryCount,
              "one statement per query");

// Each step takes the schema from version N to N + 1 (at index N - 1) and
// runs in the write transaction that found version N; a new database gets
// kSchema (version 1) and then every step, the same path an old one takes.
// A step runs its SQL, then its code when it has any.
struct tMigration {
  const char* sql;
  bool (*fill)(tSqliteBackend& store);
};
constexpr tMigration kMigrations[] = {
    {kHistorySchemaSql, nullptr},  // 1 to 2
    {nullptr, MigrateToDetails},   // 2 to 3: the details kept for each certificate
    {kHistoryIdentitySql, nullptr},  // 3 to 4: an identity for each history row
};
constexpr int kSchemaVersion = 1 + static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
// Long enough for a writer that is deriving nothing (keys are encrypted
// before the transaction starts) to finish, even with many waiting.
constexpr int kBusyTimeoutMs = 30000;

// The row identifier is the key (INTEGER PRIMARY KEY, never reused under
// AUTOINCREMENT), which keeps the order of addition.
constexpr char kSchema[] =
    ZRCERTSTOR_SQL_TABLES_V1("INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER", "INTEGER", "BLOB", "TEXT");

class tStatement {
 public:
  // Prepared for this scope only.
  tStatement(sqlite3* db, const char* sql) : owned_(true) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      statement_ = nullptr;
    }
  }
  // One of the connection's kept statements, borrowed for this scope. Reset
  // on the way out: a kept statement left stepping would hold its read
  // snapshot, and with it the log's checkpoint, while the connection idles.
  tStatement(tSqliteBackend& store, tQuery query) : statement_(store.Prepared(query)), owned_(false) {}
  ~tStatement() {
    if (owned_) {
      sqlite3_finalize(statement_);
    } else if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  tStatement(const tStatement&) = delete;
  tStatement& operator=(const tStatement&) = delete;

  bool Ok() const { return statement_ != nullptr; }
  sqlite3_stmt* Get() const { return statement_; }

  bool BindBlob(int index, const void* data, std::size_t length) {
    // A zero-length blob must not bind as NULL.
    static const std::uint8_t kEmpty = 0;
    return Ok() && sqlite3_bind_blob64(statement_, index, length == 0 ? &kEmpty : data, length,
                                       SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool BindText(int index, const std::string& text) {
    return Ok() && sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8) == SQLITE_OK;
  }
  bool BindInt(int index, std::int64_t value) {
    return Ok() && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return Ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }

  tTextView Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    const int length = sqlite3_column_bytes(statement_, column);
    return text == nullptr ? tTextView{"", 0}
                           : tTextView{reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
  }
  std::vector<std::uint8_t> Blob(int column) const {
    const std::uint8_t* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + length);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  const bool owned_;
};

bool Run(tSqliteBackend& store, tQuery query) {
  tStatement statement(store, query);
  return statement.Step() == SQLITE_DONE;
}

// Looks up one certificate row by identifier with `query` and hands the row
// to `read` while the statement still holds it.
template <typename Read>
std::int32_t FindRow(tSqliteBackend& store, tQuery query, const tIdentifier& id, Read&& read) {
  tStatement find(store, query);
  if (!find.BindBlob(1, id.data(), id.size())) {
    return kStatusDatabaseError;
  }
  const int step = find.Step();
  if (step == SQLITE_DONE) {
    return kStatusNotFound;
  }
  if (step != SQLITE_ROW) {
    return kStatusDatabaseError;
  }
  read(find);
  return kStatusOk;
}

// Exactly one row: the certificate is there, in this transaction.
bool RecordChange(tSqliteBackend& store, const char* action, const std::string& who, std::int64_t seq) {
  tStatement record(store, tQuery::kRecordChange);
  return record.Ok() &&
         sqlite3_bind_text(record.Get(), 1, action, -1, SQLITE_STATIC) == SQLITE_OK &&
         record.BindText(2, who) && record.BindInt(3, seq) && record.Step() == SQLITE_DONE &&
         sqlite3_changes(store.Handle()) == 1;
}

bool Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rolls back unless committed, so every early return leaves no half-done work.
class tTransaction {
 public:
  tTransaction(tSqliteBackend& store, bool write)
      : store_(store), open_(Run(store, write ? tQuery::kBeginImmediate : tQuery::kBegin)) {
    if (write) {
      store.NoteWriteTransaction();
    }
  }
  // A rollback that fails leaves the connection in its transaction, and the
  // pool closes a connection in that state instead of keeping it.
  ~tTransaction() {
    if (open_) {
      Run(store_, tQuery::kRollback);
    }
  }
  tTransaction(const tTransaction&) = delete;
  tTransaction& operator=(const tTransaction&) = delete;

  bool Open() const { return open_; }
  bool Commit() {
    if (!open_) {
      return false;
    }
    if (!Run(store_, tQuery::kCommit)) {
      return false;  // still open: the destructor rolls back
    }
    open_ = false;
    return true;
  }

 private:
  tSqliteBackend& store_;
  bool open_;
};

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Root making the store in a directory of another user (the admin tool
// adding the first certificates before the service ever ran) hands the
// file to that user, as SQLite does with the log beside it; otherwise the
// service could not open its own store.
bool HandToDirectoryOwner(int fd, const std::string& directory) {
  struct stat info {};
  if (::geteuid() != 0 || ::stat(directory.c_str(), &info) != 0 || info.st_uid == 0) {
    return true;
  }
  return ::fchown(fd, info.st_uid, info.st_gid) == 0;
}

// The database holds private keys: a directory or file the store creates is
// for its owner only. Existing ones are left as the administrator set them.
bool PrepareFile(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  if (::mkdir(directory.c_str(), 0700) == 0) {
    if (::chmod(directory.c_str(), 0700) != 0) {
      return false;
    }
  } else if (errno != EEXIST) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    const bool ok = ::fchmod(fd, 0600) == 0 && HandToDirectoryOwner(fd, directory);
    ::close(fd);
    return ok;
  }
  return errno == EEXIST;
}

bool QueryInt(sqlite3* db, const char* sql, std::int64_t& value) {
  tStatement statement(db, sql);
  if (statement.Step() != SQLITE_ROW) {
    return false;
  }
  value = sqlite3_column_int64(statement.Get(), 0);
  return true;
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to, and connections on many threads then queue on it. It can be told
// only before it initialises: in a process that initialised it already the
// call fails with SQLITE_MISUSE and the counting stays, which costs time only.
void StopAllocationCounting() {
  static const int result = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(result);
}

}  // namespace

bool tSqliteBackend::Configure() {
  sqlite3* const db = db_;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // Asked before anything is written: switching to WAL rewrites the header
  // of a database that a newer store made and this one must leave alone.
  std::int64_t version = 0;
  if (!QueryInt(db, "PRAGMA user_version", version) || version < 0 || version > kSchemaVersion) {
    return false;
  }
  // Switching to WAL takes a short exclusive lock that the busy handler does
  // not always cover when many connections open at once.
  bool wal = false;
  for (int attempt = 0; attempt < 200 && !wal; ++attempt) {
    tStatement statement(db, "PRAGMA journal_mode = WAL");
    if (statement.Step() == SQLITE_ROW) {
      const tTextView mode = statement.Text(0);
      wal = mode.length == 3 && std::memcmp(mode.data, "wal", 3) == 0;
      if (!wal) {
        return false;
      }
    } else {
      ::usleep(10000);
    }
  }
  if (!wal || !Execute(db, "PRAGMA synchronous = FULL") || !Execute(db, "PRAGMA foreign_keys = ON")) {
    return false;
  }
  if (!QueryInt(db, "PRAGMA user_version", version)) {
    return false;
  }
  if (version == kSchemaVersion) {
    return true;
  }
  tTransaction transaction(*this, true);
  if (!transaction.Open() || !QueryInt(db, "PRAGMA user_version", version)) {
    return false;
  }
  if (version < 0 || version > kSchemaVersion) {
    return false;  // written by a newer store: do not touch it
  }
  if (version == 0) {
    if (!Execute(db, kSchema)) {
      return false;
    }
    version = 1;
  }
  for (; version < kSchemaVersion; ++version) {
    const tMigration& step = kMigrations[version - 1];
    if ((step.sql != nullptr && !Execute(db, step.sql)) || (step.fill != nullptr && !step.fill(*this))) {
      return false;
    }
  }
  const std::string stamp = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (!Execute(db, stamp.c_str())) {
    return false;
  }
  return transaction.Commit();
}

int tSqliteBackend::SchemaVersion() { return kSchemaVersion; }

sqlite3_stmt* tSqliteBackend::Prepared(const char* sql) {
  for (const auto& kept : prepared_elsewhere_) {
    if (kept.first == sql) {
      return kept.second;
    }
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  try {
    prepared_elsewhere_.emplace_back(sql, statement);
  } catch (...) {
    sqlite3_finalize(statement);
    throw;
  }
  return statement;
}

std::unique_ptr<tSqliteBackend> tSqliteBackend::Open(const std::string& path, tWalFiles wal_files) {
  if (path.empty() || path.find('\0') != std::string::npos || !PrepareFile(path)) {
    return nullptr;
  }
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    return nullptr;
  }
  StopAllocationCounting();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<tSqliteBackend> store;
  try {
    store.reset(new tSqliteBackend(db));
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  if (!store->Configure()) {
    return nullptr;
  }
  // By default the last connection to close unlinks the log and its index
  // and the next open recreates them, most of the cost of an open on an idle
  // store (each run of the tool, a host between bursts). Kept, the log is
  // cut to zero bytes instead, so no open has stale frames to read back.
  // Both only save work, so a file system that refuses them is still used.
  if (wal_files == tWalFiles::kKeep) {
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    Execute(db, "PRAGMA journal_size_limit = 0");
  }
  // A file swapped for another while SQLite opened it leaves no way to tell
  // which one the connection holds: such a connection is used once only.
  struct stat after {};
  if (::stat(path.c_str(), &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino) {
    store->identity_known_ = true;
    store->device_ = static_cast<std::uint64_t>(after.st_dev);
    store->inode_ = static_cast<std::uint64_t>(after.st_ino);
  }
  return store;
}

tSqliteBackend::~tSqliteBackend() {
  // Unfinalised statements would keep the connection open as a zombie.
  for (sqlite3_stmt* statement : prepared_) {
    sqlite3_finalize(statement);
  }
  for (const auto& kept : prepared_elsewhere_) {
    sqlite3_finalize(kept.second);
  }
  sqlite3_close_v2(db_);
}

sqlite3_stmt* tSqliteBackend::Prepared(tQuery query) {
  const std::size_t index = static_cast<std::size_t>(query);
  sqlite3_stmt*& statement = prepared_[index];
  if (statement == nullptr &&
      sqlite3_prepare_v3(db_, kQuerySql[index], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
          SQLITE_OK) {
    statement = nullptr;
  }
  return statement;
}

std::int32_t tSqliteBackend::ForEachHistoryRow(const std::string& since,
                                               const std::function<void(const tHistoryRow&)>& visit) {
  return ForEachSqliteHistoryRow(db_, since, visit);
}

bool tSqliteBackend::Idle() { return sqlite3_get_autocommit(db_) != 0; }

// Frees only the pages no statement holds. A later read fetches what it
// needs from the file again, as a connection does after another's commit.
// A small cache is left alone: SQLite takes its first pages as one block,
// which an emptied cache frees and the next read allocates afresh, so giving
// back fewer pages than that block holds costs memory instead of saving it.
void tSqliteBackend::ReleaseCache() noexcept {
  constexpr int kSmallCacheBytes = 256 << 10;
  int used = 0;
  int highest = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK &&
      used > kSmallCacheBytes) {
    sqlite3_db_release_memory(db_);
  }
}

bool tSqliteBackend::StillServes(const tFileIdentity& now) {
  return Idle() && now.exists && identity_known_ && now.device == device_ && now.inode == inode_;
}

std::int32_t tSqliteBackend::InsertRow(const tNewCertificate& certificate, const std::string& who) {
  const tCertificateFields& fields = *certificate.fields;
  {
    tStatement duplicate(*this, tQuery::kFindFingerprint);
    if (!duplicate.BindBlob(1, certificate.fingerprint->data(), certificate.fingerprint->size())) {
      return kStatusDatabaseError;
    }
    const int step = duplicate.Step();
    if (step == SQLITE_ROW) {
      return kStatusAlreadyInStore;
    }
    if (step != SQLITE_DONE) {
      return kStatusDatabaseError;
    }
  }
  tStatement insert(*this, tQuery::kInsertCertificate);
  const tNameFields* names[2] = {&fields.issuer, &fields.subject};
  bool bound = insert.BindBlob(1, certificate.id.data(), certificate.id.size()) &&
               insert.BindInt(2, certificate.type) &&
               insert.BindBlob(3, certificate.fingerprint->data(), certificate.fingerprint->size()) &&
               insert.BindBlob(4, certificate.der->data(), certificate.der->size()) &&
               insert.BindInt(5, fields.version) && insert.BindText(6, fields.not_before) &&
               insert.BindText(7, fields.not_after) && insert.BindText(8, fields.signature_type) &&
               insert.BindBlob(9, fields.serial.data(), fields.serial.size());
  for (int n = 0; n < 2 && bound; ++n) {
    const int base = 10 + 6 * n;
    bound = insert.BindText(base, names[n]->common_name) && insert.BindText(base + 1, names[n]->country) &&
            insert.BindText(base + 2, names[n]->state_or_province) &&
            insert.BindText(base + 3, names[n]->locality) &&
            insert.BindText(base + 4, names[n]->organization) &&
            insert.BindText(base + 5, names[n]->organizational_unit);
  }
  if (!bound || insert.Step() != SQLITE_DONE) {
    return kStatusDatabaseError;
  }
  const std::int64_t seq = sqlite3_last_insert_rowid(db_);
  if (certificate.key_at_rest != nullptr) {
    tStatement key(*this, tQuery::kInsertKey);
    if (!key.BindInt(1, seq) ||
        !key.BindBlob(2, certificate.key_at_rest->data(), certificate.key_at_rest->size()) ||
        key.Step() != SQLITE_DONE) {
      return kStatusDatabaseError;
    }
  }
  const std::size_t links = certificate.chain == nullptr ? 0 : certificate.chain->size();
  for (std::size_t i = 0; i < links; ++i) {
    const std::vector<std::uint8_t>& der = (*certificate.chain)[i];
    tStatement link(*this, tQuery::kInsertChain);
    if (!link.BindInt(1, seq) || !link.BindInt(2, static_cast<std::int64_t>(i) + 1) ||
        !link.BindBlob(3, der.data(), der.size()) || link.Step() != SQLITE_DONE) {
      return kStatusDatabaseError;
    }
  }
  if (certificate.details != nullptr && InsertDetails(*this, seq, *certificate.details) != kStatusOk) {
    return kStatusDatabaseError;
  }
  return RecordChange(*this, "add", who, seq) ? kStatusOk : kStatusDatabaseError;
}

std::int32_t tSqliteBackend::Insert(const std::vector<tNewCertificate>& certificates, std::size_t* skipped,
                                    const std::string& who) {
  tTransaction transaction(*this, true);
  return InsertAll(
      transaction, certificates, skipped, [&](const tNewCertificate& one) { return InsertRow(one, who); },
      [] { return true; });
}

std::int32_t tSqliteBackend::Remove(const tIdentifier& id, const std::string& who) {
  tTransaction transaction(*this, true);
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  std::int64_t seq = 0;
  const std::int32_t found = FindRow(*this, tQuery::kFindSeq, id, [&](tStatement& row) {
    seq = sqlite3_column_int64(row.Get(), 0);
  });
  if (found != kStatusOk) {
    return found;
  }
  if (!RecordChange(*this, "remove", who, seq)) {
    return kStatusDatabaseError;
  }
  for (const tQuery query : {tQuery::kDeleteKey, tQuery::kDeleteChain, tQuery::kDeleteCertificate}) {
    tStatement remove(*this, query);
    if (!remove.BindInt(1, seq) || remove.Step() != SQLITE_DONE) {
      return kStatusDatabaseError;
    }
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

// One statement reads from one snapshot by itself: wrapping it in a
// transaction would add two statements and change nothing.
std::int32_t tSqliteBackend::ForEachCertificate(
    const std::function<void(const tListedRow&)>& visit) {
  tStatement select(*this, tQuery::kList);
  int step;
  while ((step = select.Step()) == SQLITE_ROW) {
    tListedRow row{};
    const void* id = sqlite3_column_blob(select.Get(), 0);
    if (id == nullptr || sqlite3_column_bytes(select.Get(), 0) != 16) {
      return kStatusDatabaseError;
    }
    std::memcpy(row.id.data(), id, 16);
    row.type = static_cast<std::int32_t>(sqlite3_column_int64(select.Get(), 1));
    row.version = static_cast<std::int32_t>(sqlite3_column_int64(select.Get(), 2));
    row.not_before = select.Text(3);
    row.not_after = select.Text(4);
    row.signature_type = select.Text(5);
    row.serial = static_cast<const std::uint8_t*>(sqlite3_column_blob(select.Get(), 6));
    row.serial_length = static_cast<std::size_t>(sqlite3_column_bytes(select.Get(), 6));
    for (int i = 0; i < 6; ++i) {
      row.issuer[i] = select.Text(7 + i);
      row.subject[i] = select.Text(13 + i);
    }
    visit(row);
  }
  return step == SQLITE_DONE ? kStatusOk : kStatusDatabaseError;
}

tChangeMark tSqliteBackend::ReadChangeMark() {
  tChangeMark mark;
  tStatement version(*this, tQuery::kDataVersion);
  if (version.Step() == SQLITE_ROW) {
    mark.data_version = sqlite3_column_int64(version.Get(), 0);
    mark.own_changes = sqlite3_total_changes64(db_);
    mark.own_writes = own_writes_;
  }
  return mark;
}

std::int32_t tSqliteBackend::TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) {
  ders.clear();
  tStatement select(*this, tQuery::kTrusted);  // one snapshot, as above
  int step;
  while ((step = select.Step()) == SQLITE_ROW) {
    ders.push_back(select.Blob(0));
  }
  if (step != SQLITE_DONE) {
    ders.clear();
    return kStatusDatabaseError;
  }
  return kStatusOk;
}

std::int32_t tSqliteBackend::CertificateMaterial(const tIdentifier& id,
                                                    std::vector<std::uint8_t>& der,
                                                    std::vector<std::vector<std::uint8_t>>& chain,
                                                    std::vector<std::uint8_t>& key_at_rest) {
  der.clear();
  chain.clear();
  key_at_rest.clear();
  tTransaction transaction(*this, false);
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  std::int64_t seq = 0;
  const std::int32_t found = FindRow(*this, tQuery::kFindMaterial, id, [&](tStatement& row) {
    seq = sqlite3_column_int64(row.Get(), 0);
    der = row.Blob(1);
  });
  if (found != kStatusOk) {
    return found;
  }
  {
    tStatement links(*this, tQuery::kChain);
    if (!links.BindInt(1, seq)) {
      return kStatusDatabaseError;
    }
    int step;
    while ((step = links.Step()) == SQLITE_ROW) {
      chain.push_back(links.Blob(0));
    }
    if (step != SQLITE_DONE) {
      return kStatusDatabaseError;
    }
  }
  {
    tStatement key(*this, tQuery::kKey);
    if (!key.BindInt(1, seq)) {
      return kStatusDatabaseError;
    }
    const int step = key.Step();
    if (step == SQLITE_ROW) {
      key_at_rest = key.Blob(0);
    } else if (step != SQLITE_DONE) {
      return kStatusDatabaseError;
    }
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

}  // namespace zr::certstore::internal
