#include <memory>
#include <new>
#include <string>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/CertificateDetailsRepo.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateDetailsRepo.h"

// The library's second export (see zrcertstor.map), for readers of details.
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateDetailsRepo(
    zr::certstore::iCertificateDetailsRepo** repo) {
  if (repo == nullptr) {
    return zr::certstore::kStatusInternalError;
  }
  *repo = nullptr;
  std::unique_ptr<zr::certstore::internal::tCertificateStore> store =
      zr::certstore::internal::AcquireStore();
  if (store == nullptr) {
    return zr::certstore::kStatusDatabaseError;
  }
  *repo = new zr::certstore::tCertificateDetailsRepo(std::move(store));
  return zr::certstore::kStatusOk;
}
