#pragma once

#include <cstdint>
#include <memory>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/tCertificateListing.h"

namespace zr::certstore {

// The repository handed out by GetCertificateRepo: one database connection
// and at most one open listing. Raises nothing but std::bad_alloc.
class tCertificateRepo final : public certificateManagement::iCertificateRepo {
 public:
  explicit tCertificateRepo(std::unique_ptr<internal::tCertificateStore> store)
      : store_(std::move(store)) {}
  // Gives the connection to the library's pool while that exists.
  ~tCertificateRepo() override;
  tCertificateRepo(const tCertificateRepo&) = delete;
  tCertificateRepo& operator=(const tCertificateRepo&) = delete;

  // Replaces a listing that is still open. A database failure leaves an
  // empty listing. An unchanged store hands out the listing its connection
  // read last, without reading the rows again.
  void OpenCertificateList() override;
  void CloseCertificateList() override;
  std::int32_t AddCertificate(const tav::String& certificate_path, tav::Guid& id) override;
  std::int32_t AddCertificateWithKey(const tav::String& certificate_path, const tav::String& key_path,
                                     const tav::String& password, tav::Guid& id) override;
  std::int32_t RemoveCertificate(const tav::Guid& id) override;
  // Both null while no listing is open.
  certificateManagement::iCertificate* const* CertificatesBegin() override;
  certificateManagement::iCertificate* const* CertificatesEnd() override;

 private:
  std::unique_ptr<internal::tCertificateStore> store_;
  std::unique_ptr<tCertificateListing> listing_;
  bool read_afresh_ = false;  // listing_ was read, not kept from before
};

}  // namespace zr::certstore
