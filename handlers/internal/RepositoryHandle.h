#pragma once

#include <memory>

#include "handlers/CertificateRepo.h"

namespace zr::certificateManagement::internal {

// The caller owns the repository the store hands out and deletes it on every
// path, also when an exception passes.
using tRepositoryHandle = std::unique_ptr<iCertificateRepo>;

inline tRepositoryHandle OpenRepository() {
  iCertificateRepo* repository = nullptr;
  GetCertificateRepo(&repository);
  return tRepositoryHandle(repository);
}

}  // namespace zr::certificateManagement::internal
