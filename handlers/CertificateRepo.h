#pragma once

// The certificate store as the handlers see it. The store library implements
// these interfaces; the slot order of each table is shared with it.

#include <cstdint>

#include "tav/DynamicArray.h"
#include "tav/Guid.h"
#include "tav/StringBase.h"

namespace zr::certificateManagement {

inline constexpr std::int32_t kCertificateTypeTrusted = 1;
inline constexpr std::int32_t kCertificateTypeClient = 2;

class iCertificateName {
 public:
  virtual ~iCertificateName() = default;
  virtual tav::String GetCommonName() const = 0;
  virtual tav::String GetCountry() const = 0;
  virtual tav::String GetStateOrProvince() const = 0;
  virtual tav::String GetLocality() const = 0;
  virtual tav::String GetOrganization() const = 0;
  virtual tav::String GetOrganizationalUnit() const = 0;
};

class iCertificate {
 public:
  virtual ~iCertificate() = default;
  virtual tav::Guid GetCertificateId() const = 0;
  // kCertificateTypeTrusted, kCertificateTypeClient, or another value.
  virtual std::int32_t GetCertificateType() const = 0;
  virtual tav::String GetNotBefore() const = 0;
  virtual tav::String GetNotAfter() const = 0;
  virtual std::int32_t GetCertificateVersion() const = 0;
  // Bytes in display order; the caller owns the array.
  virtual tav::ByteArray GetSerialNumber() const = 0;
  virtual tav::String GetSignatureType() const = 0;
  virtual const iCertificateName& GetIssuerName() const = 0;
  virtual const iCertificateName& GetSubjectName() const = 0;
};

// One repository object per request; the caller deletes it on every path.
// Between OpenCertificateList and CloseCertificateList (or the repository's
// deletion) the certificate array and everything it points to stay valid and
// belong to the repository.
class iCertificateRepo {
 public:
  virtual ~iCertificateRepo() = default;
  virtual void OpenCertificateList() = 0;
  virtual void CloseCertificateList() = 0;
  // On 0, `id` holds the new certificate's identifier.
  virtual std::int32_t AddCertificate(const tav::String& certificate_path, tav::Guid& id) = 0;
  virtual std::int32_t AddCertificateWithKey(const tav::String& certificate_path,
                                             const tav::String& key_path,
                                             const tav::String& password, tav::Guid& id) = 0;
  virtual std::int32_t RemoveCertificate(const tav::Guid& id) = 0;
  virtual iCertificate* const* CertificatesBegin() = 0;
  virtual iCertificate* const* CertificatesEnd() = 0;
};

}  // namespace zr::certificateManagement

// Exported by libzrcertstor.so.1: stores a new repository object in *repo, or
// null when there is none. The result is not examined by the handlers.
extern "C" std::int32_t GetCertificateRepo(zr::certificateManagement::iCertificateRepo** repo);
