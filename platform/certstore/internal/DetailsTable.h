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
bool MigrateToDetails(tSqliteBackend& store);

std::int32_t InsertDetails(tSqliteBackend& store, std::int64_t seq, const tDerivedDetails& derived);

// The details of a stored certificate from its chain's stored DER; links
// that do not parse are left out.
std::int32_t DeriveStoredDetails(X509* x509, std::int32_t type, const std::vector<std::vector<std::uint8_t>>& chain,
                                 tDerivedDetails& derived);

// The details of each of `certificates` that this store can read, handed to
// `insert` with the certificate's seq; false as soon as `insert` is. For
// the back ends' migrations: a row whose bytes do not parse keeps no record,
// its details are then asked for from its bytes when read, and fail there.
bool BackfillDetails(const std::vector<tStoredDer>& certificates,
                     const std::function<bool(std::int64_t seq, const tDerivedDetails& derived)>& insert);

// Every row in the order of addition, or only the one of `id`
// (kStatusNotFound when there is none).
std::int32_t ForEachDetailsRow(tCertificateStore& store, const std::function<void(const tDetailsRow&)>& visit);
std::int32_t FindDetailsRow(tCertificateStore& store, const tIdentifier& id,
                            const std::function<void(const tDetailsRow&)>& visit);

// The certificate's DER and its chain's, in order.
std::int32_t ReadDerWithChain(tCertificateStore& store, std::int64_t seq, std::vector<std::uint8_t>& der,
                              std::vector<std::vector<std::uint8_t>>& chain);

std::int32_t ReadAllDer(tCertificateStore& store, std::vector<tStoredDer>& certificates);

std::int32_t ReadGeneration(tCertificateStore& store, tStoreGeneration& generation);

}  // namespace zr::certstore::internal
