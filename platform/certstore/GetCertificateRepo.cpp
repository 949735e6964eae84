#include <memory>
#include <new>
#include <string>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/tCertificateRepo.h"

// The listing's export, one of the library's three (see zrcertstor.map).
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateRepo(
    zr::certificateManagement::iCertificateRepo** repo) {
  return zr::certstore::internal::HandOutRepository<zr::certstore::tCertificateRepo>(repo);
}
