#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/DetailsTable.h"

namespace zr::certstore::internal {

struct tTrustOutcome {
  bool issuer_in_store = false;
  tIdentifier issuer_id{};
  bool verified = false;
  std::string error;  // OpenSSL's reason when not verified
  std::int32_t error_depth = 0;
};

// The stored issuer and the verification outcome of every certificate of one
// state of the store, at one time. Outcomes change only when a certificate is
// added or removed, or when the clock passes a validity boundary of one of
// the stored certificates or chains, so one evaluation serves until then.
struct tTrustSnapshot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
  tStoreGeneration generation;
  std::int64_t evaluated_at = 0;
  std::int64_t valid_until = 0;  // first second at which an outcome may differ
  std::unordered_map<std::int64_t, tTrustOutcome> outcomes;  // by sequence number
};

// Evaluates every stored certificate at `now`: the issuer is a stored
// certificate other than itself whose subject matches the certificate's
// issuer name or whose key identifier matches its authority key identifier,
// and whose key verifies its signature; verification is OpenSSL's, with the
// trusted certificates as anchors (a trusted intermediate ends a chain
// too) and the certificate's stored chain as intermediates.
std::int32_t EvaluateTrust(tCertificateStore& store, std::int64_t now, tTrustSnapshot& snapshot);

// The snapshot for the store's present state and `now`, evaluated again only
// when the state changed or the time passed a boundary. Kept per process, one
// per database file; thread-safe. Run inside a read transaction, so that the
// state and the rows read afterwards agree.
std::int32_t CurrentTrust(tCertificateStore& store, std::int64_t now,
                          std::shared_ptr<const tTrustSnapshot>& snapshot);

}  // namespace zr::certstore::internal
