#include "platform/certstore/tCertificateRepo.h"

#include <cstring>
#include <new>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace zr::certstore {
namespace {

// The database may have been written by other software or damaged, so texts
// are checked again on the way out; clean ones (all of ours) skip the copy.
tav::String ToText(const internal::tTextView& view) {
  if (internal::IsCleanText(view.data, view.length)) {
    return tav::String(view.data, tav::NumericCast<std::uint32_t>(view.length));
  }
  const std::string clean = internal::SanitizeText(view.data, view.length);
  return tav::String(clean.data(), tav::NumericCast<std::uint32_t>(clean.size()));
}

void FillName(tCertificateName& name, const internal::tTextView (&views)[6]) {
  for (int i = 0; i < 6; ++i) {
    tav::String text = ToText(views[i]);
    name.fields_[i].Swap(text);
  }
}

// Only std::bad_alloc leaves the library; anything else the utility library
// might raise becomes a status.
template <class Operation>
std::int32_t Guarded(Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return kStatusInternalError;
  }
}

}  // namespace

tav::Guid ToGuid(const internal::tIdentifier& id) {
  std::uint8_t bytes[16];
  std::memcpy(bytes, id.data(), 16);
  return tav::Guid::FromBytes(bytes);
}

internal::tIdentifier FromGuid(const tav::Guid& guid) {
  std::uint8_t bytes[16];
  guid.CopyBytes(bytes);
  internal::tIdentifier id;
  std::memcpy(id.data(), bytes, 16);
  return id;
}

tCertificate::tCertificate(const internal::tListedRow& row)
    : id_(ToGuid(row.id)),
      type_(row.type),
      version_(row.version),
      not_before_(ToText(row.not_before)),
      not_after_(ToText(row.not_after)),
      signature_type_(ToText(row.signature_type)) {
  if (row.serial_length != 0) {
    serial_.Resize(tav::NumericCast<std::uint32_t>(row.serial_length), 0);
    std::memcpy(serial_.Data(), row.serial, row.serial_length);
  }
  FillName(issuer_, row.issuer);
  FillName(subject_, row.subject);
}

tCertificateRepo::~tCertificateRepo() {
  CloseCertificateList();
  if (internal::tStorePool* pool = internal::tStorePool::Shared(); pool != nullptr) {
    pool->Release(std::move(store_));
  }
}

void tCertificateRepo::OpenCertificateList() {
  CloseCertificateList();
  try {
    const std::int32_t status = store_->ForEachCertificate(
        [this](const internal::tListedRow& row) { certificates_.emplace_back(row); });
    if (status != kStatusOk) {
      certificates_.clear();
    }
    pointers_.reserve(certificates_.size() + 1);
    for (tCertificate& certificate : certificates_) {
      pointers_.push_back(&certificate);
    }
  } catch (const std::bad_alloc&) {
    CloseCertificateList();
    throw;
  } catch (...) {
    CloseCertificateList();
  }
  if (pointers_.capacity() == 0) {
    pointers_.reserve(1);  // an empty listing still has an address
  }
}

void tCertificateRepo::CloseCertificateList() {
  pointers_.clear();
  pointers_.shrink_to_fit();
  certificates_.clear();
  certificates_.shrink_to_fit();
}

std::int32_t tCertificateRepo::AddCertificate(const tav::String& certificate_path, tav::Guid& id) {
  return Guarded([&] {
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
  return Guarded([&] {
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
  return Guarded([&] { return store_->RemoveCertificate(FromGuid(id)); });
}

certificateManagement::iCertificate* const* tCertificateRepo::CertificatesBegin() {
  return pointers_.data();
}

certificateManagement::iCertificate* const* tCertificateRepo::CertificatesEnd() {
  return pointers_.data() + pointers_.size();
}

}  // namespace zr::certstore
