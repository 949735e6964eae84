/*
 * Runs a certificate store's reads and writes against a PostgreSQL database, one fixed statement
 * per operation, addressed by its index. Open checks the connection string, connects and brings
 * the schema up to date before a back end exists. Single reads and the opening of a transaction go
 * through ExecuteOnce, which may replace a lost session; work inside a write transaction goes
 * through Execute, which does not, because a new session would know nothing of the earlier steps.
 * Writes add a history row and raise the change counter in the same transaction as the data.
 * Failures come back as status codes, or as false.
 */
#include "platform/certstore/internal/PostgresBackend.h"

#include <cstring>
#include <map>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/DetailsTable.h"
#include "platform/certstore/internal/History.h"
#include "platform/certstore/internal/PgLibrary.h"
#include "platform/certstore/internal/StoreLocation.h"
#include "platform/certstore/internal/StoreSql.h"

namespace zr::certstore::internal {
namespace {

// The statements this back end runs, each prepared once per session under
// the name "zrcertstor_<index>".
enum tStatement : int {
  // Each value indexes both kStatementSql and kStatementNames, so a new statement takes the same
  // position in all three lists, before kStatementCount.
  kBegin,
  kCommit,
  kRollback,
  kInsertCertificate,
  kInsertKey,
  kInsertChain,
  kFindForRemoval,
  kDeleteCertificate,
  kList,
  kTrusted,
  kFindMaterial,
  kChain,
  kKey,
  kCountChange,
  kReadChanges,
  kRecordChange,
  kSelectHistory,
  kBeginRead,
  kInsertDetails,
  kSelectDetails,
  kSelectOneDetails,
  kSelectDer,
  kSelectAllDer,
  kSelectAllChains,
  kSelectGeneration,
  // Not a statement but the number of them: kBegin is 0 and kSelectGeneration 24, which makes this
  // 25.
  kStatementCount,
};

// In the order of tStatement. The fingerprint's unique constraint refuses a
// duplicate; ON CONFLICT makes that an empty result instead of an error
// that would abort the transaction (and fill the server's log).
constexpr const char* kStatementSql[] = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    ZRCERTSTOR_SQL_INSERT_CERTIFICATE " ON CONFLICT (fingerprint) DO NOTHING RETURNING seq",
    ZRCERTSTOR_SQL_INSERT_KEY,
    ZRCERTSTOR_SQL_INSERT_CHAIN,
    // Locked, so that its history row and its removal see the same row.
    "SELECT seq FROM certificate WHERE id = $1 FOR UPDATE",
    // Key and chain go with it (ON DELETE CASCADE).
    "DELETE FROM certificate WHERE seq = $1",
    ZRCERTSTOR_SQL_LIST,
    ZRCERTSTOR_SQL_TRUSTED,
    ZRCERTSTOR_SQL_FIND_MATERIAL,
    ZRCERTSTOR_SQL_CHAIN,
    ZRCERTSTOR_SQL_KEY,
    // Every write transaction counts itself, so that a listing kept by a
    // connection can tell with one row whether anyone changed the store.
    "UPDATE zrcertstor_change SET counter = counter + 1",
    "SELECT counter FROM zrcertstor_change",
    ZRCERTSTOR_SQL_RECORD_CHANGE("to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')", "", "")
    " RETURNING seq",
    ZRCERTSTOR_SQL_SELECT_HISTORY,
    // The rows the details repository reads between BeginRead and EndRead
    // come from one snapshot.
    "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY",
    // A certificate copied in again keeps the record made last.
    "INSERT INTO certificate_details (certificate_seq, format, record) VALUES ($1, $2, $3) "
    "ON CONFLICT (certificate_seq) DO UPDATE SET format = excluded.format, record = excluded.record",
    ZRCERTSTOR_SQL_SELECT_DETAILS,
    ZRCERTSTOR_SQL_SELECT_ONE_DETAILS,
    ZRCERTSTOR_SQL_SELECT_DER,
    ZRCERTSTOR_SQL_SELECT_ALL_DER,
    ZRCERTSTOR_SQL_SELECT_ALL_CHAINS,
    ZRCERTSTOR_SQL_SELECT_GENERATION,
};
// Catches a missing or extra text only. Two texts in swapped places still compile, so the order
// has to be kept by hand.
static_assert(sizeof kStatementSql / sizeof kStatementSql[0] == kStatementCount, "one SQL text per statement");

// A session keeps one SQL text per name, and after the first use only the name is sent, so no two
// statements may share one. kList, for example, is 8 and runs as "zrcertstor_8".
constexpr const char* kStatementNames[] = {
    "zrcertstor_0", "zrcertstor_1", "zrcertstor_2", "zrcertstor_3", "zrcertstor_4",  "zrcertstor_5",
    "zrcertstor_6", "zrcertstor_7", "zrcertstor_8", "zrcertstor_9", "zrcertstor_10", "zrcertstor_11",
    "zrcertstor_12", "zrcertstor_13", "zrcertstor_14", "zrcertstor_15", "zrcertstor_16", "zrcertstor_17",
    "zrcertstor_18", "zrcertstor_19", "zrcertstor_20", "zrcertstor_21", "zrcertstor_22", "zrcertstor_23",
    "zrcertstor_24",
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

// Version 1: the tables of the SQLite back end in PostgreSQL's types, and
// the counter of changes.
constexpr char kSchemaVersion1[] =
    ZRCERTSTOR_SQL_TABLES_V1("bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "bigint", "integer", "bytea",
                             "text")
    "CREATE TABLE zrcertstor_change (\n"
    "  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),\n"
    "  counter   bigint  NOT NULL\n"
    ");\n"
    "INSERT INTO zrcertstor_change (counter) VALUES (0);\n";

// Version 2: the history of changes, append-only for every role but the
// table's owner dropping the trigger (TRUNCATE included).
constexpr char kSchemaVersion2[] =
    ZRCERTSTOR_SQL_HISTORY_TABLE("bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "integer", "bytea", "text")
    "CREATE FUNCTION zrcertstor_history_append_only() RETURNS trigger LANGUAGE plpgsql AS\n"
    "  $$ BEGIN RAISE EXCEPTION 'the history is append-only'; END $$;\n"
    "CREATE TRIGGER history_no_change BEFORE UPDATE OR DELETE ON history\n"
    "  FOR EACH ROW EXECUTE FUNCTION zrcertstor_history_append_only();\n"
    "CREATE TRIGGER history_no_truncate BEFORE TRUNCATE ON history\n"
    "  FOR EACH STATEMENT EXECUTE FUNCTION zrcertstor_history_append_only();\n";

// Version 3: the details kept for each certificate, filled for those stored
// before (Backfill).
constexpr char kSchemaVersion3[] = ZRCERTSTOR_SQL_DETAILS_TABLE("bigint", "integer", "bytea");

// Copies the field, so the vector outlives the result; a field of length 0 gives an empty vector.
std::vector<std::uint8_t> BlobAt(const tPgResult& result, int row, int column) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(result.Bytes(row, column));
  return std::vector<std::uint8_t>(bytes, bytes + result.Length(row, column));
}

// Every certificate of `rows` (kSelectAllDer) with its chain from `links`
// (kSelectAllChains).
std::int32_t CollectDer(const tPgResult& rows, const tPgResult& links, std::vector<tStoredDer>& certificates) {
  // Cleared before any check, so a failure leaves no entries of an earlier call.
  certificates.clear();
  if (!rows.Ok() || !links.Ok()) {
    return kStatusDatabaseError;
  }
  // From seq to the index in `certificates`; an index stays right when push_back moves the
  // elements, a pointer would not. With rows of seq 4 and 9 it holds 4 -> 0 and 9 -> 1, and a link
  // with seq 9 goes to certificates[1].
  std::map<std::int64_t, std::size_t> position;
  for (int r = 0; r < rows.Rows(); ++r) {
    tStoredDer stored;
    stored.seq = rows.Integer(r, 0);
    // The memcpy below fills the whole fixed-size id, so any other length would read past the
    // field or leave part of the id unset. One such row fails the whole call, with nothing
    // returned.
    if (rows.Length(r, 1) != stored.id.size()) {
      certificates.clear();
      return kStatusDatabaseError;
    }
    std::memcpy(stored.id.data(), rows.Bytes(r, 1), stored.id.size());
    stored.type = static_cast<std::int32_t>(rows.Integer(r, 2));
    stored.der = BlobAt(rows, r, 3);
    // Taken before push_back, when the size is still the index this row is about to get.
    position[stored.seq] = certificates.size();
    certificates.push_back(std::move(stored));
  }
  for (int r = 0; r < links.Rows(); ++r) {
    const auto found = position.find(links.Integer(r, 0));
    // Outside a transaction the two results come from different moments, so a link may belong to a
    // certificate added after `rows` was read; it is skipped.
    if (found != position.end()) {
      certificates[found->second].chain.push_back(BlobAt(links, r, 1));
    }
  }
  return kStatusOk;
}

// The parameters of kInsertDetails into `row`; `record` holds the bytes
// they point to.
void DetailsRow(std::int64_t seq, const tDerivedDetails& derived, std::string& record, tPgParameters& row) {
  EncodeDetails(derived, record);
  // The format number is stored beside the record, so that a reader gets it together with the
  // bytes (see ForEachDetailsRow).
  row.Integer(seq).Integer(kDetailsFormat).Bytes(record.data(), record.size());
}

// The second half of the step to version 3. It runs on the bare connection, with the SQL texts
// unnamed, because the back end that owns Execute is made only after the migration.
bool Backfill(tPgConnection& connection) {
  std::vector<tStoredDer> certificates;
  // Both statements run before CollectDer looks at either, in an order the language leaves open;
  // neither depends on the other.
  if (CollectDer(connection.Execute(kStatementSql[kSelectAllDer]), connection.Execute(kStatementSql[kSelectAllChains]),
                 certificates) != kStatusOk) {
    return false;
  }
  return BackfillDetails(certificates, [&](std::int64_t seq, const tDerivedDetails& derived) {
    // Made anew for each certificate and declared outside DetailsRow, because `row` only points at
    // these bytes and they must last until Execute returns.
    std::string record;
    tPgParameters row;
    DetailsRow(seq, derived, record, row);
    return connection.Execute(kStatementSql[kInsertDetails], row).Ok();
  });
}

// The step at index N takes the schema from version N to N + 1, in the one
// transaction of the migration; an empty database (version 0) takes all.
struct tMigration {
  // May hold several statements, but no parameters: it is run by ExecuteScript.
  const char* script;
  bool (*then)(tPgConnection& connection);  // null: the script is all
};
constexpr tMigration kMigrations[] = {{kSchemaVersion1, nullptr}, {kSchemaVersion2, nullptr},
                                      {kSchemaVersion3, Backfill}};
// Raising kSchemaVersion without adding its step fails here, rather than letting MigrateLocked
// read past the array.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == tPostgresBackend::kSchemaVersion,
              "one migration step per schema version");

// The one failure that SchemaVersion takes for a database without a store. Any other, such as a
// missing permission, must not lead to a migration.
constexpr const char kUndefinedTable[] = "42P01";

// Reads the version; 0 for a database the store never touched, -1 when it
// cannot be read.
int SchemaVersion(tPgConnection& connection) {
  // Runs outside a transaction and without the migration lock, so the answer may be out of date by
  // the time Migrate starts; MigrateLocked reads the version again.
  const tPgResult result = connection.Execute("SELECT version FROM zrcertstor_schema");
  if (!result.Ok()) {
    return result.SqlState() == kUndefinedTable && !connection.Broken() ? 0 : -1;
  }
  // A version table without its row counts as version 0, the same as no table.
  return result.Rows() == 1 ? static_cast<int>(result.Integer(0, 0)) : 0;
}

// Needs an open transaction: the advisory lock lasts until that transaction ends, and a failure
// here relies on the caller's ROLLBACK to undo the steps already run.
bool MigrateLocked(tPgConnection& connection) {
  // The lock comes first because CREATE TABLE IF NOT EXISTS can itself fail when two sessions
  // create the same table at once.
  if (!connection.Execute(kMigrationLock).Ok() || !connection.ExecuteScript(kVersionTable)) {
    return false;
  }
  const tPgResult current = connection.Execute("SELECT version FROM zrcertstor_schema FOR UPDATE");
  if (!current.Ok()) {
    return false;
  }
  // No row means that the table was only just created, or never filled: start from version 0.
  const int from = current.Rows() == 1 ? static_cast<int>(current.Integer(0, 0)) : 0;
  if (from == tPostgresBackend::kSchemaVersion) {
    return true;  // another host migrated while this one waited for the lock
  }
  if (from < 0 || from > tPostgresBackend::kSchemaVersion) {
    return false;  // written by a newer store: do not touch it
  }
  // Steps run from the version found up to the newest. From version 1, steps 1 and 2 run: the
  // history table, then the details table with its Backfill.
  for (int step = from; step < tPostgresBackend::kSchemaVersion; ++step) {
    // The script goes before `then`, since Backfill inserts into the table that the script
    // creates.
    if (!connection.ExecuteScript(kMigrations[step].script) ||
        (kMigrations[step].then != nullptr && !kMigrations[step].then(connection))) {
      return false;
    }
  }
  // Written once, after all steps, with the final version. `singleton` is true in every row and is
  // the primary key, so a second insert conflicts and turns into an update: the table never holds
  // more than one row.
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
  // The result does not matter: the answer is false either way, and if the session is lost the
  // server rolls back by itself.
  connection.ExecuteScript("ROLLBACK");
  return false;
}

}  // namespace

