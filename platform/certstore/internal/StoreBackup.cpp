#include "platform/certstore/internal/StoreBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/x509.h>
#include <sqlite3.h>

#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/History.h"
#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::internal {
namespace {

// As long as the store's own busy timeout: a backup or restore waits for a
// writer that is in its transaction, never for one deriving a key.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kRetryPauseMs = 20;

struct tCloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using tDatabase = std::unique_ptr<sqlite3, tCloseDatabase>;

tDatabase OpenRaw(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  tDatabase owned(db);
  if (result != SQLITE_OK) {
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return owned;
}

std::string Error(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// A file name beside `path` that no one else uses, created with mode 0600.
bool MakeTemporary(const std::string& path, const char* suffix, std::string& temporary) {
  std::vector<char> name(path.begin(), path.end());
  for (const char* p = suffix; *p != '\0'; ++p) {
    name.push_back(*p);
  }
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  temporary = name.data();
  return true;
}

void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((path + suffix).c_str());
  }
}

// Runs a backup to its end in one step, so it reads one snapshot of the
// source; a locked source or destination is waited for.
int StepToEnd(sqlite3_backup* backup) {
  int result;
  int waited_ms = 0;
  while ((result = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || result == SQLITE_LOCKED) {
    if (waited_ms >= kBusyTimeoutMs) {
      break;
    }
    sqlite3_sleep(kRetryPauseMs);
    waited_ms += kRetryPauseMs;
  }
  return result;
}

bool CopyDatabase(sqlite3* from, sqlite3* to, std::string& reason) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    reason = Error(to);
    return false;
  }
  const int stepped = StepToEnd(backup);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    reason = Error(to);
    return false;
  }
  return true;
}

bool Execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The first column of every row of `sql`, as text.
bool Column(sqlite3* db, const char* sql, std::vector<std::string>& values) {
  values.clear();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(statement);
  return step == SQLITE_DONE;
}

// Calls `check` with each blob of `sql`'s first column; false at the first
// blob it refuses or when the query fails.
template <typename Check>
bool EveryBlob(sqlite3* db, const char* sql, Check&& check) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  int step;
  bool accepted = true;
  while (accepted && (step = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
    const long length = sqlite3_column_bytes(statement, 0);
    accepted = data != nullptr && check(data, length);
  }
  sqlite3_finalize(statement);
  return accepted && step == SQLITE_DONE;
}

bool IsCertificate(const unsigned char* data, long length) {
  const unsigned char* cursor = data;
  X509* x509 = d2i_X509(nullptr, &cursor, length);
  const bool whole = x509 != nullptr && cursor == data + length;
  X509_free(x509);
  return whole;
}

// An encrypted PKCS#8 structure (EncryptedPrivateKeyInfo) and nothing else:
// a clear key put into a backup by hand is refused.
bool IsEncryptedKey(const unsigned char* data, long length) {
  const unsigned char* cursor = data;
  X509_SIG* sealed = d2i_X509_SIG(nullptr, &cursor, length);
  const bool whole = sealed != nullptr && cursor == data + length;
  X509_SIG_free(sealed);
  return whole;
}

