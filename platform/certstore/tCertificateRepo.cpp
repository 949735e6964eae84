#include "platform/certstore/tCertificateRepo.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace zr::certstore {
namespace {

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

tArenaSpan tListingArena::Append(const char* bytes, std::size_t count) {
  tArenaSpan span;
  span.offset = bytes_.size();
  span.length = tav::NumericCast<std::uint32_t>(count);
  bytes_.append(bytes, count);
  return span;
}

// The database may have been written by other software or damaged, so texts
// are checked again on the way out; clean ones (all of ours) skip the copy.
tArenaSpan tListingArena::AddText(const internal::tTextView& text) {
  if (internal::IsCleanText(text.data, text.length)) {
    return Append(text.data, text.length);
  }
  const std::string clean = internal::SanitizeText(text.data, text.length);
  return Append(clean.data(), clean.size());
}

tArenaSpan tListingArena::AddBytes(const std::uint8_t* bytes, std::size_t count) {
  return Append(reinterpret_cast<const char*>(bytes), count);
}

tav::String tListingArena::Text(const tArenaSpan& span) const {
  return tav::String(bytes_.data() + span.offset, span.length);
}

tav::ByteArray tListingArena::Bytes(const tArenaSpan& span) const {
  tav::ByteArray bytes;
  if (span.length != 0) {
    bytes.Resize(span.length, 0);
    std::memcpy(bytes.Data(), bytes_.data() + span.offset, span.length);
  }
  return bytes;
}

void tListingArena::Clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
}

tCertificateName::tCertificateName(const tListingArena& arena, const tArenaSpan (&fields)[6])
    : arena_(&arena) {
  std::copy(std::begin(fields), std::end(fields), std::begin(fields_));
}

namespace {

tCertificateName NameOf(const internal::tTextView (&views)[6], tListingArena& arena) {
  tArenaSpan fields[6];
  for (int i = 0; i < 6; ++i) {
    fields[i] = arena.AddText(views[i]);
  }
  return tCertificateName(arena, fields);
}

}  // namespace

tCertificate::tCertificate(const internal::tListedRow& row, tListingArena& arena)
    : arena_(&arena),
      id_(ToGuid(row.id)),
      type_(row.type),
      version_(row.version),
      not_before_(arena.AddText(row.not_before)),
      not_after_(arena.AddText(row.not_after)),
      signature_type_(arena.AddText(row.signature_type)),
      serial_(arena.AddBytes(row.serial, row.serial_length)),
      issuer_(NameOf(row.issuer, arena)),
      subject_(NameOf(row.subject, arena)) {}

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
        [this](const internal::tListedRow& row) { certificates_.emplace_back(row, arena_); });
    if (status != kStatusOk) {
      certificates_.clear();
      arena_.Clear();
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
  arena_.Clear();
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
