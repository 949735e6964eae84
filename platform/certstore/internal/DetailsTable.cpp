#include "platform/certstore/internal/DetailsTable.h"

#include <cstring>
#include <map>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateFile.h"

namespace zr::certstore::internal {
namespace {

constexpr char kCreateDetails[] = R"sql(
CREATE TABLE certificate_details (
  certificate_seq INTEGER PRIMARY KEY REFERENCES certificate (seq) ON DELETE CASCADE,
  format          INTEGER NOT NULL,
  record          BLOB    NOT NULL
);
)sql";

constexpr char kInsertDetails[] =
    "INSERT OR REPLACE INTO certificate_details (certificate_seq, format, record) VALUES (?1, ?2, ?3)";
constexpr char kSelectDetails[] =
    "SELECT c.seq, c.id, c.type, EXISTS (SELECT 1 FROM private_key k WHERE k.certificate_seq = c.seq), "
    "d.format, d.record FROM certificate c LEFT JOIN certificate_details d ON d.certificate_seq = c.seq "
    "ORDER BY c.seq";
constexpr char kSelectOneDetails[] =
    "SELECT c.seq, c.id, c.type, EXISTS (SELECT 1 FROM private_key k WHERE k.certificate_seq = c.seq), "
    "d.format, d.record FROM certificate c LEFT JOIN certificate_details d ON d.certificate_seq = c.seq "
    "WHERE c.id = ?1";
constexpr char kSelectDer[] = "SELECT der FROM certificate WHERE seq = ?1";
constexpr char kSelectChain[] = "SELECT der FROM chain_certificate WHERE certificate_seq = ?1 ORDER BY position";
constexpr char kSelectAllDer[] = "SELECT seq, id, type, der FROM certificate ORDER BY seq";
constexpr char kSelectAllChains[] =
    "SELECT certificate_seq, der FROM chain_certificate ORDER BY certificate_seq, position";
constexpr char kSelectGeneration[] = "SELECT count(*), coalesce(max(seq), 0) FROM certificate";

// One of the connection's kept statements for this scope, reset on the way
// out so that it holds no read snapshot while the connection idles.
class tBorrowed {
 public:
  // The store layer or the SQLite back end beneath it, while it migrates.
  template <class Store>
  tBorrowed(Store& store, const char* sql) : statement_(store.Prepared(sql)) {}
  ~tBorrowed() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  tBorrowed(const tBorrowed&) = delete;
  tBorrowed& operator=(const tBorrowed&) = delete;

  sqlite3_stmt* Get() const { return statement_; }
  bool Bind(int index, std::int64_t value) {
    return statement_ != nullptr && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
  }
  bool Bind(int index, const void* data, std::size_t length) {
    static const std::uint8_t kEmpty = 0;
    return statement_ != nullptr &&
           sqlite3_bind_blob64(statement_, index, length == 0 ? &kEmpty : data, length, SQLITE_STATIC) ==
               SQLITE_OK;
  }
  int Step() { return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_ERROR; }
  std::vector<std::uint8_t> Blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + length);
  }
  bool Identifier(int column, tIdentifier& id) const {
    const void* data = sqlite3_column_blob(statement_, column);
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

bool ReadDetailsRow(const tBorrowed& select, tDetailsRow& row) {
  sqlite3_stmt* s = select.Get();
  row.seq = sqlite3_column_int64(s, 0);
  if (!select.Identifier(1, row.id)) {
    return false;
  }
  row.type = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));
  row.has_private_key = sqlite3_column_int64(s, 3) != 0;
  row.format = static_cast<std::int32_t>(sqlite3_column_int64(s, 4));
  row.record = sqlite3_column_type(s, 5) == SQLITE_NULL ? nullptr : sqlite3_column_blob(s, 5);
  row.record_length = static_cast<std::size_t>(sqlite3_column_bytes(s, 5));
  return true;
}

}  // namespace

tReadSnapshot::tReadSnapshot(tCertificateStore& store) : store_(store), open_(false) {
  tBorrowed begin(store, "BEGIN");
  open_ = begin.Step() == SQLITE_DONE;
}

tReadSnapshot::~tReadSnapshot() {
  if (open_) {
    tBorrowed end(store_, "COMMIT");
    if (end.Step() != SQLITE_DONE) {
      tBorrowed rollback(store_, "ROLLBACK");
      rollback.Step();
    }
  }
}

