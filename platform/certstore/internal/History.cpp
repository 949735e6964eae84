#include "platform/certstore/internal/History.h"

#include <cstring>
#include <string>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StoreSql.h"

namespace zr::certstore::internal {

const char kHistorySchemaSql[] =
    ZRCERTSTOR_SQL_HISTORY_TABLE("INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER", "BLOB", "TEXT")
    "CREATE TRIGGER history_no_update BEFORE UPDATE ON history\n"
    "  BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;\n"
    "CREATE TRIGGER history_no_delete BEFORE DELETE ON history\n"
    "  BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;\n";

// A row recorded before this (an older store's, or carried from an older
// backup) has no identity and keeps none: one given later would differ
// between the store and a copy of it migrated apart, and would double it.
const char kHistoryIdentitySql[] =
    "ALTER TABLE history ADD COLUMN event_id BLOB CHECK (event_id IS NULL OR length(event_id) = 16);\n"
    "CREATE UNIQUE INDEX history_event ON history (event_id);\n";

// SQLite's generator is seeded from the system's random source.
#define ZRCERTSTOR_NEW_EVENT_ID "randomblob(16)"

const char kRecordChangeSql[] =
    ZRCERTSTOR_SQL_RECORD_CHANGE("strftime('%Y-%m-%dT%H:%M:%SZ', 'now')", ", event_id", ", " ZRCERTSTOR_NEW_EVENT_ID);

namespace {

constexpr char kSelectHistorySql[] = ZRCERTSTOR_SQL_SELECT_HISTORY;

constexpr char kRecordRestoreSql[] =
    "INSERT INTO history (time, action, subject_cn, issuer_cn, who, event_id) "
    "VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'restore', '', '', ?1, " ZRCERTSTOR_NEW_EVENT_ID ")";

// A row is in the restored copy (main) when a row there has its identity:
// the identity travels with every copy of the row (a backup, a carried
// row), while sequence numbers say nothing once two stores have parted. A
// row without one is matched by its content and its rank among the rows
// equal to it in every column, so that of n such rows in the store and k
// in the copy the last n - k are carried; a backup of this very store holds
// a prefix of its history, so those are the ones recorded after it.
#define ZRCERTSTOR_HISTORY_COLUMNS "time, action, certificate_id, fingerprint, type, subject_cn, issuer_cn, who"
#define ZRCERTSTOR_UNIDENTIFIED_RANKED(SCHEMA)                                               \
  "SELECT seq, " ZRCERTSTOR_HISTORY_COLUMNS ", row_number() OVER (PARTITION BY " ZRCERTSTOR_HISTORY_COLUMNS \
  " ORDER BY seq) AS nth FROM " SCHEMA ".history WHERE event_id IS NULL"
constexpr char kCarryHistorySql[] =
    "WITH store_rows AS (" ZRCERTSTOR_UNIDENTIFIED_RANKED("\"%w\"") "), "
    "copy_rows AS (" ZRCERTSTOR_UNIDENTIFIED_RANKED("main") ") "
    "INSERT INTO main.history (" ZRCERTSTOR_HISTORY_COLUMNS ", event_id) "
    "SELECT " ZRCERTSTOR_HISTORY_COLUMNS ", event_id FROM \"%w\".history AS s WHERE CASE WHEN s.event_id IS NULL "
    "THEN s.seq IN (SELECT r.seq FROM store_rows AS r WHERE NOT EXISTS (SELECT 1 FROM copy_rows AS c "
    "WHERE c.nth = r.nth AND c.time = r.time AND c.action = r.action AND c.certificate_id IS r.certificate_id "
    "AND c.fingerprint IS r.fingerprint AND c.type IS r.type AND c.subject_cn = r.subject_cn "
    "AND c.issuer_cn = r.issuer_cn AND c.who = r.who)) "
    "ELSE NOT EXISTS (SELECT 1 FROM main.history AS h WHERE h.event_id = s.event_id) END ORDER BY s.seq";

std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

std::string FingerprintHex(const void* data, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) {
      hex += ':';
    }
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

namespace {

struct tFinalize {
  sqlite3_stmt* statement;
  ~tFinalize() { sqlite3_finalize(statement); }
};

bool RecordRestore(sqlite3* db, const std::string& who) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kRecordRestoreSql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  tFinalize finalize{statement};
  return sqlite3_bind_text64(statement, 1, who.data(), who.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
             SQLITE_OK &&
         sqlite3_step(statement) == SQLITE_DONE;
}

}  // namespace

std::int32_t ForEachHistoryRow(tCertificateStore& store, const std::string& since,
                               const std::function<void(const tHistoryRow&)>& visit) {
  return store.ForEachHistoryRow(since, visit);
}

std::int32_t ForEachSqliteHistoryRow(sqlite3* db, const std::string& since,
                                     const std::function<void(const tHistoryRow&)>& visit) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kSelectHistorySql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return kStatusDatabaseError;
  }
  tFinalize finalize{statement};
  if (sqlite3_bind_text64(statement, 1, since.data(), since.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return kStatusDatabaseError;
  }
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    tHistoryRow row{};
    row.seq = sqlite3_column_int64(statement, 0);
    row.time = Text(statement, 1);
    row.action = Text(statement, 2);
    const void* id = sqlite3_column_blob(statement, 3);
    row.has_certificate = id != nullptr && sqlite3_column_bytes(statement, 3) == 16;
    if (row.has_certificate) {
      std::memcpy(row.id.data(), id, 16);
    }
    const void* fingerprint = sqlite3_column_blob(statement, 4);
    if (fingerprint != nullptr) {
      row.fingerprint_hex = FingerprintHex(fingerprint, static_cast<std::size_t>(sqlite3_column_bytes(statement, 4)));
    }
    row.type = static_cast<std::int32_t>(sqlite3_column_int64(statement, 5));
    row.subject_cn = Text(statement, 6);
    row.issuer_cn = Text(statement, 7);
    row.who = Text(statement, 8);
    visit(row);
  }
  return step == SQLITE_DONE ? kStatusOk : kStatusDatabaseError;
}

bool CarryHistoryAndRecordRestore(sqlite3* db, const char* source_schema, const std::string& who) {
  if (source_schema == nullptr) {
    return RecordRestore(db, who);
  }
  char* carry = sqlite3_mprintf(kCarryHistorySql, source_schema, source_schema);
  if (carry == nullptr) {
    return false;
  }
  const bool carried = sqlite3_exec(db, carry, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_free(carry);
  return carried && RecordRestore(db, who);
}

}  // namespace zr::certstore::internal
