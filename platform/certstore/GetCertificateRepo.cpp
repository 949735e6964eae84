#include <memory>
#include <new>
#include <string>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateRepo.h"

// The listing's export (see zrcertstor.map); GetCertificateDetailsRepo is
// the other.
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateRepo(
    zr::certificateManagement::iCertificateRepo** repo) {
  if (repo == nullptr) {
    return zr::certstore::kStatusInternalError;
  }
  *repo = nullptr;
  std::unique_ptr<zr::certstore::internal::tCertificateStore> store =
      zr::certstore::internal::AcquireStore();
  if (store == nullptr) {
    return zr::certstore::kStatusDatabaseError;
  }
  *repo = new zr::certstore::tCertificateRepo(std::move(store));
  return zr::certstore::kStatusOk;
}
