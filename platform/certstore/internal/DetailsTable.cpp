/*
 * Answers requests for kept certificate details, stored DER and the store's generation, and fills
 * the details table when it is first created. The free functions forward to the store's back end;
 * for SQLite, the tSqliteBackend methods below borrow a kept statement through tBorrowed, and
 * those that walk rows hand them to EachRow, which turns the step results into a status.
 * DeriveStoredDetails parses DER with OpenSSL, and InsertDetails encodes and writes the result.
 * MigrateToDetails chains these steps: create the table, load everything, derive, insert. Reads
 * that must agree with each other belong inside one tReadSnapshot.
 */
#include "platform/certstore/internal/DetailsTable.h"

#include <cstring>
#include <map>
#include <utility>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateFile.h"
#include "platform/certstore/internal/StoreSql.h"

// The store layer's entry points, and the SQLite back end's statements about
// the details; PostgreSQL's are in PostgresBackend.cpp.
namespace zr::certstore::internal {

// Keeps whether BeginRead succeeded. Callers should ask Open(), since a failed begin leaves later
// reads without a common snapshot.
tReadSnapshot::tReadSnapshot(tCertificateStore& store) : store_(store), open_(store.Backend().BeginRead()) {}

tReadSnapshot::~tReadSnapshot() {
  // Only a transaction this object began is ended. If BEGIN failed because one was already open, a
  // COMMIT here would end that outer one.
  if (open_) {
    store_.Backend().EndRead();
  }
}

// `links` owns the parsed certificates and `parsed` borrows them without the failures: a chain of
// three whose second DER is bad gives three links and two parsed. Growing `links` moves the owners
// but not the X509 objects, so the borrowed pointers stay valid until DeriveDetails returns.
std::int32_t DeriveStoredDetails(X509* x509, std::int32_t type, const std::vector<std::vector<std::uint8_t>>& chain,
                                 tDerivedDetails& derived) {
  std::vector<tX509Ptr> links;
  std::vector<X509*> parsed;
  for (const std::vector<std::uint8_t>& der : chain) {
    const unsigned char* p = der.data();
    // Owned before the vector grows: a growth that fails must not lose it.
    tX509Ptr link(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    links.push_back(std::move(link));
    if (links.back() != nullptr) {
      parsed.push_back(links.back().get());
    }
  }
  return DeriveDetails(x509, type, parsed, derived);
}

bool BackfillDetails(const std::vector<tStoredDer>& certificates,
                     const std::function<bool(std::int64_t seq, const tDerivedDetails& derived)>& insert) {
  for (const tStoredDer& stored : certificates) {
    // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char* p = stored.der.data();
    tX509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(stored.der.size())));
    tDerivedDetails derived;
    // A certificate that cannot be parsed or derived is passed over, so one bad row does not stop
    // a migration. A failed insert does, because then the store itself is in trouble.
    if (x509 == nullptr || DeriveStoredDetails(x509.get(), stored.type, stored.chain, derived) != kStatusOk) {
      continue;
    }
    if (!insert(stored.seq, derived)) {
      return false;
    }
  }
  return true;
}

// The null identifier asks the back end for all rows; FindDetailsRow passes a real one through the
// same method.
std::int32_t ForEachDetailsRow(tCertificateStore& store, const std::function<void(const tDetailsRow&)>& visit) {
  return store.Backend().ForEachDetailsRow(nullptr, visit);
}

std::int32_t FindDetailsRow(tCertificateStore& store, const tIdentifier& id,
                            const std::function<void(const tDetailsRow&)>& visit) {
  return store.Backend().ForEachDetailsRow(&id, visit);
}

std::int32_t ReadDerWithChain(tCertificateStore& store, std::int64_t seq, std::vector<std::uint8_t>& der,
                              std::vector<std::vector<std::uint8_t>>& chain) {
  return store.Backend().ReadDerWithChain(seq, der, chain);
}

std::int32_t ReadAllDer(tCertificateStore& store, std::vector<tStoredDer>& certificates) {
  return store.Backend().ReadAllDer(certificates);
}

std::int32_t ReadGeneration(tCertificateStore& store, tStoreGeneration& generation) {
  return store.Backend().ReadGeneration(generation);
}

