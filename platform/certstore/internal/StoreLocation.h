#pragma once

#include <string>

namespace zr::certstore::internal {

// Where the store keeps its certificates, as ZRCERTSTOR_DATABASE names it:
// a file path for SQLite, or a libpq connection string (a postgresql:// or
// postgres:// URI, or the keyword form "host=… dbname=…") for PostgreSQL.
enum class tBackendKind { kSqlite, kPostgres };

// A keyword string is anything that starts with "word=": a file name of
// that shape is written as ./name.
tBackendKind BackendOf(const std::string& location);

// True when a connection string carries a password. The store refuses
// those: the variable is seen by every process of the host's user and may
// sit on a command line. Passwords come from libpq's own means instead
// (a .pgpass file, PGPASSFILE, a service file).
bool HoldsPassword(const std::string& conninfo);

// True when the connection string gives `keyword` a value (an empty one
// too, which libpq takes as given); false for one libpq cannot read.
bool SetsOption(const std::string& conninfo, const char* keyword);

// Whether libpq reads the string at all. Its complaint about one it cannot
// read may quote any part of it, the password too, so it is never shown.
bool Readable(const std::string& conninfo);

// The location as it may be shown in a message or a log: a path as it is,
// a connection string without its password or its key's (sslpassword).
std::string DisplayedLocation(const std::string& location);

}  // namespace zr::certstore::internal