std::int32_t InsertDetails(tSqliteBackend& store, std::int64_t seq, const tDerivedDetails& derived) {
  std::string record;
  EncodeDetails(derived, record);
  tBorrowed insert(store, kInsertDetails);
  return insert.Bind(1, seq) && insert.Bind(2, kDetailsFormat) && insert.Bind(3, record.data(), record.size()) &&
                 insert.Step() == SQLITE_DONE
             ? kStatusOk
             : kStatusDatabaseError;
}

namespace {

template <class Store>
std::int32_t ReadAllDerOf(Store& store, std::vector<tStoredDer>& certificates);

}  // namespace

bool MigrateToDetails(tSqliteBackend& store) {
  if (sqlite3_exec(store.Handle(), kCreateDetails, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  std::vector<tStoredDer> certificates;
  if (ReadAllDerOf(store, certificates) != kStatusOk) {
    return false;
  }
  for (const tStoredDer& stored : certificates) {
    const unsigned char* p = stored.der.data();
    tX509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(stored.der.size())));
    std::vector<tX509Ptr> links;
    std::vector<X509*> chain;
    for (const std::vector<std::uint8_t>& der : stored.chain) {
      const unsigned char* q = der.data();
      links.emplace_back(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
      if (links.back() != nullptr) {
        chain.push_back(links.back().get());
      }
    }
    tDerivedDetails derived;
    // A row this store could not read again keeps no record; its details
    // are then asked for from its bytes when read, and fail there.
    if (x509 == nullptr || DeriveDetails(x509.get(), stored.type, chain, derived) != kStatusOk) {
      continue;
    }
    if (InsertDetails(store, stored.seq, derived) != kStatusOk) {
      return false;
    }
  }
  return true;
}

std::int32_t ForEachDetailsRow(tCertificateStore& store, const std::function<void(const tDetailsRow&)>& visit) {
  tBorrowed select(store, kSelectDetails);
  return EachRow(select, [&] {
    tDetailsRow row{};
    if (!ReadDetailsRow(select, row)) {
      return false;
    }
    visit(row);
    return true;
  });
}

std::int32_t FindDetailsRow(tCertificateStore& store, const tIdentifier& id,
                            const std::function<void(const tDetailsRow&)>& visit) {
  tBorrowed select(store, kSelectOneDetails);
  if (!select.Bind(1, id.data(), id.size())) {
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
  return status == kStatusOk && !found ? kStatusNotFound : status;
}

std::int32_t ReadDerWithChain(tCertificateStore& store, std::int64_t seq, std::vector<std::uint8_t>& der,
                              std::vector<std::vector<std::uint8_t>>& chain) {
  der.clear();
  chain.clear();
  {
    tBorrowed select(store, kSelectDer);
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
  if (der.empty()) {
    return kStatusNotFound;
  }
  tBorrowed links(store, kSelectChain);
  if (!links.Bind(1, seq)) {
    return kStatusDatabaseError;
  }
  return EachRow(links, [&] {
    chain.push_back(links.Blob(0));
    return true;
  });
}

namespace {

template <class Store>
std::int32_t ReadAllDerOf(Store& store, std::vector<tStoredDer>& certificates) {
  certificates.clear();
  std::map<std::int64_t, std::size_t> position;
  {
    tBorrowed select(store, kSelectAllDer);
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
  tBorrowed links(store, kSelectAllChains);
  return EachRow(links, [&] {
    const auto found = position.find(sqlite3_column_int64(links.Get(), 0));
    if (found != position.end()) {
      certificates[found->second].chain.push_back(links.Blob(1));
    }
    return true;
  });
}

}  // namespace

std::int32_t ReadAllDer(tCertificateStore& store, std::vector<tStoredDer>& certificates) {
  return ReadAllDerOf(store, certificates);
}

std::int32_t ReadGeneration(tCertificateStore& store, tStoreGeneration& generation) {
  tBorrowed select(store, kSelectGeneration);
  if (select.Step() != SQLITE_ROW) {
    return kStatusDatabaseError;
  }
  generation.count = sqlite3_column_int64(select.Get(), 0);
  generation.last_seq = sqlite3_column_int64(select.Get(), 1);
  return kStatusOk;
}

}  // namespace zr::certstore::internal