// The checks that need no write; the copy is still as the file was.
bool CheckCopy(sqlite3* db, std::string& reason) {
  std::vector<std::string> values;
  if (!Column(db, "PRAGMA integrity_check", values) || values.size() != 1 || values[0] != "ok") {
    std::string verdict = values.empty() ? std::string() : values[0];
    for (char& c : verdict) {
      c = c == '\n' ? ' ' : c;  // the message is one line
    }
    reason = "the file fails SQLite's integrity check" + (verdict.empty() ? verdict : ": " + verdict);
    return false;
  }
  if (!Column(db, "PRAGMA user_version", values) || values.size() != 1) {
    reason = "the file has no schema version";
    return false;
  }
  const long version = std::strtol(values[0].c_str(), nullptr, 10);
  if (version < 1 || version > tCertificateStore::SchemaVersion()) {
    reason = "the file's schema version " + values[0] + " is not one this store knows (1 to " +
             std::to_string(tCertificateStore::SchemaVersion()) + ")";
    return false;
  }
  // Every column the store reads, so a file of the right version but
  // another shape is refused here and not at the first request.
  static const char* const kShape[] = {
      "SELECT seq, id, type, fingerprint, der, version, not_before, not_after, signature_type, serial, "
      "issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, subject_cn, subject_c, subject_st, "
      "subject_l, subject_o, subject_ou FROM certificate LIMIT 0",
      "SELECT certificate_seq, encrypted_pkcs8 FROM private_key LIMIT 0",
      "SELECT certificate_seq, position, der FROM chain_certificate LIMIT 0",
  };
  for (const char* sql : kShape) {
    if (!Column(db, sql, values)) {
      reason = "the file is not a certificate store: " + Error(db);
      return false;
    }
  }
  if (!Column(db, "PRAGMA foreign_key_check", values) || !values.empty()) {
    reason = "the file has keys or chain certificates without their certificate";
    return false;
  }
  if (!EveryBlob(db, "SELECT der FROM certificate", IsCertificate) ||
      !EveryBlob(db, "SELECT der FROM chain_certificate", IsCertificate)) {
    reason = "the file holds a certificate that cannot be read";
    return false;
  }
  if (!EveryBlob(db, "SELECT encrypted_pkcs8 FROM private_key", IsEncryptedKey)) {
    reason = "the file holds a private key that is not encrypted";
    return false;
  }
  return true;
}

bool PageSize(sqlite3* db, std::string& size) {
  std::vector<std::string> values;
  if (!Column(db, "PRAGMA page_size", values) || values.size() != 1) {
    return false;
  }
  size = values[0];
  return true;
}

}  // namespace

namespace {

// A PostgreSQL store is backed up, restored and replicated by the database's
// own means, which also know its roles, its other schemas and its WAL.
bool RefusedForPostgres(const std::string& store_path, std::string& reason) {
  if (BackendOf(store_path) != tBackendKind::kPostgres) {
    return false;
  }
  reason = "the store is a PostgreSQL database: use pg_dump and pg_restore (or the server's replication)";
  return true;
}

}  // namespace

