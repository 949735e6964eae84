#include "platform/certstore/internal/PostgresBackend.h"

#include <cstring>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::internal {
namespace {

// The statements this back end runs, each prepared once per session under
// the name "zrcertstor_<index>".
enum tStatement : int {
  kBegin,
  kCommit,
  kRollback,
  kInsertCertificate,
  kInsertKey,
  kInsertChain,
  kDeleteCertificate,
  kList,
  kTrusted,
  kFindMaterial,
  kChain,
  kKey,
  kStatementCount,
};

// In the order of tStatement. The fingerprint's unique constraint refuses a
// duplicate; ON CONFLICT makes that an empty result instead of an error
// that would abort the transaction (and fill the server's log).
constexpr const char* kStatementSql[] = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO certificate (id, type, fingerprint, der, version, not_before, not_after, "
    "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "
    "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou) VALUES ($1, $2, $3, "
    "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21) "
    "ON CONFLICT (fingerprint) DO NOTHING RETURNING seq",
    "INSERT INTO private_key (certificate_seq, encrypted_pkcs8) VALUES ($1, $2)",
    "INSERT INTO chain_certificate (certificate_seq, position, der) VALUES ($1, $2, $3)",
    // Key and chain go with it (ON DELETE CASCADE).
    "DELETE FROM certificate WHERE id = $1 RETURNING seq",
    "SELECT id, type, version, not_before, not_after, signature_type, serial, issuer_cn, "
    "issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, subject_cn, subject_c, subject_st, "
    "subject_l, subject_o, subject_ou FROM certificate ORDER BY seq",
    "SELECT der FROM certificate WHERE type = 1 ORDER BY seq",
    "SELECT seq, der FROM certificate WHERE id = $1",
    "SELECT der FROM chain_certificate WHERE certificate_seq = $1 ORDER BY position",
    "SELECT encrypted_pkcs8 FROM private_key WHERE certificate_seq = $1",
};
static_assert(sizeof kStatementSql / sizeof kStatementSql[0] == kStatementCount, "one SQL text per statement");

constexpr const char* kStatementNames[] = {
    "zrcertstor_0", "zrcertstor_1", "zrcertstor_2", "zrcertstor_3", "zrcertstor_4",  "zrcertstor_5",
    "zrcertstor_6", "zrcertstor_7", "zrcertstor_8", "zrcertstor_9", "zrcertstor_10", "zrcertstor_11",
};
static_assert(sizeof kStatementNames / sizeof kStatementNames[0] == kStatementCount, "one name per statement");

// Taken for the whole migration, so that of several hosts starting at once
// one creates the schema and the others find it made. The value is the
// store's own: "zrcertst" in ASCII.
constexpr const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(8823916142211069044)";

// One row that says which schema the database holds.
constexpr const char kVersionTable[] = R"sql(
CREATE TABLE IF NOT EXISTS zrcertstor_schema (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  version   integer NOT NULL
))sql";

// Version 1: the tables of the SQLite back end, with PostgreSQL's types.
constexpr const char kSchemaVersion1[] = R"sql(
CREATE TABLE certificate (
  seq            bigint  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id             bytea   NOT NULL UNIQUE CHECK (length(id) = 16),
  type           integer NOT NULL,
  fingerprint    bytea   NOT NULL UNIQUE CHECK (length(fingerprint) = 32),
  der            bytea   NOT NULL,
  version        integer NOT NULL,
  not_before     text    NOT NULL,
  not_after      text    NOT NULL,
  signature_type text    NOT NULL,
  serial         bytea   NOT NULL,
  issuer_cn text NOT NULL, issuer_c text NOT NULL, issuer_st text NOT NULL,
  issuer_l  text NOT NULL, issuer_o text NOT NULL, issuer_ou text NOT NULL,
  subject_cn text NOT NULL, subject_c text NOT NULL, subject_st text NOT NULL,
  subject_l  text NOT NULL, subject_o text NOT NULL, subject_ou text NOT NULL
);
CREATE TABLE private_key (
  certificate_seq bigint PRIMARY KEY REFERENCES certificate (seq) ON DELETE CASCADE,
  encrypted_pkcs8 bytea  NOT NULL
);
CREATE TABLE chain_certificate (
  certificate_seq bigint  NOT NULL REFERENCES certificate (seq) ON DELETE CASCADE,
  position        integer NOT NULL,
  der             bytea   NOT NULL,
  PRIMARY KEY (certificate_seq, position)
);
)sql";