// Rolls back unless committed, so every early return leaves no half-done
// work; on a session that broke, the server has rolled back already.
class tPgTransaction {
 public:
  // BEGIN is the one statement of a transaction that may move to a new session, since nothing has
  // been done yet that could be lost. Whoever makes the object must check Open(), because a failed
  // BEGIN is not reported otherwise.
  explicit tPgTransaction(tPostgresBackend& backend) : backend_(backend) {
    open_ = backend_.ExecuteOnce(kBegin, tPgParameters()).Ok();
  }
  ~tPgTransaction() {
    // `open_` is false after a commit that succeeded or a BEGIN that failed; in both cases there
    // is nothing to roll back.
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
    // Call this only when every statement before it succeeded: PostgreSQL answers COMMIT in an
    // aborted transaction with a rollback, not with an error. When the commit fails, `open_` stays
    // true and the destructor still tries a rollback.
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
  // Must come first: the steps below use libpq, and Pq() aborts the process when the library is
  // not loaded.
  if (PgLibrary(&error) == nullptr) {
    return nullptr;
  }
  // Asked before HoldsPassword, so that a string that cannot be parsed gets its own message and is
  // not searched for a password.
  if (!Readable(conninfo)) {
    error = "libpq cannot read the connection string";
    return nullptr;
  }
  // Refused before connecting, and so before the string is kept in the back end for later
  // reconnects.
  if (HoldsPassword(conninfo)) {
    error = "the connection string holds a password; give it in a .pgpass file, PGPASSFILE or a service file";
    return nullptr;
  }
  std::unique_ptr<tPgConnection> connection = tPgConnection::Connect(conninfo, error);
  if (connection == nullptr) {
    return nullptr;
  }
  int version = SchemaVersion(*connection);
  // Only an older schema is migrated. -1 (unreadable) and a newer version both pass this test by
  // and end in the error below, without a write to the database.
  if (version >= 0 && version < kSchemaVersion) {
    if (!Migrate(*connection)) {
      error = "cannot create or migrate the schema";
      return nullptr;
    }
    // Read back from the database after the commit, so the check below judges what is stored and
    // not what Migrate meant to store.
    version = SchemaVersion(*connection);
  }
  // With a store at version 3 and a database at 4, the message says that it holds version 4 and
  // that this store knows up to 3.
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
  // The old connection is replaced only once the new one stands, so `connection_` is never null,
  // though it may be broken. Prepared statements end with their session; the new object starts
  // with none and prepares each again on first use.
  std::unique_ptr<tPgConnection> fresh = tPgConnection::Connect(conninfo_, ignored);
  if (fresh == nullptr) {
    return false;
  }
  // The schema was checked when this repository was made; a database that
  // was replaced meanwhile shows up as failing statements.
  connection_ = std::move(fresh);
  return true;
}

// One attempt on the current session. Statements within a write transaction use this, so that a
// lost session shows as a failure instead of the rest running alone on a new one.
tPgResult tPostgresBackend::Execute(int statement, const tPgParameters& parameters) {
  return connection_->Execute(kStatementSql[statement], parameters, kStatementNames[statement]);
}

// At most two attempts, the second only after a lost session. The server may have run the first
// before its answer was lost, so this is for statements that can be repeated without harm: here
// the reads and the two forms of BEGIN.
tPgResult tPostgresBackend::ExecuteOnce(int statement, const tPgParameters& parameters) {
  if (connection_->Broken() && !Reconnect()) {
    // An empty result, as there is no session to ask.
    return tPgResult();
  }
  tPgResult result = Execute(statement, parameters);
  // An error on a session that still works, such as an SQL error, is not retried: it would only
  // fail again.
  if (!result.Ok() && connection_->Broken() && Reconnect()) {
    result = Execute(statement, parameters);
  }
  return result;
}

bool tPostgresBackend::Idle() { return connection_->Idle(); }

// The file identity is ignored, as there is no file that could have been replaced; a connected
// session outside any transaction is enough.
bool tPostgresBackend::StillServes(const tFileIdentity&) { return Idle(); }

tChangeMark tPostgresBackend::ReadChangeMark() {
  tChangeMark mark;
  const tPgResult counter = ExecuteOnce(kReadChanges, tPgParameters());
  // If the counter cannot be read, the mark keeps its default value instead of reporting an error.
  if (counter.Ok() && counter.Rows() == 1) {
    mark.data_version = counter.Integer(0, 0);
  }
  return mark;
}

// Must run inside the caller's transaction: it writes to several tables, and an early return
// leaves the rows written so far for the rollback to remove. kStatusAlreadyInStore is not a failed
// statement, so the transaction stays usable after it.
std::int32_t tPostgresBackend::InsertRow(const tNewCertificate& certificate, const std::string& who) {
  const tCertificateFields& fields = *certificate.fields;
  tPgParameters row;
  // Parameters are numbered in the order they are added: nine here, then six for each name, 21 in
  // all and within kMaxParameters (24). They only point into `certificate`, which outlives the
  // Execute.
  row.Bytes(certificate.id.data(), certificate.id.size())
      .Integer(certificate.type)
      .Bytes(certificate.fingerprint->data(), certificate.fingerprint->size())
      .Bytes(certificate.der->data(), certificate.der->size())
      .Integer(fields.version)
      .Text(fields.not_before)
      .Text(fields.not_after)
      .Text(fields.signature_type)
      .Bytes(fields.serial.data(), fields.serial.size());
  // Issuer first, as $10 to $15, then subject, as $16 to $21.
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
  // RETURNING gives no row when the fingerprint was already there and ON CONFLICT skipped the
  // insert.
  if (inserted.Rows() == 0) {
    return kStatusAlreadyInStore;
  }
  // The number the database gave the new row; the key, chain, details and history rows are all
  // tied to it.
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
      // Positions are stored from 1: the first link, i = 0, gets 1 and the next gets 2.
      link.Integer(seq).Integer(static_cast<std::int64_t>(i) + 1).Bytes(der.data(), der.size());
      if (!Execute(kInsertChain, link).Ok()) {
        return kStatusDatabaseError;
      }
    }
  }
  if (certificate.details != nullptr) {
    std::string record;
    tPgParameters details;
    DetailsRow(seq, *certificate.details, record, details);
    if (!Execute(kInsertDetails, details).Ok()) {
      return kStatusDatabaseError;
    }
  }
  return RecordChange("add", who, seq) ? kStatusOk : kStatusDatabaseError;
}

