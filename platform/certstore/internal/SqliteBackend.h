#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/certstore/internal/StoreBackend.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zr::certstore::internal {

// How the write-ahead log is left when the last connection closes: kept
// (cut to zero bytes, not deleted) so the next open does not create it and
// its shared-memory index again, or deleted as SQLite does by default. Only
// the benchmark asks for the latter, to compare the two.
enum class tWalFiles { kKeep, kDelete };

// The store in one SQLite file, in WAL mode: any number of connections in
// threads and processes work on it at once. All of its SQL but what
// StoreSql.h shares lives in SqliteBackend.cpp.
class tSqliteBackend final : public iStoreBackend {
 public:
  // Creates the directory (mode 0700) and the file (mode 0600) when missing,
  // switches to WAL and creates or checks the schema. Null on failure.
  static std::unique_ptr<tSqliteBackend> Open(const std::string& path, tWalFiles wal_files);
  // The schema version this code writes; Open brings older ones up to it.
  static int SchemaVersion();
  ~tSqliteBackend() override;
  tSqliteBackend(const tSqliteBackend&) = delete;
  tSqliteBackend& operator=(const tSqliteBackend&) = delete;

  std::int32_t Insert(const std::vector<tNewCertificate>& certificates, std::size_t* skipped,
                      const std::string& who) override;
  std::int32_t Remove(const tIdentifier& id, const std::string& who) override;
  std::int32_t ForEachCertificate(const std::function<void(const tListedRow&)>& visit) override;
  tChangeMark ReadChangeMark() override;
  std::int32_t TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) override;
  std::int32_t CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                   std::vector<std::vector<std::uint8_t>>& chain,
                                   std::vector<std::uint8_t>& key_at_rest) override;
  std::int32_t ForEachHistoryRow(const std::string& since,
                                 const std::function<void(const tHistoryRow&)>& visit) override;
  bool BeginRead() override;
  void EndRead() override;
  std::int32_t ForEachDetailsRow(const tIdentifier* only,
                                 const std::function<void(const tDetailsRow&)>& visit) override;
  std::int32_t ReadDerWithChain(std::int64_t seq, std::vector<std::uint8_t>& der,
                                std::vector<std::vector<std::uint8_t>>& chain) override;
  std::int32_t ReadAllDer(std::vector<tStoredDer>& certificates) override;
  std::int32_t ReadGeneration(tStoreGeneration& generation) override;
  bool Idle() override;
  // Never, when the file changed while it was being opened.
  bool StillServes(const tFileIdentity& now) override;
  void ReleaseCache() noexcept override;

  sqlite3* Handle() const { return db_; }

  // The statements this connection runs, each prepared on first use and kept
  // until the connection closes. Null when it cannot be prepared.
  enum class tQuery : std::uint8_t;
  static constexpr std::size_t kQueryCount = 19;
  sqlite3_stmt* Prepared(tQuery query);
  // The same for statements kept outside this file, by the address of their
  // text, which must outlive the connection (a string literal).
  sqlite3_stmt* Prepared(const char* sql);
  // The file's device and inode, false when they are not known.
  bool Identity(std::uint64_t& device, std::uint64_t& inode) const {
    device = device_;
    inode = inode_;
    return identity_known_;
  }

  // Counted in the change mark; the transaction helper calls it.
  void NoteWriteTransaction() { ++own_writes_; }

 private:
  explicit tSqliteBackend(sqlite3* db) : db_(db) {}
  bool Configure();
  // Within an open write transaction.
  std::int32_t InsertRow(const tNewCertificate& certificate, const std::string& who);

  sqlite3* db_;
  sqlite3_stmt* prepared_[kQueryCount] = {};
  std::vector<std::pair<const char*, sqlite3_stmt*>> prepared_elsewhere_;
  bool identity_known_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t own_writes_ = 0;
};

}  // namespace zr::certstore::internal
