#include "platform/certstore/tCertificateListing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace zr::certstore {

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

std::unique_ptr<tCertificateListing> tCertificateListing::Read(internal::tCertificateStore& store,
                                                               const internal::tChangeMark& mark) {
  std::unique_ptr<tCertificateListing> listing(new tCertificateListing(mark));
  try {
    const std::int32_t status = store.ForEachCertificate([&listing](const internal::tListedRow& row) {
      std::vector<std::vector<tCertificate>>& chunks = listing->chunks_;
      if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
        const std::size_t last = chunks.empty() ? kFirstChunk / 2 : chunks.back().capacity();
        chunks.emplace_back().reserve(last < kLargestChunk ? 2 * last : kLargestChunk);
      }
      chunks.back().emplace_back(row, listing->arena_);
    });
    listing->complete_ = status == kStatusOk;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The utility library's exceptions (a text too long to count) end the
    // read like a database failure.
  }
  if (!listing->complete_) {
    listing->chunks_.clear();
  }
  std::size_t count = 0;
  for (const std::vector<tCertificate>& chunk : listing->chunks_) {
    count += chunk.size();
  }
  // One more than needed: an empty listing still has an address.
  listing->pointers_.reserve(count + 1);
  for (std::vector<tCertificate>& chunk : listing->chunks_) {
    for (tCertificate& certificate : chunk) {
      listing->pointers_.push_back(&certificate);
    }
  }
  return listing;
}

namespace {

std::atomic<std::size_t> shared_allowance{std::size_t{32} << 20};
std::atomic<std::size_t> shared_bytes{0};

}  // namespace

bool tCertificateListing::ChargeShared() {
  if (charged_ != 0) {
    return true;
  }
  const std::size_t bytes = HeapBytes();
  const std::size_t allowance = shared_allowance.load(std::memory_order_relaxed);
  std::size_t used = shared_bytes.load(std::memory_order_relaxed);
  do {
    if (bytes > allowance || used > allowance - bytes) {
      return false;
    }
  } while (!shared_bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  charged_ = bytes;
  return true;
}

tCertificateListing::~tCertificateListing() {
  if (charged_ != 0) {
    shared_bytes.fetch_sub(charged_, std::memory_order_relaxed);
  }
}

void tCertificateListing::SetSharedAllowance(std::size_t bytes) {
  shared_allowance.store(bytes, std::memory_order_relaxed);
}

std::size_t tCertificateListing::SharedBytes() {
  return shared_bytes.load(std::memory_order_relaxed);
}

std::size_t tCertificateListing::HeapBytes() const {
  std::size_t bytes = sizeof *this + arena_.HeapBytes() +
                      pointers_.capacity() * sizeof(certificateManagement::iCertificate*);
  for (const std::vector<tCertificate>& chunk : chunks_) {
    bytes += chunk.capacity() * sizeof(tCertificate);
  }
  return bytes;
}

}  // namespace zr::certstore
