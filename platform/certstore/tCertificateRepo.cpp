#include "platform/certstore/tCertificateRepo.h"

#include <new>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/Guarded.h"
#include "platform/certstore/internal/StorePool.h"

namespace zr::certstore {
namespace {

// About 1,500 certificates with names of common lengths.
constexpr std::size_t kKeptListingBytes = 1 << 20;

}  // namespace

tCertificateRepo::~tCertificateRepo() {
  CloseCertificateList();
  if (internal::tStorePool* pool = internal::tStorePool::Shared(); pool != nullptr) {
    pool->Release(std::move(store_));
  }
}

// Another connection's commit changes the database's data version as this
// connection sees it, and this connection's own writes count in its change
// mark too, so an equal mark means the rows read under it are still the
// store's. Listings larger than kKeptListingBytes are kept only while the
// process-wide allowance for them has room: every idle connection of the
// pool would hold its own copy.
void tCertificateRepo::OpenCertificateList() {
  CloseCertificateList();
  // Taken before the rows are read: a commit in between then makes the next
  // mark differ, and the rows are read again.
  const internal::tChangeMark mark = store_->ReadChangeMark();
  std::unique_ptr<internal::tCertificateStore::iKeptListing> kept = store_->TakeKeptListing();
  if (kept != nullptr && static_cast<tCertificateListing&>(*kept).Mark() == mark) {
    listing_.reset(static_cast<tCertificateListing*>(kept.release()));
    return;
  }
  kept.reset();
  listing_ = tCertificateListing::Read(*store_, mark);
  read_afresh_ = true;
}

// A kept listing holds the rows already, so the pages of the database they
// were read from would only be a second copy, in every pooled connection.
void tCertificateRepo::CloseCertificateList() {
  if (listing_ != nullptr && listing_->Reusable() &&
      (listing_->HeapBytes() <= kKeptListingBytes || listing_->ChargeShared())) {
    if (read_afresh_) {
      store_->Backend().ReleaseCache();
    }
    store_->KeepListing(std::move(listing_));
  }
  read_afresh_ = false;
  listing_.reset();
}

std::int32_t tCertificateRepo::AddCertificate(const tav::String& certificate_path, tav::Guid& id) {
  return internal::Guarded([&] {
    internal::tIdentifier new_id;
    const std::int32_t status =
        store_->AddCertificate(certificate_path.CStr(), certificate_path.Length(), new_id);
    if (status == kStatusOk) {
      id = ToGuid(new_id);
    }
    return status;
  });
}

std::int32_t tCertificateRepo::AddCertificateWithKey(const tav::String& certificate_path,
                                                     const tav::String& key_path,
                                                     const tav::String& password, tav::Guid& id) {
  return internal::Guarded([&] {
    internal::tIdentifier new_id;
    const std::int32_t status = store_->AddCertificateWithKey(
        certificate_path.CStr(), certificate_path.Length(), key_path.CStr(), key_path.Length(),
        password.CStr(), password.Length(), new_id);
    if (status == kStatusOk) {
      id = ToGuid(new_id);
    }
    return status;
  });
}

std::int32_t tCertificateRepo::RemoveCertificate(const tav::Guid& id) {
  return internal::Guarded([&] { return store_->RemoveCertificate(FromGuid(id)); });
}

certificateManagement::iCertificate* const* tCertificateRepo::CertificatesBegin() {
  return listing_ != nullptr ? listing_->Begin() : nullptr;
}

certificateManagement::iCertificate* const* tCertificateRepo::CertificatesEnd() {
  return listing_ != nullptr ? listing_->End() : nullptr;
}

}  // namespace zr::certstore
