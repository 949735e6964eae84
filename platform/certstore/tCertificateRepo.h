#pragma once

#include <deque>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore {

// Where a listed text or byte string sits in its listing's arena. The arena
// is only read once the listing is complete, so offsets, not pointers.
struct tArenaSpan {
  std::size_t offset = 0;
  std::uint32_t length = 0;
};

// One arena per listing holds every text and serial of it: a certificate is
// then a few words, and a listing of n certificates makes O(1) allocations
// instead of one per field. Getters copy out, as the interface hands out
// values the caller owns anyway.
class tListingArena {
 public:
  // Appends the bytes, sanitised when they are not clean XML text.
  tArenaSpan AddText(const internal::tTextView& text);
  tArenaSpan AddBytes(const std::uint8_t* bytes, std::size_t count);
  tav::String Text(const tArenaSpan& span) const;
  tav::ByteArray Bytes(const tArenaSpan& span) const;
  void Clear();

 private:
  tArenaSpan Append(const char* bytes, std::size_t count);
  std::string bytes_;
};

class tCertificateName final : public certificateManagement::iCertificateName {
 public:
  tCertificateName(const tListingArena& arena, const tArenaSpan (&fields)[6]);

  tav::String GetCommonName() const override { return arena_->Text(fields_[0]); }
  tav::String GetCountry() const override { return arena_->Text(fields_[1]); }
  tav::String GetStateOrProvince() const override { return arena_->Text(fields_[2]); }
  tav::String GetLocality() const override { return arena_->Text(fields_[3]); }
  tav::String GetOrganization() const override { return arena_->Text(fields_[4]); }
  tav::String GetOrganizationalUnit() const override { return arena_->Text(fields_[5]); }

 private:
  const tListingArena* arena_;
  tArenaSpan fields_[6];  // CN, C, ST, L, O, OU
};

class tCertificate final : public certificateManagement::iCertificate {
 public:
  // Stores the row's texts and serial in `arena`, which must outlive it.
  tCertificate(const internal::tListedRow& row, tListingArena& arena);

  tav::Guid GetCertificateId() const override { return id_; }
  std::int32_t GetCertificateType() const override { return type_; }
  tav::String GetNotBefore() const override { return arena_->Text(not_before_); }
  tav::String GetNotAfter() const override { return arena_->Text(not_after_); }
  std::int32_t GetCertificateVersion() const override { return version_; }
  tav::ByteArray GetSerialNumber() const override { return arena_->Bytes(serial_); }
  tav::String GetSignatureType() const override { return arena_->Text(signature_type_); }
  const certificateManagement::iCertificateName& GetIssuerName() const override { return issuer_; }
  const certificateManagement::iCertificateName& GetSubjectName() const override { return subject_; }

 private:
  const tListingArena* arena_;
  tav::Guid id_;
  std::int32_t type_;
  std::int32_t version_;
  tArenaSpan not_before_;
  tArenaSpan not_after_;
  tArenaSpan signature_type_;
  tArenaSpan serial_;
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
  tListingArena arena_;
  // A deque keeps the objects in place while it grows: the pointer array and
  // the caller's references stay good.
  std::deque<tCertificate> certificates_;
  std::vector<certificateManagement::iCertificate*> pointers_;
};

tav::Guid ToGuid(const internal::tIdentifier& id);
internal::tIdentifier FromGuid(const tav::Guid& guid);

}  // namespace zr::certstore
