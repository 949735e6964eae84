#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore {

class tCertificateName final : public certificateManagement::iCertificateName {
 public:
  tav::String GetCommonName() const override { return fields_[0]; }
  tav::String GetCountry() const override { return fields_[1]; }
  tav::String GetStateOrProvince() const override { return fields_[2]; }
  tav::String GetLocality() const override { return fields_[3]; }
  tav::String GetOrganization() const override { return fields_[4]; }
  tav::String GetOrganizationalUnit() const override { return fields_[5]; }

  // CN, C, ST, L, O, OU.
  tav::String fields_[6];
};

class tCertificate final : public certificateManagement::iCertificate {
 public:
  explicit tCertificate(const internal::tListedRow& row);

  tav::Guid GetCertificateId() const override { return id_; }
  std::int32_t GetCertificateType() const override { return type_; }
  tav::String GetNotBefore() const override { return not_before_; }
  tav::String GetNotAfter() const override { return not_after_; }
  std::int32_t GetCertificateVersion() const override { return version_; }
  tav::ByteArray GetSerialNumber() const override { return serial_; }
  tav::String GetSignatureType() const override { return signature_type_; }
  const certificateManagement::iCertificateName& GetIssuerName() const override { return issuer_; }
  const certificateManagement::iCertificateName& GetSubjectName() const override { return subject_; }

 private:
  tav::Guid id_;
  std::int32_t type_;
  std::int32_t version_;
  tav::String not_before_;
  tav::String not_after_;
  tav::String signature_type_;
  tav::ByteArray serial_;
  tCertificateName issuer_;
  tCertificateName subject_;
};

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
  // empty listing.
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
  // A deque keeps the objects in place while it grows: the pointer array and
  // the caller's references stay good.
  std::deque<tCertificate> certificates_;
  std::vector<certificateManagement::iCertificate*> pointers_;
};

tav::Guid ToGuid(const internal::tIdentifier& id);
internal::tIdentifier FromGuid(const tav::Guid& guid);

}  // namespace zr::certstore