namespace {

constexpr char kCreateDetails[] = ZRCERTSTOR_SQL_DETAILS_TABLE("INTEGER", "INTEGER", "BLOB");
// A certificate copied in again keeps the record made last.
constexpr char kInsertDetails[] =
    "INSERT OR REPLACE INTO certificate_details (certificate_seq, format, record) VALUES ($1, $2, $3)";
constexpr char kSelectDetails[] = ZRCERTSTOR_SQL_SELECT_DETAILS;
constexpr char kSelectOneDetails[] = ZRCERTSTOR_SQL_SELECT_ONE_DETAILS;
constexpr char kSelectDer[] = ZRCERTSTOR_SQL_SELECT_DER;
constexpr char kSelectChain[] = ZRCERTSTOR_SQL_CHAIN;
constexpr char kSelectAllDer[] = ZRCERTSTOR_SQL_SELECT_ALL_DER;
constexpr char kSelectAllChains[] = ZRCERTSTOR_SQL_SELECT_ALL_CHAINS;
constexpr char kSelectGeneration[] = ZRCERTSTOR_SQL_SELECT_GENERATION;

// One of the connection's kept statements for this scope, reset on the way
// out so that it holds no read snapshot while the connection idles.
class tBorrowed {
 public:
  // Prepared may yield null. Bind and Step check for that, so a statement that could not be
  // prepared surfaces as an ordinary database error. Get, Blob and Identifier do not check and are
  // for use after a step has returned a row.
  tBorrowed(tSqliteBackend& store, const char* sql) : statement_(store.Prepared(sql)) {}
  ~tBorrowed() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      // Blobs are bound without a copy, so a kept statement must not go on pointing at a caller's
      // buffer after this scope.
      sqlite3_clear_bindings(statement_);
    }
  }
  tBorrowed(const tBorrowed&) = delete;
  tBorrowed& operator=(const tBorrowed&) = delete;

  sqlite3_stmt* Get() const { return statement_; }
  bool Bind(int index, std::int64_t value) {
    return statement_ != nullptr && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
  }
  // SQLITE_STATIC makes SQLite use the caller's bytes in place: they must stay alive and unchanged
  // until this object is destroyed. A null pointer would bind SQL NULL, so an empty value points
  // at kEmpty and is stored as a blob of length zero.
  bool Bind(int index, const void* data, std::size_t length) {
    static const std::uint8_t kEmpty = 0;
    return statement_ != nullptr &&
           sqlite3_bind_blob64(statement_, index, length == 0 ? &kEmpty : data, length, SQLITE_STATIC) ==
               SQLITE_OK;
  }
  int Step() { return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_ERROR; }
  // Copies the column, because SQLite's pointer is good only until the next step or reset. NULL
  // and a zero-length blob both come back as an empty vector.
  std::vector<std::uint8_t> Blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + length);
  }
  bool Identifier(int column, tIdentifier& id) const {
    const void* data = sqlite3_column_blob(statement_, column);
    // The length is checked before the copy, so a value of any size but 16 bytes marks the row as
    // malformed.
    if (data == nullptr || sqlite3_column_bytes(statement_, column) != 16) {
      return false;
    }
    std::memcpy(id.data(), data, 16);
    return true;
  }

 private:
  sqlite3_stmt* statement_;
};

// Steps `statement` to its end, handing each row to `row`, which returns
// false to report a malformed row.
template <typename Row>
std::int32_t EachRow(tBorrowed& statement, Row&& row) {
  int step;
  while ((step = statement.Step()) == SQLITE_ROW) {
    if (!row()) {
      return kStatusDatabaseError;
    }
  }
  return step == SQLITE_DONE ? kStatusOk : kStatusDatabaseError;
}

// Both details selects feed this function, so they must yield the same six columns in this order.
bool ReadDetailsRow(const tBorrowed& select, tDetailsRow& row) {
  sqlite3_stmt* s = select.Get();
  row.seq = sqlite3_column_int64(s, 0);
  if (!select.Identifier(1, row.id)) {
    return false;
  }
  row.type = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));
  row.has_private_key = sqlite3_column_int64(s, 3) != 0;
  row.format = static_cast<std::int32_t>(sqlite3_column_int64(s, 4));
  // The record is not copied: it points into SQLite's memory and is valid only while the visitor
  // runs. For a NULL column the pointer is null and the length 0.
  row.record = sqlite3_column_type(s, 5) == SQLITE_NULL ? nullptr : sqlite3_column_blob(s, 5);
  row.record_length = static_cast<std::size_t>(sqlite3_column_bytes(s, 5));
  return true;
}

}  // namespace

bool tSqliteBackend::BeginRead() {
  // A plain BEGIN is deferred in SQLite: the snapshot is fixed by the first read after it, not by
  // this statement.
  tBorrowed begin(*this, "BEGIN");
  return begin.Step() == SQLITE_DONE;
}

void tSqliteBackend::EndRead() {
  tBorrowed end(*this, "COMMIT");
  // A COMMIT that fails can leave the transaction open; the rollback returns the connection to a
  // state in which it can begin another.
  if (end.Step() != SQLITE_DONE) {
    tBorrowed rollback(*this, "ROLLBACK");
    rollback.Step();
  }
}

