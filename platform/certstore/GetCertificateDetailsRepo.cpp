/*
 * Exports a C-linkage entry point that gives callers a details repository through
 * HandOutRepository, the template the store's other exports use too, so opening and failure are
 * handled alike.
 */
#include <memory>
#include <new>
#include <string>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/CertificateDetailsRepo.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateDetailsRepo.h"

// The details' export, one of the library's three (see zrcertstor.map).
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateDetailsRepo(
    zr::certstore::iCertificateDetailsRepo** repo) {
  return zr::certstore::internal::HandOutRepository<zr::certstore::tCertificateDetailsRepo>(repo);
}
