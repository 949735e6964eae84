#pragma once

#include <memory>
#include <string>

#include "platform/certstore/internal/PgConnection.h"
#include "platform/certstore/internal/StoreBackend.h"

namespace zr::certstore::internal {

// The store in a PostgreSQL database shared by any number of hosts. All of
// its SQL and its schema live in PostgresBackend.cpp.
class tPostgresBackend final : public iStoreBackend {
 public:
  // The schema version this build writes; the version table holds it.
  static constexpr int kSchemaVersion = 3;

  // Connects, creates or migrates the schema (under an advisory lock, so
  // hosts starting together do it once) and checks its version. Null with
  // `error` set when the server cannot be reached, refuses the login, or
  // holds a schema of a newer version, which is left untouched. A
  // connection string that holds a password is refused before connecting.
  static std::unique_ptr<tPostgresBackend> Open(const std::string& conninfo, std::string& error);

  std::int32_t Insert(const std::vector<tNewCertificate>& certificates, std::size_t* skipped,
                      const std::string& who) override;
  std::int32_t Remove(const tIdentifier& id, const std::string& who) override;
  std::int32_t ForEachHistoryRow(const std::string& since,
                                 const std::function<void(const tHistoryRow&)>& visit) override;
  std::int32_t ForEachCertificate(const std::function<void(const tListedRow&)>& visit) override;
  std::int32_t TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) override;
  std::int32_t CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                   std::vector<std::vector<std::uint8_t>>& chain,
                                   std::vector<std::uint8_t>& key_at_rest) override;
  tChangeMark ReadChangeMark() override;
  bool BeginRead() override;
  void EndRead() override;
  std::int32_t ForEachDetailsRow(const tIdentifier* only,
                                 const std::function<void(const tDetailsRow&)>& visit) override;
  std::int32_t ReadDerWithChain(std::int64_t seq, std::vector<std::uint8_t>& der,
                                std::vector<std::vector<std::uint8_t>>& chain) override;
  std::int32_t ReadAllDer(std::vector<tStoredDer>& certificates) override;
  std::int32_t ReadGeneration(tStoreGeneration& generation) override;
  bool Idle() override;
  bool StillServes(const tFileIdentity& now) override;
  void ReleaseCache() noexcept override {}  // the server caches, not the client

  const std::string& Conninfo() const { return conninfo_; }

 private:
  tPostgresBackend(std::string conninfo, std::unique_ptr<tPgConnection> connection)
      : conninfo_(std::move(conninfo)), connection_(std::move(connection)) {}
  friend class tPgTransaction;

  // A fresh session in place of one that broke while it sat in the pool or
  // since its last statement; false when the server cannot be reached.
  bool Reconnect();
  // Runs a statement outside a transaction; once more on a new session when
  // the first attempt found the old one gone, since nothing was done yet.
  tPgResult ExecuteOnce(int statement, const tPgParameters& parameters);
  tPgResult Execute(int statement, const tPgParameters& parameters = tPgParameters());
  // Within an open transaction. kStatusOk, kStatusAlreadyInStore (nothing
  // written) or kStatusDatabaseError.
  std::int32_t InsertRow(const tNewCertificate& certificate, const std::string& who);
  // Within an open transaction, while the certificate row is there.
  bool RecordChange(const char* action, const std::string& who, std::int64_t seq);

  std::string conninfo_;
  std::unique_ptr<tPgConnection> connection_;
};

}  // namespace zr::certstore::internal