// Each step takes the schema from version index+1 to index+2; the first
// entry creates version 1 in an empty database.
constexpr const char* kMigrations[] = {kSchemaVersion1};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == tPostgresBackend::kSchemaVersion,
              "one migration step per schema version");

constexpr const char kUndefinedTable[] = "42P01";

// Reads the version; 0 for a database the store never touched, -1 when it
// cannot be read.
int SchemaVersion(tPgConnection& connection) {
  const tPgResult result = connection.Execute("SELECT version FROM zrcertstor_schema");
  if (!result.Ok()) {
    return result.SqlState() == kUndefinedTable && !connection.Broken() ? 0 : -1;
  }
  return result.Rows() == 1 ? static_cast<int>(result.Integer(0, 0)) : 0;
}

bool MigrateLocked(tPgConnection& connection) {
  if (!connection.Execute(kMigrationLock).Ok() || !connection.ExecuteScript(kVersionTable)) {
    return false;
  }
  const tPgResult current = connection.Execute("SELECT version FROM zrcertstor_schema FOR UPDATE");
  if (!current.Ok()) {
    return false;
  }
  const int from = current.Rows() == 1 ? static_cast<int>(current.Integer(0, 0)) : 0;
  if (from == tPostgresBackend::kSchemaVersion) {
    return true;  // another host migrated while this one waited for the lock
  }
  if (from < 0 || from > tPostgresBackend::kSchemaVersion) {
    return false;  // written by a newer store: do not touch it
  }
  for (int step = from; step < tPostgresBackend::kSchemaVersion; ++step) {
    if (!connection.ExecuteScript(kMigrations[step])) {
      return false;
    }
  }
  tPgParameters version;
  version.Integer(tPostgresBackend::kSchemaVersion);
  return connection
      .Execute("INSERT INTO zrcertstor_schema (version) VALUES ($1) "
               "ON CONFLICT (singleton) DO UPDATE SET version = excluded.version",
               version)
      .Ok();
}

// One transaction: a migration that fails half-way leaves the old schema.
bool Migrate(tPgConnection& connection) {
  if (!connection.ExecuteScript("BEGIN")) {
    return false;
  }
  if (MigrateLocked(connection) && connection.ExecuteScript("COMMIT")) {
    return true;
  }
  connection.ExecuteScript("ROLLBACK");
  return false;
}

}  // namespace

// Rolls back unless committed, so every early return leaves no half-done
// work; on a session that broke, the server has rolled back already.
class tPgTransaction {
 public:
  explicit tPgTransaction(tPostgresBackend& backend) : backend_(backend) {
    open_ = backend_.ExecuteOnce(kBegin, tPgParameters()).Ok();
  }
  ~tPgTransaction() {
    if (open_ && !backend_.connection_->Broken()) {
      backend_.Execute(kRollback);
    }
  }
  tPgTransaction(const tPgTransaction&) = delete;
  tPgTransaction& operator=(const tPgTransaction&) = delete;

  bool Open() const { return open_; }
  // A commit whose answer was lost may or may not have happened; it is
  // reported as a failure, as SQLite reports a commit it could not finish.
  bool Commit() {
    if (!open_ || !backend_.Execute(kCommit).Ok()) {
      return false;
    }
    open_ = false;
    return true;
  }

 private:
  tPostgresBackend& backend_;
  bool open_ = false;
};