// Only the seq names the certificate, so its row must exist when this runs: InsertRow calls it
// after the insert, Remove before the delete.
bool tPostgresBackend::RecordChange(const char* action, const std::string& who, std::int64_t seq) {
  tPgParameters change;
  change.Text(action).Text(who).Integer(seq);
  const tPgResult recorded = Execute(kRecordChange, change);
  // RETURNING gives one row for the history row written. A statement that ran but wrote none
  // counts as a failure, so that no change is committed without its record.
  return recorded.Ok() && recorded.Rows() == 1;
}

std::int32_t tPostgresBackend::Insert(const std::vector<tNewCertificate>& certificates, std::size_t* skipped,
                                      const std::string& who) {
  tPgTransaction transaction(*this);
  // Both callbacks use Execute and not ExecuteOnce, because a reconnect in the middle would leave
  // the transaction behind.
  return InsertAll(
      transaction, certificates, skipped, [&](const tNewCertificate& one) { return InsertRow(one, who); },
      [this] { return Execute(kCountChange).Ok(); });
}

std::int32_t tPostgresBackend::Remove(const tIdentifier& id, const std::string& who) {
  tPgTransaction transaction(*this);
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  tPgParameters key;
  key.Bytes(id.data(), id.size());
  const tPgResult found = Execute(kFindForRemoval, key);
  if (!found.Ok()) {
    return kStatusDatabaseError;
  }
  // A second Remove of the same id waits in the locking SELECT and, once the first has committed,
  // finds no row and ends here. Returning rolls back, so neither the history nor the counter
  // changes.
  if (found.Rows() == 0) {
    return kStatusNotFound;
  }
  const std::int64_t seq = found.Integer(0, 0);
  tPgParameters row;
  row.Integer(seq);
  // The history row comes before the delete, while the certificate can still be read. The counter
  // comes last because its single row stays locked until the commit, and other writers wait for
  // it.
  if (!RecordChange("remove", who, seq) || !Execute(kDeleteCertificate, row).Ok() || !Execute(kCountChange).Ok()) {
    return kStatusDatabaseError;
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

std::int32_t tPostgresBackend::ForEachHistoryRow(const std::string& since,
                                                 const std::function<void(const tHistoryRow&)>& visit) {
  tPgParameters from;
  from.Text(since);
  // The whole result is in memory before the first visit, so a connection lost during the visits
  // does not cut the listing short.
  const tPgResult rows = ExecuteOnce(kSelectHistory, from);
  if (!rows.Ok()) {
    return kStatusDatabaseError;
  }
  for (int r = 0; r < rows.Rows(); ++r) {
    tHistoryRow row{};
    row.seq = rows.Integer(r, 0);
    row.time.assign(rows.Bytes(r, 1), rows.Length(r, 1));
    row.action.assign(rows.Bytes(r, 2), rows.Length(r, 2));
    // A null id, or one of the wrong length, marks the entry as having no certificate instead of
    // failing the listing as ForEachCertificate does; the rest of the history stays readable.
    row.has_certificate = !rows.IsNull(r, 3) && rows.Length(r, 3) == row.id.size();
    if (row.has_certificate) {
      std::memcpy(row.id.data(), rows.Bytes(r, 3), row.id.size());
    }
    if (!rows.IsNull(r, 4)) {
      row.fingerprint_hex = FingerprintHex(rows.Bytes(r, 4), rows.Length(r, 4));
    }
    // A null type is reported as 0.
    row.type = rows.IsNull(r, 5) ? 0 : static_cast<std::int32_t>(rows.Integer(r, 5));
    row.subject_cn.assign(rows.Bytes(r, 6), rows.Length(r, 6));
    row.issuer_cn.assign(rows.Bytes(r, 7), rows.Length(r, 7));
    row.who.assign(rows.Bytes(r, 8), rows.Length(r, 8));
    visit(row);
  }
  return kStatusOk;
}

namespace {

// A view into the result, not a copy: it is valid only while `result` lives.
tTextView TextAt(const tPgResult& result, int row, int column) {
  return tTextView{result.Bytes(row, column), result.Length(row, column)};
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
    // Rows before this one have already been visited, so a caller may have seen part of the
    // listing when it gets the error.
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
    // Six name parts each, issuer in columns 7 to 12 and subject in 13 to 18; i = 2 reads columns
    // 9 and 15.
    for (int i = 0; i < 6; ++i) {
      row.issuer[i] = TextAt(rows, r, 7 + i);
      row.subject[i] = TextAt(rows, r, 13 + i);
    }
    // The texts and the serial in `row` point into `rows`, which ends with this method, so `visit`
    // must copy what it wants to keep.
    visit(row);
  }
  return kStatusOk;
}

std::int32_t tPostgresBackend::TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) {
  // Also empty after a failure; only the status tells that apart from a store without trusted
  // certificates.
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
  // The level has to be set before the first query of the transaction, since PostgreSQL refuses to
  // change it later.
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
    // `der` is the only output filled so far; clearing it means that a failed read does not hand
    // out a certificate without its chain and key.
    der.clear();
    return kStatusDatabaseError;
  }
  for (int r = 0; r < links.Rows(); ++r) {
    chain.push_back(BlobAt(links, r, 0));
  }
  // No row means that no private key is stored: `key_at_rest` stays empty and the call still
  // succeeds.
  if (stored_key.Rows() == 1) {
    key_at_rest = BlobAt(stored_key, 0, 0);
  }
  return transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

// Outside BeginRead each statement reads from one snapshot by itself.
bool tPostgresBackend::BeginRead() { return ExecuteOnce(kBeginRead, tPgParameters()).Ok(); }

// Ends what BeginRead opened. On a broken session the server has ended it already; if the commit
// fails on a live one, the rollback keeps the session from staying inside a transaction, where
// Idle() would be false.
void tPostgresBackend::EndRead() {
  if (!connection_->Broken() && !Execute(kCommit).Ok() && !connection_->Broken()) {
    Execute(kRollback);
  }
}

std::int32_t tPostgresBackend::ForEachDetailsRow(const tIdentifier* only,
                                                 const std::function<void(const tDetailsRow&)>& visit) {
  // Stays without parameters when all certificates are listed; only the statement for a single one
  // takes an id.
  tPgParameters key;
  if (only != nullptr) {
    key.Bytes(only->data(), only->size());
  }
  const tPgResult rows = ExecuteOnce(only == nullptr ? kSelectDetails : kSelectOneDetails, key);
  if (!rows.Ok()) {
    return kStatusDatabaseError;
  }
  // Only a search for one id can miss. Listing an empty store is a success without visits.
  if (only != nullptr && rows.Rows() == 0) {
    return kStatusNotFound;
  }
  for (int r = 0; r < rows.Rows(); ++r) {
    tDetailsRow row{};
    row.seq = rows.Integer(r, 0);
    if (rows.Length(r, 1) != row.id.size()) {
      return kStatusDatabaseError;
    }
    std::memcpy(row.id.data(), rows.Bytes(r, 1), row.id.size());
    row.type = static_cast<std::int32_t>(rows.Integer(r, 2));
    row.has_private_key = rows.Integer(r, 3) != 0;
    // Null columns for the format and the record become format 0 and a null record of length 0, so
    // `visit` must test for them before it decodes.
    row.format = rows.IsNull(r, 4) ? 0 : static_cast<std::int32_t>(rows.Integer(r, 4));
    row.record = rows.IsNull(r, 5) ? nullptr : rows.Bytes(r, 5);
    row.record_length = rows.IsNull(r, 5) ? 0 : rows.Length(r, 5);
    visit(row);
  }
  return kStatusOk;
}

std::int32_t tPostgresBackend::ReadDerWithChain(std::int64_t seq, std::vector<std::uint8_t>& der,
                                                std::vector<std::vector<std::uint8_t>>& chain) {
  der.clear();
  chain.clear();
  tPgParameters key;
  key.Integer(seq);
  const tPgResult found = ExecuteOnce(kSelectDer, key);
  if (!found.Ok()) {
    return kStatusDatabaseError;
  }
  // A row with an empty certificate counts as not found, since there is nothing to parse.
  if (found.Rows() == 0 || found.Length(0, 0) == 0) {
    return kStatusNotFound;
  }
  const tPgResult links = ExecuteOnce(kChain, key);
  if (!links.Ok()) {
    return kStatusDatabaseError;
  }
  // Filled only after both statements succeeded, so on an error both outputs stay empty.
  der = BlobAt(found, 0, 0);
  for (int r = 0; r < links.Rows(); ++r) {
    chain.push_back(BlobAt(links, r, 0));
  }
  return kStatusOk;
}

std::int32_t tPostgresBackend::ReadAllDer(std::vector<tStoredDer>& certificates) {
  // A statement of its own, so that the certificates are surely read before the chains; as two
  // arguments of one call their order would be open.
  const tPgResult rows = ExecuteOnce(kSelectAllDer, tPgParameters());
  return CollectDer(rows, ExecuteOnce(kSelectAllChains, tPgParameters()), certificates);
}

std::int32_t tPostgresBackend::ReadGeneration(tStoreGeneration& generation) {
  const tPgResult counted = ExecuteOnce(kSelectGeneration, tPgParameters());
  // Checked before either field is set, so a failure leaves `generation` as the caller passed it.
  if (!counted.Ok() || counted.Rows() != 1) {
    return kStatusDatabaseError;
  }
  generation.count = counted.Integer(0, 0);
  generation.last_seq = counted.Integer(0, 1);
  return kStatusOk;
}

}  // namespace zr::certstore::internal
