/*
 * Turns the rows of a certificate store into a listing whose texts and serials sit in one byte
 * arena, with certificates holding offsets into it. Read decodes each row as the store delivers
 * it, collects pointers once the last row is in, and then lets Share swap the result for equal
 * rows that a listing of the same location still holds. Two things are shared by the whole
 * process: a mutex-guarded table of the latest rows per location, and atomic counters for the
 * memory that charged rows take up.
 */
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
  // Checked before the append, so a count that does not fit 32 bits throws while the arena is
  // still unchanged.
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
  // An empty span gives a default array, and memcpy is never called for zero bytes.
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
  // The order of the row's views is kept because the getters go by index: views[0] ends up as the
  // common name, views[5] as the organizational unit.
  for (int i = 0; i < 6; ++i) {
    fields[i] = arena.AddText(views[i]);
  }
  return tCertificateName(arena, fields);
}

}  // namespace

// Members are initialised in the order the class declares them, so the arena is filled in a fixed
// sequence. Equal rows arriving in equal order therefore get equal offsets, which SameFieldsAs
// depends on; reordering members is harmless only if it applies to every listing of the process.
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

// Compares offsets and lengths, not characters. The result says something about the texts only
// when both arenas hold the same bytes, which tRows::SameAs checks beforehand.
bool tCertificateName::SameFieldsAs(const tCertificateName& other) const {
  return std::equal(std::begin(fields_), std::end(fields_), std::begin(other.fields_));
}

bool tCertificate::SameFieldsAs(const tCertificate& other) const {
  return id_ == other.id_ && type_ == other.type_ && version_ == other.version_ &&
         not_before_ == other.not_before_ && not_after_ == other.not_after_ &&
         signature_type_ == other.signature_type_ && serial_ == other.serial_ &&
         issuer_.SameFieldsAs(other.issuer_) && subject_.SameFieldsAs(other.subject_);
}

std::unique_ptr<tCertificateListing> tCertificateListing::Read(internal::tCertificateStore& store,
                                                               const internal::tChangeMark& mark) {
  auto rows = std::make_shared<tRows>();
  try {
    const std::int32_t status = store.ForEachCertificate([&rows](const internal::tListedRow& row) {
      std::vector<std::vector<tCertificate>>& chunks = rows->chunks;
      // A full chunk is left alone and a new one started. When the outer vector grows it moves
      // only the chunk headers, not the certificates.
      if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
        // Where reserve gives just what is asked, the first chunk doubles 8 to 16, and later ones
        // hold 32, 64, 128, 256 and then 256 each. 600 certificates thus take six chunks: 240
        // places in the first four, 752 in all.
        const std::size_t last = chunks.empty() ? tRows::kFirstChunk / 2 : chunks.back().capacity();
        chunks.emplace_back().reserve(last < tRows::kLargestChunk ? 2 * last : tRows::kLargestChunk);
      }
      chunks.back().emplace_back(row, rows->arena);
    });
    rows->complete = status == kStatusOk;
  } catch (const std::bad_alloc&) {
    // Without this handler the catch-all below would turn lack of memory into an empty listing.
    throw;
  } catch (...) {
    // The utility library's exceptions (a text too long to count) end the
    // read like a database failure.
  }
  if (!rows->complete) {
    // Rows that arrived before the failure are dropped, so callers see nothing rather than part of
    // the store.
    rows->chunks.clear();
  }
  std::size_t count = 0;
  for (const std::vector<tCertificate>& chunk : rows->chunks) {
    count += chunk.size();
  }
  // One more than needed: an empty listing still has an address.
  rows->pointers.reserve(count + 1);
  for (std::vector<tCertificate>& chunk : rows->chunks) {
    for (tCertificate& certificate : chunk) {
      rows->pointers.push_back(&certificate);
    }
  }
  // Only rows that Reusable() would accept enter the table; the empty result of a failed read is
  // never offered to later reads.
  if (rows->complete && mark.Known()) {
    rows = Share(store.Path(), std::move(rows));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<tCertificateListing>(new tCertificateListing(mark, std::move(rows)));
}

