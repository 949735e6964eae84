#pragma once

// A scriptable stand-in for the certificate store: defines GetCertificateRepo.
// Tests add certificates, script the statuses and the exceptions of the
// repository's operations, and check the calls made and that every
// repository handed out was deleted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handlers/CertificateRepo.h"
#include "tav/Guid.h"
#include "tests/support/fakestore/RecordedCalls.h"

namespace fakestore {

class Name : public zr::certificateManagement::iCertificateName {
 public:
  Name() = default;
  // The six components in the order the listing writes them.
  Name(std::string cn, std::string c, std::string st, std::string l, std::string o,
       std::string ou)
      : common_name(std::move(cn)), country(std::move(c)), state(std::move(st)),
        locality(std::move(l)), organization(std::move(o)), unit(std::move(ou)) {}

  std::string common_name, country, state, locality, organization, unit;

  zr::tav::String GetCommonName() const override;
  zr::tav::String GetCountry() const override;
  zr::tav::String GetStateOrProvince() const override;
  zr::tav::String GetLocality() const override;
  zr::tav::String GetOrganization() const override;
  zr::tav::String GetOrganizationalUnit() const override;
};

class Certificate : public zr::certificateManagement::iCertificate {
 public:
  zr::tav::Guid id;
  std::int32_t type = zr::certificateManagement::kCertificateTypeTrusted;
  std::string not_before = "2026-01-01T00:00:00Z";
  std::string not_after = "2027-01-01T00:00:00Z";
  std::int32_t version = 3;
  std::vector<std::uint8_t> serial{0x01};
  std::string signature_type = "sha256WithRSAEncryption";
  Name issuer;
  Name subject;

  zr::tav::Guid GetCertificateId() const override { return id; }
  std::int32_t GetCertificateType() const override { return type; }
  zr::tav::String GetNotBefore() const override;
  zr::tav::String GetNotAfter() const override;
  std::int32_t GetCertificateVersion() const override { return version; }
  zr::tav::ByteArray GetSerialNumber() const override;
  zr::tav::String GetSignatureType() const override;
  const zr::certificateManagement::iCertificateName& GetIssuerName() const override {
    return issuer;
  }
  const zr::certificateManagement::iCertificateName& GetSubjectName() const override {
    return subject;
  }
};

// A GUID from its 38-character text, and back (upper case).
zr::tav::Guid GuidFrom(const char* text);
std::string TextOf(const zr::tav::Guid& id);

class Store {
 public:
  static Store& Instance();
  void Reset();

  // Script.
  bool has_repository = true;
  std::int32_t remove_result = 0;
  std::int32_t add_result = 0;
  zr::tav::Guid added_id;  // stored through the add operations' out argument on 0
  // When set, the repository operation of that name ("OpenCertificateList",
  // "RemoveCertificate", "AddCertificate", "AddCertificateWithKey",
  // "CertificatesBegin") or the certificate getter "GetSerialNumber" calls
  // `raise`.
  std::string raise_in;
  std::function<void()> raise;

  Certificate& AddCertificate();
  std::size_t CertificateCount() const { return certificates_.size(); }

  // Off for benchmarks: repositories are still counted, calls are not.
  bool record_calls = true;

  // Captured.
  int repositories_created = 0;
  int repositories_deleted = 0;
  std::vector<std::string> calls;

  // Internal to the fake's repository.
  void Record(const std::string& text);
  void MaybeRaise(const char* operation) const;
  const std::vector<zr::certificateManagement::iCertificate*>& Pointers() const {
    return pointers_;
  }

 private:
  std::vector<std::unique_ptr<Certificate>> certificates_;
  std::vector<zr::certificateManagement::iCertificate*> pointers_;
};

}  // namespace fakestore