bool BackupStore(const std::string& store_path, const std::string& file, std::string& reason) {
  if (RefusedForPostgres(store_path, reason)) {
    return false;
  }
  struct stat info {};
  if (::stat(store_path.c_str(), &info) != 0) {
    reason = "no store at " + store_path;
    return false;
  }
  tDatabase source = OpenRaw(store_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  std::string temporary;
  if (source == nullptr) {
    reason = "cannot open " + store_path;
    return false;
  }
  // The store keeps its log files between connections (CertificateStore.cpp);
  // this one closing last must not delete them either.
  int persist = 1;
  sqlite3_file_control(source.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (!MakeTemporary(file, ".tmp-XXXXXX", temporary)) {
    reason = "cannot create a file beside " + file;
    return false;
  }
  bool ok;
  {
    tDatabase copy = OpenRaw(temporary, SQLITE_OPEN_READWRITE);
    ok = copy != nullptr && CopyDatabase(source.get(), copy.get(), reason);
    // The copy says WAL like its source; it is to stand alone in one file.
    ok = ok && Execute(copy.get(), "PRAGMA journal_mode = DELETE");
    if (copy == nullptr) {
      reason = "cannot open " + temporary;
    } else if (!ok && reason.empty()) {
      reason = Error(copy.get());
    }
  }
  if (ok) {
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
      reason = "cannot write " + file;
    }
  }
  if (!ok) {
    RemoveDatabaseFiles(temporary);
  }
  return ok;
}

bool RestoreStore(const std::string& store_path, const std::string& file, const std::string& who,
                  std::string& reason) {
  if (RefusedForPostgres(store_path, reason)) {
    return false;
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "not a regular file: " + file;
    return false;
  }
  // The store (created when missing) first: its directory receives the copy.
  std::unique_ptr<tCertificateStore> store = tCertificateStore::Open(store_path);
  if (store == nullptr) {
    reason = "cannot open the store at " + store_path;
    return false;
  }
  std::string candidate;
  if (!MakeTemporary(store_path, ".restore-XXXXXX", candidate)) {
    reason = "cannot create a file beside " + store_path;
    return false;
  }
  struct tRemove {
    const std::string& path;
    ~tRemove() { RemoveDatabaseFiles(path); }
  } remove_candidate{candidate};

  // The checks run on a private copy: the file may change or be a live
  // database, and the copy is what gets installed.
  {
    tDatabase source = OpenRaw(file, SQLITE_OPEN_READONLY);
    tDatabase copy = OpenRaw(candidate, SQLITE_OPEN_READWRITE);
    if (source == nullptr || copy == nullptr) {
      reason = "cannot open " + (source == nullptr ? file : candidate);
      return false;
    }
    if (!CopyDatabase(source.get(), copy.get(), reason)) {
      reason = "cannot read " + file + ": " + reason;
      return false;
    }
    if (!Execute(copy.get(), "PRAGMA journal_mode = DELETE") || !CheckCopy(copy.get(), reason)) {
      if (reason.empty()) {
        reason = "cannot read " + file + ": " + Error(copy.get());
      }
      return false;
    }
    // A copy into a database in WAL mode keeps that database's page size.
    std::string wanted, have;
    if (!PageSize(store->Handle(), wanted) || !PageSize(copy.get(), have)) {
      reason = "cannot read the page size";
      return false;
    }
    if (wanted != have) {
      const std::string resize = "PRAGMA page_size = " + wanted;
      if (!Execute(copy.get(), resize.c_str()) || !Execute(copy.get(), "VACUUM")) {
        reason = "cannot convert the file's page size: " + Error(copy.get());
        return false;
      }
    }
  }
  // Opening it as a store brings an older schema up to date.
  std::unique_ptr<tCertificateStore> restored = tCertificateStore::Open(candidate, tCertificateStore::tWalFiles::kDelete);
  if (restored == nullptr) {
    reason = "the file cannot be brought to this store's schema";
    return false;
  }
  sqlite3* const from = restored->Handle();
  sqlite3* const to = store->Handle();
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    reason = Error(to);
    return false;
  }
  // A step of no pages takes the store's write lock and keeps it to the end,
  // so no change can land between reading the store's history and replacing
  // it: what is carried over is all there is. Writes to the source through
  // its own connection are followed by the backup.
  int stepped;
  int waited_ms = 0;
  while ((stepped = sqlite3_backup_step(backup, 0)) == SQLITE_BUSY || stepped == SQLITE_LOCKED) {
    if (waited_ms >= kBusyTimeoutMs) {
      break;
    }
    sqlite3_sleep(kRetryPauseMs);
    waited_ms += kRetryPauseMs;
  }
  bool ok = stepped == SQLITE_OK || stepped == SQLITE_DONE;
  if (!ok) {
    reason = "the store stayed locked: " + Error(to);
  }
  if (ok) {
    char* attach = sqlite3_mprintf("ATTACH %Q AS current", store_path.c_str());
    std::vector<std::string> tables;
    ok = attach != nullptr && Execute(from, attach) &&
         Column(from, "SELECT name FROM current.sqlite_schema WHERE type = 'table' AND name = 'history'",
                tables);
    sqlite3_free(attach);
    ok = ok && (tables.empty() ? CarryHistoryAndRecordRestore(from, nullptr, who)
                               : CarryHistoryAndRecordRestore(from, "current", who));
    ok = Execute(from, "DETACH current") && ok;
    if (!ok) {
      reason = "cannot carry the history over: " + Error(from);
    }
  }
  if (ok) {
    stepped = StepToEnd(backup);
    ok = stepped == SQLITE_DONE;
    if (!ok) {
      reason = "cannot write the store: " + Error(to);
    }
  }
  // Unfinished, the backup rolls the store's transaction back.
  if (sqlite3_backup_finish(backup) != SQLITE_OK && ok) {
    reason = "cannot write the store: " + Error(to);
    ok = false;
  }
  return ok;
}

}  // namespace zr::certstore::internal
