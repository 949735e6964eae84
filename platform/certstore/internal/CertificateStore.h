#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/certstore/internal/CertificateDetails.h"
#include "platform/certstore/internal/CertificateFile.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zr::certstore::internal {

using tIdentifier = std::array<std::uint8_t, 16>;

// Database path: the environment variable kDatabaseEnvironmentVariable when
// set and not empty, otherwise kDefaultDatabasePath.
std::string DatabasePath();

// One row of the listing. The pointers are valid during the callback only;
// texts are UTF-8 as stored (the reader sanitises them again).
struct tTextView {
  const char* data;
  std::size_t length;
};
struct tListedRow {
  tIdentifier id;
  std::int32_t type;
  std::int32_t version;
  tTextView not_before;
  tTextView not_after;
  tTextView signature_type;
  const std::uint8_t* serial;
  std::size_t serial_length;
  tTextView issuer[6];   // CN, C, ST, L, O, OU
  tTextView subject[6];  // same order
};

// Whether the database may have changed between two marks taken on one
// connection: equal marks mean nobody committed anything in between. A mark
// that could not be taken is unknown and equals no mark.
struct tChangeMark {
  std::int64_t data_version = -1;  // commits of other connections; -1 unknown
  std::int64_t own_changes = 0;    // rows this connection inserted, updated or deleted
  std::uint64_t own_writes = 0;    // write transactions this connection began
  bool Known() const { return data_version >= 0; }
  bool operator==(const tChangeMark& other) const {
    return Known() && data_version == other.data_version && own_changes == other.own_changes &&
           own_writes == other.own_writes;
  }
};

// One connection to the store's database; every operation is one
// transaction. Objects are independent: any number of them, in threads and
// processes, may work on the same file at once. One object is for one thread
// at a time. Operations return kStatusOk or a status of CertStoreStatus.h and
// raise only std::bad_alloc.
class tCertificateStore {
 public:
  // How the write-ahead log is left when the last connection closes: kept
  // (cut to zero bytes, not deleted) so the next open does not create it and its
  // shared-memory index again, or deleted as SQLite does by default. Only
  // the benchmark asks for the latter, to compare the two.
  enum class tWalFiles { kKeep, kDelete };

  // Creates the directory (mode 0700) and the file (mode 0600) when missing,
  // switches to WAL and creates or checks the schema. Null on failure.
  static std::unique_ptr<tCertificateStore> Open(const std::string& path,
                                                 tWalFiles wal_files = tWalFiles::kKeep);
  ~tCertificateStore();
  tCertificateStore(const tCertificateStore&) = delete;
  // The schema version this code writes; Open brings older ones up to it.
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
  // Counted in the change mark; the transaction helper calls it.
  void NoteWriteTransaction() { ++own_writes_; }

  // DER of the trusted certificates in the order of addition.
  std::int32_t TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders);
  // The stored DER of one certificate, its chain and its key at rest (empty
  // when it has none).
  std::int32_t CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                   std::vector<std::vector<std::uint8_t>>& chain,
                                   std::vector<std::uint8_t>& key_at_rest);

  sqlite3* Handle() const { return db_; }

  // The statements this connection runs, each prepared on first use and kept
  // until the connection closes. Null when it cannot be prepared.
  enum class tQuery : std::uint8_t;
  static constexpr std::size_t kQueryCount = 19;
  sqlite3_stmt* Prepared(tQuery query);
  // The same for statements kept outside this file, by the address of their
  // text, which must outlive the connection (a string literal).
  sqlite3_stmt* Prepared(const char* sql);

  // What a pool needs to decide whether this connection may serve a later
  // repository: the path it was opened under, whether the file of that
  // device and inode is the one it holds (never, when the file changed
  // while it was being opened), and the process that opened it.
  const std::string& Path() const { return path_; }
  bool Holds(std::uint64_t device, std::uint64_t inode) const {
    return identity_known_ && device == device_ && inode == inode_;
  }
  long OwnerProcess() const { return owner_process_; }
  // The file's device and inode, false when they are not known.
  bool Identity(std::uint64_t& device, std::uint64_t& inode) const {
    device = device_;
    inode = inode_;
    return identity_known_;
  }
  // True between transactions, the only state in which it may be reused.
  bool Idle() const;

 private:
  explicit tCertificateStore(sqlite3* db) : db_(db) {}
  bool Configure();
  std::int32_t Insert(const std::vector<std::uint8_t>& der,
                      const std::array<std::uint8_t, 32>& fingerprint,
                      const tCertificateFields& fields, const tDerivedDetails& details,
                      std::int32_t type, const std::vector<std::uint8_t>* key_at_rest,
                      const std::vector<std::vector<std::uint8_t>>& chain, tIdentifier& id);

  sqlite3* db_;
  sqlite3_stmt* prepared_[kQueryCount] = {};
  std::vector<std::pair<const char*, sqlite3_stmt*>> prepared_elsewhere_;
  std::string path_;
  bool identity_known_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  long owner_process_ = 0;
  std::uint64_t own_writes_ = 0;
  std::unique_ptr<iKeptListing> kept_listing_;
};

}  // namespace zr::certstore::internal
