#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
  bool operator==(const tArenaSpan& other) const { return offset == other.offset && length == other.length; }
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
  bool operator==(const tListingArena& other) const { return bytes_ == other.bytes_; }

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
  bool SameFieldsAs(const tCertificateName& other) const;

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
  // Every field equal, each in its own listing's arena.
  bool SameFieldsAs(const tCertificate& other) const;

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
// changed (see tCertificateRepo::OpenCertificateList). Connections whose
// reads found the same rows share one copy of them: each pooled connection
// keeps a listing, and otherwise each would hold its own copy of the same
// certificates. Not copyable or movable: the certificates point into its
// arena.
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
  certificateManagement::iCertificate* const* Begin() const { return rows_->pointers.data(); }
  certificateManagement::iCertificate* const* End() const {
    return rows_->pointers.data() + rows_->pointers.size();
  }
  // True when every row was read under a known mark: only such a listing
  // may be handed out again.
  bool Reusable() const { return rows_->complete && mark_.Known(); }
  const internal::tChangeMark& Mark() const { return mark_; }
  // Roughly what keeping its rows costs, whether or not others share them.
  std::size_t HeapBytes() const { return rows_->HeapBytes(); }

  // Listings too large for every connection to keep its own share one
  // allowance for the whole process. Charges this listing's rows against it
  // once, however many listings share them, and tells whether they fit;
  // rows that were charged give their bytes back when the last listing
  // holding them is destroyed.
  bool ChargeShared() { return rows_->Charge(); }
  ~tCertificateListing() override = default;
  // The allowance (32 MiB unless set) and what charged rows hold now.
  static void SetSharedAllowance(std::size_t bytes);
  static std::size_t SharedBytes();

 private:
  // What one read decoded; not changed once the read is complete.
  struct tRows {
    tRows() = default;
    tRows(const tRows&) = delete;
    tRows& operator=(const tRows&) = delete;
    ~tRows();
    std::size_t HeapBytes() const;
    bool Charge();
    // The same certificates with the same texts in the same order.
    bool SameAs(const tRows& other) const;

    bool complete = false;
    tListingArena arena;
    // Filled while the rows arrive, in chunks that never move: none is
    // copied as the listing grows. Chunks double from kFirstChunk to
    // kLargestChunk, so a short listing holds little spare room and a long
    // one few blocks.
    static constexpr std::size_t kFirstChunk = 16;
    static constexpr std::size_t kLargestChunk = 256;
    std::vector<std::vector<tCertificate>> chunks;
    std::vector<certificateManagement::iCertificate*> pointers;
    std::mutex charge_mutex;
    std::size_t charged = 0;
  };
  // The rows another listing of the same store holds when they equal
  // `rows`, else `rows`, which later reads then compare with.
  static std::shared_ptr<tRows> Share(const std::string& location, std::shared_ptr<tRows> rows);

  tCertificateListing(const internal::tChangeMark& mark, std::shared_ptr<tRows> rows)
      : mark_(mark), rows_(std::move(rows)) {}

  const internal::tChangeMark mark_;
  std::shared_ptr<tRows> rows_;  // never null
};

}  // namespace zr::certstore
