#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/certstore/internal/CertificateFile.h"
#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore::internal {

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
};

// What differs between the databases the store can live in: the SQL, the
// transactions and the connection. One object is one connection, for one
// thread at a time. Operations return kStatusOk or a status of
// CertStoreStatus.h and raise only std::bad_alloc.
class iStoreBackend {
 public:
  virtual ~iStoreBackend() = default;

  // One transaction. kStatusAlreadyInStore when a certificate with the same
  // fingerprint is stored under any type; the database's unique constraint
  // decides, so two processes racing get one success.
  virtual std::int32_t Insert(const tNewCertificate& certificate) = 0;
  // One transaction: the certificate with its key and chain.
  virtual std::int32_t Remove(const tIdentifier& id) = 0;
  // Every certificate in the order of addition, from one snapshot.
  virtual std::int32_t ForEachCertificate(const std::function<void(const tListedRow&)>& visit) = 0;
  // DER of the trusted certificates in the order of addition.
  virtual std::int32_t TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) = 0;
  // The stored DER of one certificate, its chain and its key at rest (empty
  // when it has none), from one snapshot.
  virtual std::int32_t CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                           std::vector<std::vector<std::uint8_t>>& chain,
                                           std::vector<std::uint8_t>& key_at_rest) = 0;
  // All of `certificates` in one transaction, in their order, each under its
  // own identifier; those whose fingerprint is stored already are left out
  // and counted in `skipped`. On failure nothing is kept.
  virtual std::int32_t Import(const std::vector<tNewCertificate>& certificates, std::size_t& skipped) = 0;

  // Between transactions on a connection that still works: the only state
  // in which it may serve a later repository.
  virtual bool Idle() = 0;
};

}  // namespace zr::certstore::internal
