#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateDetails.h"
#include "platform/certstore/internal/CertificateFile.h"

namespace zr::certstore::internal {

using tIdentifier = std::array<std::uint8_t, 16>;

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

// One entry of the history of changes (History.h).
struct tHistoryRow {
  std::int64_t seq;
  std::string time;    // ISO 8601 UTC, 2026-12-24T03:10:00Z
  std::string action;  // add, remove, restore
  bool has_certificate;  // false for a restore
  tIdentifier id;
  std::string fingerprint_hex;  // SHA-256, upper-case hex, colon-separated
  std::int32_t type;
  std::string subject_cn;
  std::string issuer_cn;
  std::string who;
};

// What a file-backed location names at the moment a pool looks at it.
struct tFileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A certificate ready to be kept: read, parsed, its fields extracted and
// its key encrypted by the store layer above, the same for every back end.
// The pointers are borrowed for the call.
struct tNewCertificate {
  tIdentifier id{};
  std::int32_t type = 0;
  const std::vector<std::uint8_t>* der = nullptr;
  const std::array<std::uint8_t, 32>* fingerprint = nullptr;
  const tCertificateFields* fields = nullptr;
  const std::vector<std::uint8_t>* key_at_rest = nullptr;  // null: no key
  const std::vector<std::vector<std::uint8_t>>* chain = nullptr;  // null: none
  // What the details plug-in shows, derived once; null: derived when read.
  const tDerivedDetails* details = nullptr;
};

// One row of certificate and kept record. `record` is null when none is kept
// (never for a database this store wrote) and valid during the callback only.
struct tDetailsRow {
  std::int64_t seq;
  tIdentifier id;
  std::int32_t type;
  bool has_private_key;
  std::int32_t format;
  const void* record;
  std::size_t record_length;
};

// Every certificate's DER with its chain, for verification.
struct tStoredDer {
  std::int64_t seq;
  tIdentifier id;
  std::int32_t type;
  std::vector<std::uint8_t> der;
  std::vector<std::vector<std::uint8_t>> chain;
};

// Changes whenever a certificate is added or removed: the count and the
// largest sequence number. Sequence numbers are never reused, and between two
// additions the set can only shrink, so the pair names the set.
struct tStoreGeneration {
  std::int64_t count = -1;
  std::int64_t last_seq = -1;
  bool operator==(const tStoreGeneration& other) const {
    return count == other.count && last_seq == other.last_seq;
  }
};

// What differs between the databases the store can live in: the SQL, the
// transactions and the connection. One object is one connection, for one
// thread at a time. Operations return kStatusOk or a status of
// CertStoreStatus.h and raise only std::bad_alloc.
class iStoreBackend {
 public:
  virtual ~iStoreBackend() = default;

  // All of `certificates` in one transaction, in their order, each under
  // its own identifier. A certificate whose fingerprint is stored already,
  // under any type, refuses the whole with kStatusAlreadyInStore, or with
  // `skipped` is left out and counted there. The database's unique
  // constraint decides, so two processes racing get one success. On any
  // failure nothing is kept. Each one is recorded in the history as added
  // by `who`, in the same transaction.
  virtual std::int32_t Insert(const std::vector<tNewCertificate>& certificates, std::size_t* skipped,
                              const std::string& who) = 0;
  // One transaction: the certificate with its key and chain, recorded in the
  // history as removed by `who`.
  virtual std::int32_t Remove(const tIdentifier& id, const std::string& who) = 0;
  // Every certificate in the order of addition, from one snapshot.
  virtual std::int32_t ForEachCertificate(const std::function<void(const tListedRow&)>& visit) = 0;
  // One statement, no rows read: what an unchanged store costs a listing.
  virtual tChangeMark ReadChangeMark() = 0;
  // DER of the trusted certificates in the order of addition.
  virtual std::int32_t TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) = 0;
  // The stored DER of one certificate, its chain and its key at rest (empty
  // when it has none), from one snapshot.
  virtual std::int32_t CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                           std::vector<std::vector<std::uint8_t>>& chain,
                                           std::vector<std::uint8_t>& key_at_rest) = 0;
  // The history rows recorded at or after `since` (ISO 8601 UTC text,
  // compared as text; empty for all) in the order recorded, from one
  // snapshot.
  virtual std::int32_t ForEachHistoryRow(const std::string& since,
                                         const std::function<void(const tHistoryRow&)>& visit) = 0;

  // The details (DetailsTable.h). A read transaction, so that the rows read
  // until EndRead come from one snapshot; false when none could be begun.
  virtual bool BeginRead() = 0;
  virtual void EndRead() = 0;
  // Every row in the order of addition, or with `only` the one of that
  // identifier (kStatusNotFound when there is none).
  virtual std::int32_t ForEachDetailsRow(const tIdentifier* only,
                                         const std::function<void(const tDetailsRow&)>& visit) = 0;
  // The certificate's DER and its chain's, in order.
  virtual std::int32_t ReadDerWithChain(std::int64_t seq, std::vector<std::uint8_t>& der,
                                        std::vector<std::vector<std::uint8_t>>& chain) = 0;
  virtual std::int32_t ReadAllDer(std::vector<tStoredDer>& certificates) = 0;
  virtual std::int32_t ReadGeneration(tStoreGeneration& generation) = 0;

  // Between transactions on a connection that still works: the only state
  // in which it may serve a later repository.
  virtual bool Idle() = 0;
  // Idle, and still connected to what its location names: for a file, the
  // file it opened is the one the path names now (`now`, as the pool found
  // it); a server's session has not ended.
  virtual bool StillServes(const tFileIdentity& now) = 0;
  // Gives back the memory the connection caches the database in, for a
  // caller that keeps what it read in a form of its own. Only saves memory:
  // later reads fetch what they need again.
  virtual void ReleaseCache() noexcept = 0;
};

// Insert as every back end runs it, in the back end's own transaction
// (Open(), Commit(), a rollback when destroyed uncommitted), with its own
// way of inserting one row (kStatusOk, or kStatusAlreadyInStore with
// nothing written, or a failure) and of finishing before the commit.
template <class Transaction, class InsertRow, class Finish>
std::int32_t InsertAll(Transaction& transaction, const std::vector<tNewCertificate>& certificates,
                       std::size_t* skipped, InsertRow&& insert_row, Finish&& finish) {
  if (!transaction.Open()) {
    return kStatusDatabaseError;
  }
  for (const tNewCertificate& certificate : certificates) {
    const std::int32_t status = insert_row(certificate);
    if (status == kStatusAlreadyInStore && skipped != nullptr) {
      ++*skipped;
    } else if (status != kStatusOk) {
      return status;
    }
  }
  return finish() && transaction.Commit() ? kStatusOk : kStatusDatabaseError;
}

}  // namespace zr::certstore::internal
