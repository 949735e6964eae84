#include <new>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/tCertificateRepo.h"

// The library's only export (see zrcertstor.map).
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateRepo(
    zr::certificateManagement::iCertificateRepo** repo) {
  if (repo == nullptr) {
    return zr::certstore::kStatusInternalError;
  }
  *repo = nullptr;
  std::unique_ptr<zr::certstore::internal::tCertificateStore> store;
  try {
    store = zr::certstore::internal::tCertificateStore::Open(zr::certstore::internal::DatabasePath());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return zr::certstore::kStatusDatabaseError;
  }
  if (store == nullptr) {
    return zr::certstore::kStatusDatabaseError;
  }
  *repo = new zr::certstore::tCertificateRepo(std::move(store));
  return zr::certstore::kStatusOk;
}
