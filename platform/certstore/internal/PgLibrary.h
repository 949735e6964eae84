#pragma once

#include <string>

#include <libpq-fe.h>

namespace zr::certstore::internal {

// libpq's functions the store calls, found in libpq.so.5 when a PostgreSQL
// location is first used. Most stores are SQLite files: linked, libpq and
// the Kerberos, LDAP and TLS libraries it brings took about 1.2 MiB of every
// process's resident memory, the host's included, before any request.
// Only the header is used at build time; the members keep libpq's names.
struct tPgLibrary {
#define ZRCERTSTOR_PQ_FUNCTIONS(X)                                                                \
  X(PQclear) X(PQconnectdbParams) X(PQconninfo) X(PQconninfoFree) X(PQconninfoParse)             \
  X(PQconsumeInput) X(PQdefaultSSLKeyPassHook_OpenSSL) X(PQerrorMessage) X(PQfinish) X(PQflush)   \
  X(PQfreemem) X(PQgetResult) X(PQgetSSLKeyPassHook_OpenSSL) X(PQgetisnull) X(PQgetlength)        \
  X(PQgetvalue) X(PQgssEncInUse) X(PQhostaddr) X(PQisBusy) X(PQntuples) X(PQresultErrorField)     \
  X(PQresultStatus) X(PQsendPrepare) X(PQsendQuery) X(PQsendQueryParams) X(PQsendQueryPrepared)   \
  X(PQsetNoticeProcessor) X(PQsetSSLKeyPassHook_OpenSSL) X(PQsetnonblocking) X(PQsocket)          \
  X(PQsslInUse) X(PQstatus) X(PQtransactionStatus)
#define ZRCERTSTOR_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  ZRCERTSTOR_PQ_FUNCTIONS(ZRCERTSTOR_PQ_MEMBER)
#undef ZRCERTSTOR_PQ_MEMBER
};

// Loads `soname` and finds every function in it; false, with the reason in
// `error`, when the library or one of them is missing.
bool LoadPgLibrary(const char* soname, tPgLibrary& library, std::string& error);

// The process's libpq, loaded on the first call and kept; null when it
// cannot be loaded, `error` (when given) then says why.
const tPgLibrary* PgLibrary(std::string* error = nullptr);

// PgLibrary(), for code that runs only once a connection exists, which
// needed the library loaded.
const tPgLibrary& Pq();

}  // namespace zr::certstore::internal