std::unique_ptr<tPostgresBackend> tPostgresBackend::Open(const std::string& conninfo, std::string& error) {
  if (!Readable(conninfo)) {
    error = "libpq cannot read the connection string";
    return nullptr;
  }
  if (HoldsPassword(conninfo)) {
    error = "the connection string holds a password; give it in a .pgpass file, PGPASSFILE or a service file";
    return nullptr;
  }
  std::unique_ptr<tPgConnection> connection = tPgConnection::Connect(conninfo, error);
  if (connection == nullptr) {
    return nullptr;
  }
  int version = SchemaVersion(*connection);
  if (version >= 0 && version < kSchemaVersion) {
    if (!Migrate(*connection)) {
      error = "cannot create or migrate the schema";
      return nullptr;
    }
    version = SchemaVersion(*connection);
  }
  if (version != kSchemaVersion) {
    error = version < 0 ? "cannot read the schema version"
                        : "the database holds schema version " + std::to_string(version) +
                              ", this store knows up to " + std::to_string(kSchemaVersion);
    return nullptr;
  }
  return std::unique_ptr<tPostgresBackend>(new tPostgresBackend(conninfo, std::move(connection)));
}

bool tPostgresBackend::Reconnect() {
  std::string ignored;
  std::unique_ptr<tPgConnection> fresh = tPgConnection::Connect(conninfo_, ignored);
  if (fresh == nullptr) {
    return false;
  }
  // The schema was checked when this repository was made; a database that
  // was replaced meanwhile shows up as failing statements.
  connection_ = std::move(fresh);
  return true;
}

tPgResult tPostgresBackend::Execute(int statement, const tPgParameters& parameters) {
  return connection_->Execute(kStatementSql[statement], parameters, kStatementNames[statement]);
}

tPgResult tPostgresBackend::ExecuteOnce(int statement, const tPgParameters& parameters) {
  if (connection_->Broken() && !Reconnect()) {
    return tPgResult();
  }
  tPgResult result = Execute(statement, parameters);
  if (!result.Ok() && connection_->Broken() && Reconnect()) {
    result = Execute(statement, parameters);
  }
  return result;
}

bool tPostgresBackend::Idle() { return connection_->Idle(); }

std::int32_t tPostgresBackend::InsertRow(const tNewCertificate& certificate) {
  const tCertificateFields& fields = *certificate.fields;
  tPgParameters row;
  row.Bytes(certificate.id.data(), certificate.id.size())
      .Integer(certificate.type)
      .Bytes(certificate.fingerprint->data(), certificate.fingerprint->size())
      .Bytes(certificate.der->data(), certificate.der->size())
      .Integer(fields.version)
      .Text(fields.not_before)
      .Text(fields.not_after)
      .Text(fields.signature_type)
      .Bytes(fields.serial.data(), fields.serial.size());
  for (const tNameFields* name : {&fields.issuer, &fields.subject}) {
    row.Text(name->common_name)
        .Text(name->country)
        .Text(name->state_or_province)
        .Text(name->locality)
        .Text(name->organization)
        .Text(name->organizational_unit);
  }
  const tPgResult inserted = Execute(kInsertCertificate, row);
  if (!inserted.Ok()) {
    return kStatusDatabaseError;
  }
  if (inserted.Rows() == 0) {
    return kStatusAlreadyInStore;
  }
  const std::int64_t seq = inserted.Integer(0, 0);
  if (certificate.key_at_rest != nullptr) {
    tPgParameters key;
    key.Integer(seq).Bytes(certificate.key_at_rest->data(), certificate.key_at_rest->size());
    if (!Execute(kInsertKey, key).Ok()) {
      return kStatusDatabaseError;
    }
  }
  if (certificate.chain != nullptr) {
    for (std::size_t i = 0; i < certificate.chain->size(); ++i) {
      const std::vector<std::uint8_t>& der = (*certificate.chain)[i];
      tPgParameters link;
      link.Integer(seq).Integer(static_cast<std::int64_t>(i) + 1).Bytes(der.data(), der.size());
      if (!Execute(kInsertChain, link).Ok()) {
        return kStatusDatabaseError;
      }
    }
  }
  return kStatusOk;
}

