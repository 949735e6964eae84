#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/certstore/internal/CertificateStore.h"

struct sqlite3;

namespace zr::certstore::internal {

// The history of changes: every add, removal and restore of the store, one
// row each, written in the transaction of the change itself. The table is
// append-only: triggers refuse every UPDATE and DELETE, whoever sends them.
// All SQL that touches it is here, so another back end has one place to
// carry it over from.

// Takes a database from schema version 1 to 2 (the table and its triggers).
extern const char kHistorySchemaSql[];

// Takes it from version 3 to 4: each row recorded from then on carries a
// random 16-byte identity (event_id), which every copy of the row keeps.
extern const char kHistoryIdentitySql[];

// Records the certificate row whose seq is $3 under the action $1 ("add" or
// "remove") for the user $2, at the current UTC time. Run after the row is
// inserted and before it is deleted, in the same transaction.
extern const char kRecordChangeSql[];

// tHistoryRow is declared with the back ends' interface (StoreBackend.h).

// Rows recorded at or after `since` (ISO 8601 UTC text, compared as text;
// empty for all) in the order they were recorded, from one snapshot, from
// whichever back end holds the store. kStatusOk or kStatusDatabaseError;
// raises only std::bad_alloc.
std::int32_t ForEachHistoryRow(tCertificateStore& store, const std::string& since,
                               const std::function<void(const tHistoryRow&)>& visit);
// The same on a SQLite connection, for its back end.
std::int32_t ForEachSqliteHistoryRow(sqlite3* db, const std::string& since,
                                     const std::function<void(const tHistoryRow&)>& visit);

// A fingerprint as the history shows it: upper-case hex, colon-separated.
std::string FingerprintHex(const void* data, std::size_t length);

// Appends the rows of the database attached as `source_schema` that `db`
// does not hold, each once and in their order, then a "restore" row for
// `who`; with a null `source_schema` only the latter. A row is held when `db`
// has a row of its identity, or for a row recorded without one, when `db`
// has as many rows equal to it in every column as precede and include it.
// Used on a restored copy before it replaces the store, so what happened
// since the backup stays on record.
bool CarryHistoryAndRecordRestore(sqlite3* db, const char* source_schema, const std::string& who);

}  // namespace zr::certstore::internal