std::int32_t InsertDetails(tSqliteBackend& store, std::int64_t seq, const tDerivedDetails& derived) {
  // Declared before `insert` so that it is destroyed after it; the binding points into this
  // string.
  std::string record;
  EncodeDetails(derived, record);
  tBorrowed insert(store, kInsertDetails);
  return insert.Bind(1, seq) && insert.Bind(2, kDetailsFormat) && insert.Bind(3, record.data(), record.size()) &&
                 insert.Step() == SQLITE_DONE
             ? kStatusOk
             : kStatusDatabaseError;
}

bool MigrateToDetails(tSqliteBackend& store) {
  if (sqlite3_exec(store.Handle(), kCreateDetails, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  // All certificates are loaded before the first insert, so no select is still being stepped while
  // the table is written. The cost is memory for the whole store's DER at once.
  std::vector<tStoredDer> certificates;
  return store.ReadAllDer(certificates) == kStatusOk &&
         BackfillDetails(certificates, [&](std::int64_t seq, const tDerivedDetails& derived) {
           return InsertDetails(store, seq, derived) == kStatusOk;
         });
}

std::int32_t tSqliteBackend::ForEachDetailsRow(const tIdentifier* only,
                                               const std::function<void(const tDetailsRow&)>& visit) {
  // The visitor runs while this statement is in mid-step, so it should not ask the same connection
  // for the same listing.
  tBorrowed select(*this, only == nullptr ? kSelectDetails : kSelectOneDetails);
  if (only != nullptr && !select.Bind(1, only->data(), only->size())) {
    return kStatusDatabaseError;
  }
  bool found = false;
  const std::int32_t status = EachRow(select, [&] {
    tDetailsRow row{};
    if (!ReadDetailsRow(select, row)) {
      return false;
    }
    found = true;
    visit(row);
    return true;
  });
  // An empty result is an error only when one identifier was asked for; an empty store lists as
  // kStatusOk.
  return status == kStatusOk && only != nullptr && !found ? kStatusNotFound : status;
}

std::int32_t tSqliteBackend::ReadDerWithChain(std::int64_t seq, std::vector<std::uint8_t>& der,
                                              std::vector<std::vector<std::uint8_t>>& chain) {
  der.clear();
  chain.clear();
  {
    // The inner scope resets this statement before the chain is read. Without an enclosing
    // transaction the two selects may therefore see different states of the store.
    tBorrowed select(*this, kSelectDer);
    if (!select.Bind(1, seq)) {
      return kStatusDatabaseError;
    }
    const std::int32_t status = EachRow(select, [&] {
      der = select.Blob(0);
      return true;
    });
    if (status != kStatusOk) {
      return status;
    }
  }
  // No row and an empty DER look alike here, and both are reported as not found.
  if (der.empty()) {
    return kStatusNotFound;
  }
  tBorrowed links(*this, kSelectChain);
  if (!links.Bind(1, seq)) {
    return kStatusDatabaseError;
  }
  return EachRow(links, [&] {
    chain.push_back(links.Blob(0));
    return true;
  });
}

std::int32_t tSqliteBackend::ReadAllDer(std::vector<tStoredDer>& certificates) {
  certificates.clear();
  // Maps each seq to its index in `certificates`, so the chains, read by a second statement, can
  // be attached without a query per certificate. Indexes stay right while the vector grows, where
  // pointers would not.
  std::map<std::int64_t, std::size_t> position;
  {
    tBorrowed select(*this, kSelectAllDer);
    const std::int32_t status = EachRow(select, [&] {
      tStoredDer stored;
      stored.seq = sqlite3_column_int64(select.Get(), 0);
      if (!select.Identifier(1, stored.id)) {
        return false;
      }
      stored.type = static_cast<std::int32_t>(sqlite3_column_int64(select.Get(), 2));
      stored.der = select.Blob(3);
      position[stored.seq] = certificates.size();
      certificates.push_back(std::move(stored));
      return true;
    });
    if (status != kStatusOk) {
      return status;
    }
  }
  tBorrowed links(*this, kSelectAllChains);
  return EachRow(links, [&] {
    const auto found = position.find(sqlite3_column_int64(links.Get(), 0));
    // A link whose certificate was not in the first result is ignored.
    if (found != position.end()) {
      certificates[found->second].chain.push_back(links.Blob(1));
    }
    return true;
  });
}

std::int32_t tSqliteBackend::ReadGeneration(tStoreGeneration& generation) {
  tBorrowed select(*this, kSelectGeneration);
  // One row is all that is needed; the destructor resets the statement without stepping it to its
  // end.
  if (select.Step() != SQLITE_ROW) {
    return kStatusDatabaseError;
  }
  generation.count = sqlite3_column_int64(select.Get(), 0);
  generation.last_seq = sqlite3_column_int64(select.Get(), 1);
  return kStatusOk;
}

}  // namespace zr::certstore::internal