std::int32_t tPostgresBackend::Insert(const tNewCertificate& certificate) {
  tPgTransaction transaction(*this);
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  const std::int32_t status = InsertRow(certificate);
  if (status != kStatusOk) {
    return status;
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

std::int32_t tPostgresBackend::Import(const std::vector<tNewCertificate>& certificates, std::size_t& skipped) {
  skipped = 0;
  tPgTransaction transaction(*this);
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  for (const tNewCertificate& certificate : certificates) {
    const std::int32_t status = InsertRow(certificate);
    if (status == kStatusAlreadyInStore) {
      ++skipped;
    } else if (status != kStatusOk) {
      return status;
    }
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

std::int32_t tPostgresBackend::Remove(const tIdentifier& id) {
  tPgTransaction transaction(*this);
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  tPgParameters key;
  key.Bytes(id.data(), id.size());
  const tPgResult removed = Execute(kDeleteCertificate, key);
  if (!removed.Ok()) {
    return kStatusDatabaseError;
  }
  if (removed.Rows() == 0) {
    return kStatusNotFound;
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

namespace {

tTextView TextAt(const tPgResult& result, int row, int column) {
  return tTextView{result.Bytes(row, column), result.Length(row, column)};
}

std::vector<std::uint8_t> BlobAt(const tPgResult& result, int row, int column) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(result.Bytes(row, column));
  return std::vector<std::uint8_t>(bytes, bytes + result.Length(row, column));
}

}  // namespace

// One statement reads from one snapshot by itself.
std::int32_t tPostgresBackend::ForEachCertificate(const std::function<void(const tListedRow&)>& visit) {
  const tPgResult rows = ExecuteOnce(kList, tPgParameters());
  if (!rows.Ok()) {
    return kStatusDatabaseError;
  }
  for (int r = 0; r < rows.Rows(); ++r) {
    tListedRow row{};
    if (rows.Length(r, 0) != row.id.size()) {
      return kStatusDatabaseError;
    }
    std::memcpy(row.id.data(), rows.Bytes(r, 0), row.id.size());
    row.type = static_cast<std::int32_t>(rows.Integer(r, 1));
    row.version = static_cast<std::int32_t>(rows.Integer(r, 2));
    row.not_before = TextAt(rows, r, 3);
    row.not_after = TextAt(rows, r, 4);
    row.signature_type = TextAt(rows, r, 5);
    row.serial = reinterpret_cast<const std::uint8_t*>(rows.Bytes(r, 6));
    row.serial_length = rows.Length(r, 6);
    for (int i = 0; i < 6; ++i) {
      row.issuer[i] = TextAt(rows, r, 7 + i);
      row.subject[i] = TextAt(rows, r, 13 + i);
    }
    visit(row);
  }
  return kStatusOk;
}

std::int32_t tPostgresBackend::TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) {
  ders.clear();
  const tPgResult rows = ExecuteOnce(kTrusted, tPgParameters());
  if (!rows.Ok()) {
    return kStatusDatabaseError;
  }
  for (int r = 0; r < rows.Rows(); ++r) {
    ders.push_back(BlobAt(rows, r, 0));
  }
  return kStatusOk;
}

std::int32_t tPostgresBackend::CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                                   std::vector<std::vector<std::uint8_t>>& chain,
                                                   std::vector<std::uint8_t>& key_at_rest) {
  der.clear();
  chain.clear();
  key_at_rest.clear();
  // Repeatable read: the three statements see one snapshot.
  tPgTransaction transaction(*this);
  if (!transaction.Open() || !connection_->ExecuteScript("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")) {
    return kStatusDatabaseError;
  }
  tPgParameters key;
  key.Bytes(id.data(), id.size());
  const tPgResult found = Execute(kFindMaterial, key);
  if (!found.Ok()) {
    return kStatusDatabaseError;
  }
  if (found.Rows() == 0) {
    return kStatusNotFound;
  }
  tPgParameters seq;
  seq.Integer(found.Integer(0, 0));
  der = BlobAt(found, 0, 1);
  const tPgResult links = Execute(kChain, seq);
  const tPgResult stored_key = Execute(kKey, seq);
  if (!links.Ok() || !stored_key.Ok()) {
    der.clear();
    return kStatusDatabaseError;
  }
  for (int r = 0; r < links.Rows(); ++r) {
    chain.push_back(BlobAt(links, r, 0));
  }
  if (stored_key.Rows() == 1) {
    key_at_rest = BlobAt(stored_key, 0, 0);
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

}  // namespace zr::certstore::internal