// The cheap checks come first and also make the loop valid: equal counts keep the indexes into the
// other chunks in range, and equal arenas give equal offsets the same meaning.
bool tCertificateListing::tRows::SameAs(const tRows& other) const {
  // Equal counts fill equal chunks.
  if (complete != other.complete || pointers.size() != other.pointers.size() || !(arena == other.arena)) {
    return false;
  }
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t i = 0; i < chunks[c].size(); ++i) {
      if (!chunks[c][i].SameFieldsAs(other.chunks[c][i])) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// The rows each store location was read with last in this process, for
// later reads to compare with. Only observed: the listings keep them alive.
// Never destroyed, so that a connection closed at unload finds it intact.
struct tLatestRows {
  std::mutex mutex;
  // Held as void because tRows is private to tCertificateListing and cannot be named here; Share
  // casts it back.
  std::vector<std::pair<std::string, std::weak_ptr<void>>> by_location;
};
tLatestRows& LatestRows() {
  static tLatestRows* const latest = new tLatestRows;
  return *latest;
}

}  // namespace

// Compared outside the lock: a listing of 1,000 certificates is some
// 250 KB of texts, and the reads of other connections wait for the lock.
std::shared_ptr<tCertificateListing::tRows> tCertificateListing::Share(const std::string& location,
                                                                       std::shared_ptr<tRows> rows) {
  tLatestRows& latest = LatestRows();
  const auto at_location = [&](const auto& entry) { return entry.first == location; };
  std::shared_ptr<tRows> last;
  {
    std::lock_guard<std::mutex> lock(latest.mutex);
    const auto found = std::find_if(latest.by_location.begin(), latest.by_location.end(), at_location);
    if (found != latest.by_location.end()) {
      // lock() yields a strong reference, so the rows survive the comparison below even if their
      // last listing goes away meanwhile. It is null if they are gone already.
      last = std::static_pointer_cast<tRows>(found->second.lock());
    }
  }
  if (last != nullptr && last->SameAs(*rows)) {
    return last;
  }
  try {
    // The table may have changed during the comparison, so the entry is looked up again. Of two
    // reads that finish together, the later one replaces the entry, and both listings stay valid.
    std::lock_guard<std::mutex> lock(latest.mutex);
    auto& entries = latest.by_location;
    // Locations no listing holds any more are dropped.
    const auto unheld = [&](const auto& entry) { return entry.first != location && entry.second.expired(); };
    entries.erase(std::remove_if(entries.begin(), entries.end(), unheld), entries.end());
    const auto found = std::find_if(entries.begin(), entries.end(), at_location);
    if (found != entries.end()) {
      found->second = rows;
    } else {
      entries.emplace_back(location, rows);
    }
  } catch (const std::bad_alloc&) {
    // Unshared, the listing is still whole.
  }
  return rows;
}

namespace {

// Relaxed ordering is enough for both counters, as no other data is published through them.
std::atomic<std::size_t> shared_allowance{std::size_t{32} << 20};
std::atomic<std::size_t> shared_bytes{0};

}  // namespace

bool tCertificateListing::tRows::Charge() {
  std::lock_guard<std::mutex> lock(charge_mutex);
  // Zero can stand for "not charged yet" because HeapBytes counts the object itself and so is
  // never zero. The mutex keeps two listings that share these rows from charging them twice.
  if (charged != 0) {
    return true;
  }
  const std::size_t bytes = HeapBytes();
  const std::size_t allowance = shared_allowance.load(std::memory_order_relaxed);
  std::size_t used = shared_bytes.load(std::memory_order_relaxed);
  do {
    // Testing bytes first keeps the subtraction from wrapping, and no sum can overflow. With 32
    // MiB allowed, 30 in use and 3 wanted, 30 > 29 refuses. A failed exchange reloads `used`, so
    // the test is repeated with the current figure.
    if (bytes > allowance || used > allowance - bytes) {
      return false;
    }
  } while (!shared_bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  charged = bytes;
  return true;
}

tCertificateListing::tRows::~tRows() {
  // Gives back the amount recorded when charging, not a new measurement, so the total stays
  // balanced.
  if (charged != 0) {
    shared_bytes.fetch_sub(charged, std::memory_order_relaxed);
  }
}

void tCertificateListing::SetSharedAllowance(std::size_t bytes) {
  // Lowering the allowance evicts nothing: rows already charged keep their bytes, and only later
  // charges see the new value.
  shared_allowance.store(bytes, std::memory_order_relaxed);
}

std::size_t tCertificateListing::SharedBytes() {
  return shared_bytes.load(std::memory_order_relaxed);
}

std::size_t tCertificateListing::tRows::HeapBytes() const {
  // Counts capacities rather than sizes, since spare room takes up memory too.
  std::size_t bytes = sizeof *this + arena.HeapBytes() +
                      pointers.capacity() * sizeof(certificateManagement::iCertificate*);
  for (const std::vector<tCertificate>& chunk : chunks) {
    bytes += chunk.capacity() * sizeof(tCertificate);
  }
  return bytes;
}

}  // namespace zr::certstore
