#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/certstore/internal/SqliteBackend.h"
#include "platform/certstore/internal/StoreBackend.h"

struct sqlite3;

namespace zr::certstore::internal {

// Database location: the environment variable kDatabaseEnvironmentVariable
// when set and not empty, otherwise kDefaultDatabasePath. A path names a
// SQLite file, a connection string a PostgreSQL database (StoreLocation.h).
std::string DatabasePath();

// One connection to the store's database; every operation is one
// transaction. Reading files, parsing certificates, extracting their fields
// and handling keys happen here, once for both back ends; the back end
// (SQLite or PostgreSQL, from the location) keeps the rows. Objects are
// independent: any number of them, in threads, processes and hosts, may work
// on the same store at once. One object is for one thread at a time.
// Operations return kStatusOk or a status of CertStoreStatus.h and raise only
// std::bad_alloc.
class tCertificateStore {
 public:
  using tWalFiles = internal::tWalFiles;

  // SQLite: creates the directory (mode 0700) and the file (mode 0600) when
  // missing, switches to WAL and creates or checks the schema. PostgreSQL:
  // connects, creates or migrates the schema. Null on failure, with the
  // reason in `error` when given (never holding a password).
  static std::unique_ptr<tCertificateStore> Open(const std::string& location,
                                                 tWalFiles wal_files = tWalFiles::kKeep,
                                                 std::string* error = nullptr);
  ~tCertificateStore();
  tCertificateStore(const tCertificateStore&) = delete;
  // The schema version a SQLite file gets; Open brings older ones up to it.
  static int SchemaVersion();
  tCertificateStore& operator=(const tCertificateStore&) = delete;

  std::int32_t AddCertificate(const char* path, std::size_t path_length, tIdentifier& id);
  std::int32_t AddCertificateWithKey(const char* path, std::size_t path_length,
                                     const char* key_path, std::size_t key_path_length,
                                     const char* password, std::size_t password_length,
                                     tIdentifier& id);
  std::int32_t RemoveCertificate(const tIdentifier& id);

  // Every certificate in the order of addition, from one snapshot.
  std::int32_t ForEachCertificate(const std::function<void(const tListedRow&)>& visit);

  // One statement, no rows read: what an unchanged store costs a listing.
  tChangeMark ReadChangeMark();
  // What a caller built from this connection's reads and wants again while
  // ReadChangeMark() says the store is unchanged. It stays with the
  // connection, also in the pool, and is destroyed with it.
  class iKeptListing {
   public:
    virtual ~iKeptListing() = default;
  };
  std::unique_ptr<iKeptListing> TakeKeptListing() { return std::move(kept_listing_); }
  void KeepListing(std::unique_ptr<iKeptListing> listing) noexcept { kept_listing_ = std::move(listing); }

  // DER of the trusted certificates in the order of addition.
  std::int32_t TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders);
  // The stored DER of one certificate, its chain and its key at rest (empty
  // when it has none).
  std::int32_t CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                   std::vector<std::vector<std::uint8_t>>& chain,
                                   std::vector<std::uint8_t>& key_at_rest);

  // The history of changes (History.h).
  std::int32_t ForEachHistoryRow(const std::string& since, const std::function<void(const tHistoryRow&)>& visit);

  // Copies every certificate of `source` in one transaction, with its
  // identifier, type, chain and key as stored (still encrypted), in the
  // order of addition. Certificates this store holds already are left out
  // and counted in `skipped`. On failure nothing is copied.
  std::int32_t CopyFrom(tCertificateStore& source, std::size_t& copied, std::size_t& skipped);

  // The back end beneath, for the details (DetailsTable.h).
  iStoreBackend& Backend() { return *backend_; }
  // The SQLite connection, null on PostgreSQL: for tests that look beneath.
  sqlite3* Handle() const;
  // The SQLite file's device and inode; false when unknown or on PostgreSQL.
  bool Identity(std::uint64_t& device, std::uint64_t& inode) const;

  // What a pool needs to decide whether this connection may serve a later
  // repository: the location it was opened under, whether it still serves
  // it (for a file, `now` is what the path names at this moment), and the
  // process that opened it.
  const std::string& Path() const { return location_; }
  bool StillServes(const tFileIdentity& now) { return backend_->StillServes(now); }
  long OwnerProcess() const { return owner_process_; }
  // True between transactions, the only state in which it may be reused.
  bool Idle() { return backend_->Idle(); }

 private:
  tCertificateStore(std::unique_ptr<iStoreBackend> backend, const std::string& location);
  std::int32_t Add(tNewCertificate& certificate, tIdentifier& id);

  std::unique_ptr<iStoreBackend> backend_;
  tSqliteBackend* sqlite_ = nullptr;  // backend_, when it is SQLite
  std::string location_;
  long owner_process_ = 0;
  std::unique_ptr<iKeptListing> kept_listing_;
};

}  // namespace zr::certstore::internal
