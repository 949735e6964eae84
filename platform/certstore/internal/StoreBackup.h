#pragma once

#include <string>

namespace zr::certstore::internal {

// Copies the store at `store_path` to `file` with SQLite's online backup:
// one read snapshot, so the copy is consistent while other connections
// (a running host) write. The copy is a database of its own (no write-ahead
// log beside it), mode 0600, written under a temporary name and renamed, so
// `file` is never half a backup. True, or false with `reason` set and
// nothing left behind. Refused for a PostgreSQL store (the database's own
// tools do that), as is RestoreStore.
bool BackupStore(const std::string& store_path, const std::string& file, std::string& reason);

// Replaces the content of the store at `store_path` (created when missing)
// by the backup `file`, after checking a private copy of it: SQLite's
// integrity check, a schema version this store knows (an older one is
// migrated), the tables' columns, foreign keys, every certificate readable
// and every private key stored encrypted. The copy's history gains the
// store's rows it does not hold (CarryHistoryAndRecordRestore) and a
// "restore" row for `who`.
// The replacement is one write transaction on the store's own file, so
// connections of a running host read the old content or the new one, never
// a mix, and see the new one at their next transaction. True, or false with
// `reason` set and the store as it was.
bool RestoreStore(const std::string& store_path, const std::string& file, const std::string& who,
                  std::string& reason);

}  // namespace zr::certstore::internal
