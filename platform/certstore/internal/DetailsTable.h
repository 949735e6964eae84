#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/certstore/internal/CertificateDetails.h"
#include "platform/certstore/internal/CertificateStore.h"

// Every statement about the kept details and the inputs of verification.
// Each function runs inside the caller's transaction, if any; none opens one.
namespace zr::certstore::internal {

// A read transaction, so that the store's state and the rows read after it
// come from one snapshot. Ends when the object goes.
class tReadSnapshot {
 public:
  explicit tReadSnapshot(tCertificateStore& store);
  ~tReadSnapshot();
  tReadSnapshot(const tReadSnapshot&) = delete;
  tReadSnapshot& operator=(const tReadSnapshot&) = delete;
  bool Open() const { return open_; }

 private:
  tCertificateStore& store_;
  bool open_;
};

// Creates the details table and fills it for every certificate stored
// before it existed. Part of the SQLite schema's step from version 2 to 3.
// The details are kept by the SQLite back end only so far; its statements
// are SQLite's.
bool MigrateToDetails(tSqliteBackend& store);

std::int32_t InsertDetails(tSqliteBackend& store, std::int64_t seq, const tDerivedDetails& derived);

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

// Every row in the order of addition, or only the one of `id`
// (kStatusNotFound when there is none).
std::int32_t ForEachDetailsRow(tCertificateStore& store, const std::function<void(const tDetailsRow&)>& visit);
std::int32_t FindDetailsRow(tCertificateStore& store, const tIdentifier& id,
                            const std::function<void(const tDetailsRow&)>& visit);

// The certificate's DER and its chain's, in order.
std::int32_t ReadDerWithChain(tCertificateStore& store, std::int64_t seq, std::vector<std::uint8_t>& der,
                              std::vector<std::vector<std::uint8_t>>& chain);

// Every certificate's DER with its chain, for verification.
struct tStoredDer {
  std::int64_t seq;
  tIdentifier id;
  std::int32_t type;
  std::vector<std::uint8_t> der;
  std::vector<std::vector<std::uint8_t>> chain;
};
std::int32_t ReadAllDer(tCertificateStore& store, std::vector<tStoredDer>& certificates);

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
std::int32_t ReadGeneration(tCertificateStore& store, tStoreGeneration& generation);

}  // namespace zr::certstore::internal
