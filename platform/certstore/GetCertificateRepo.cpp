#include <memory>
#include <new>
#include <string>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateRepo.h"

// The library's only export (see zrcertstor.map).
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateRepo(
    zr::certificateManagement::iCertificateRepo** repo) {
  if (repo == nullptr) {
    return zr::certstore::kStatusInternalError;
  }
  *repo = nullptr;
  using zr::certstore::internal::tStorePool;
  tStorePool* pool = tStorePool::Shared();
  std::unique_ptr<zr::certstore::internal::tCertificateStore> store;
  try {
    const std::string path = zr::certstore::internal::DatabasePath();
    store = pool != nullptr ? pool->Acquire(path) : zr::certstore::internal::tCertificateStore::Open(path);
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
