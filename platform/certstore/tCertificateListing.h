#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore {

// The identifier as the interface and as the database hold it.
tav::Guid ToGuid(const internal::tIdentifier& id);
internal::tIdentifier FromGuid(const tav::Guid& guid);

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
  std::size_t HeapBytes() const { return bytes_.capacity(); }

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

// Every certificate of the store as one snapshot read them, decoded once.
// Nothing in it refers to the connection, so it can be kept with the
// connection between requests and handed out again while the store has not
// changed (see tCertificateRepo::OpenCertificateList). Not copyable or
// movable: the certificates point into its arena.
class tCertificateListing final : public internal::tCertificateStore::iKeptListing {
 public:
  // Reads the store's certificates under `mark`, which must have been taken
  // before the read. A database failure gives an empty listing that is
  // not Reusable(). Raises std::bad_alloc only.
  static std::unique_ptr<tCertificateListing> Read(internal::tCertificateStore& store,
                                                   const internal::tChangeMark& mark);
  tCertificateListing(const tCertificateListing&) = delete;
  tCertificateListing& operator=(const tCertificateListing&) = delete;

  // Never null, also when empty.
  certificateManagement::iCertificate* const* Begin() const { return pointers_.data(); }
  certificateManagement::iCertificate* const* End() const { return pointers_.data() + pointers_.size(); }
  // True when every row was read under a known mark: only such a listing
  // may be handed out again.
  bool Reusable() const { return complete_ && mark_.Known(); }
  const internal::tChangeMark& Mark() const { return mark_; }
  // Roughly what keeping it costs.
  std::size_t HeapBytes() const;

  // Listings too large for every connection to keep its own share one
  // allowance for the whole process. Charges this listing's bytes against it
  // once and tells whether they fit; a listing that was charged gives its
  // bytes back when it is destroyed.
  bool ChargeShared();
  ~tCertificateListing() override;
  // The allowance (32 MiB unless set) and what charged listings hold now.
  static void SetSharedAllowance(std::size_t bytes);
  static std::size_t SharedBytes();

 private:
  explicit tCertificateListing(const internal::tChangeMark& mark) : mark_(mark) {}

  const internal::tChangeMark mark_;
  bool complete_ = false;
  std::size_t charged_ = 0;
  tListingArena arena_;
  // Filled while the rows arrive, in chunks that never move: none is copied
  // as the listing grows. Chunks double from kFirstChunk to kLargestChunk, so
  // a short listing holds little spare room and a long one few blocks.
  static constexpr std::size_t kFirstChunk = 16;
  static constexpr std::size_t kLargestChunk = 256;
  std::vector<std::vector<tCertificate>> chunks_;
  std::vector<certificateManagement::iCertificate*> pointers_;
};

}  // namespace zr::certstore
