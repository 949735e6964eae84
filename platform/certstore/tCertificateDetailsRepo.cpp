/*
 * Turns stored rows into certificate details and PEM text. The repository's methods settle the
 * clock and pass on to free functions that work on any connection. For details, a read snapshot is
 * opened first, then the trust verdicts are fetched, and each row is decoded or derived before the
 * verdict and the time-bound findings are added. PEM needs no trust and takes the certificate and
 * its chain straight from the store.
 */
#include "platform/certstore/tCertificateDetailsRepo.h"

#include <ctime>
#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/DetailsTable.h"
#include "platform/certstore/internal/Guarded.h"
#include "platform/certstore/internal/OpenSslHandles.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/internal/TrustEvaluation.h"
#include "platform/certstore/tCertificateRepo.h"

namespace zr::certstore {
namespace {

using internal::tCertificateStore;
using internal::tDerivedDetails;
using internal::tDetailsRow;

// Gives one entry per input, null where the bytes do not parse, so positions still match and the
// caller decides what a null means.
std::vector<internal::tX509Ptr> DecodeAll(const std::vector<std::vector<std::uint8_t>>& ders) {
  std::vector<internal::tX509Ptr> decoded;
  for (const std::vector<std::uint8_t>& der : ders) {
    const unsigned char* p = der.data();
    // Owned before the vector grows: a growth that fails must not lose it.
    internal::tX509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    decoded.push_back(std::move(x509));
  }
  ERR_clear_error();
  return decoded;
}

// The kept record, or for a row that has none of this format the details
// derived again from the stored bytes.
std::int32_t RowDetails(tCertificateStore& store, const tDetailsRow& row, tDerivedDetails& derived) {
  // The format is compared before decoding, and a record that fails to decode is derived again
  // like a missing one. Nothing is written back here, so such a row costs a derivation on each
  // read.
  if (row.record != nullptr && row.format == internal::kDetailsFormat &&
      internal::DecodeDetails(row.record, row.record_length, derived)) {
    return kStatusOk;
  }
  std::vector<std::uint8_t> der;
  std::vector<std::vector<std::uint8_t>> chain_der;
  const std::int32_t status = internal::ReadDerWithChain(store, row.seq, der, chain_der);
  if (status != kStatusOk) {
    return status;
  }
  const std::vector<internal::tX509Ptr> certificate = DecodeAll({der});
  const std::vector<internal::tX509Ptr> links = DecodeAll(chain_der);
  // Borrowed pointers; `links` must outlive the derivation.
  std::vector<X509*> chain;
  for (const internal::tX509Ptr& link : links) {
    // An unreadable link is skipped, while an unreadable certificate fails the row below.
    if (link != nullptr) {
      chain.push_back(link.get());
    }
  }
  if (certificate[0] == nullptr) {
    return kStatusDatabaseError;
  }
  return internal::DeriveDetails(certificate[0].get(), row.type, chain, derived) == kStatusOk
             ? kStatusOk
             : kStatusDatabaseError;
}

// Adds what comes from the row itself, the clock and the trust snapshot. Runs after RowDetails has
// succeeded, on the details it filled.
void Complete(const tDetailsRow& row, const internal::tTrustSnapshot& trust, std::int64_t now,
              tDerivedDetails& derived) {
  tCertificateDetails& details = derived.details;
  details.id = ToGuid(row.id);
  details.type = row.type;
  details.has_private_key = row.has_private_key;
  internal::AddFindingsOfTheMoment(derived, now, details.findings);
  const auto outcome = trust.outcomes.find(row.seq);
  if (outcome == trust.outcomes.end()) {
    details.issuer_in_store = false;
    details.verified = false;
    details.verify_error = "not evaluated";
    return;
  }
  details.issuer_in_store = outcome->second.issuer_in_store;
  // Reset when there is no stored issuer, because EveryDetails reuses one `derived` and an id from
  // an earlier row must not linger.
  details.issuer_id = outcome->second.issuer_in_store ? ToGuid(outcome->second.issuer_id) : tav::Guid();
  details.verified = outcome->second.verified;
  details.verify_error = outcome->second.error;
  details.verify_error_depth = outcome->second.error_depth;
}

// Both answers read their rows inside one read snapshot and judge them by
// the trust verdicts current for that snapshot.
template <typename Work>
std::int32_t WithTrust(internal::tCertificateStore& store, std::int64_t now, Work&& work) {
  return internal::Guarded([&] {
    internal::tReadSnapshot snapshot(store);
    // Has to be open before CurrentTrust reads the generation; otherwise a certificate added in
    // between could show up as a row without an outcome.
    if (!snapshot.Open()) {
      return kStatusDatabaseError;
    }
    std::shared_ptr<const internal::tTrustSnapshot> trust;
    const std::int32_t status = internal::CurrentTrust(store, now, trust);
    if (status != kStatusOk) {
      return status;
    }
    // Runs while the read snapshot is still open. The shared pointer keeps the verdicts alive even
    // if another thread pushes them out of the cache.
    return work(*trust);
  });
}

}  // namespace

// Hands the connection back to the pool; where there is none, it is destroyed along with `store_`.
tCertificateDetailsRepo::~tCertificateDetailsRepo() {
  if (internal::tStorePool* pool = internal::tStorePool::Shared(); pool != nullptr) {
    pool->Release(std::move(store_));
  }
}

namespace {

// No clock set means system time. It is asked once per operation, so all rows of a listing are
// judged at the same second.
std::int64_t Now(std::int64_t (*clock)()) {
  return clock != nullptr ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

std::int32_t tCertificateDetailsRepo::ForEachDetails(
    const std::function<void(const tCertificateDetails&)>& visit) {
  return EveryDetails(*store_, Now(now_), visit);
}

std::int32_t tCertificateDetailsRepo::GetDetails(const tav::Guid& id, tCertificateDetails& details) {
  return DetailsOf(*store_, Now(now_), id, details);
}

std::int32_t tCertificateDetailsRepo::GetPem(const tav::Guid& id, std::string& pem) {
  return PemOf(*store_, id, pem);
}

std::int32_t EveryDetails(internal::tCertificateStore& store, std::int64_t now,
                          const std::function<void(const tCertificateDetails&)>& visit) {
  return WithTrust(store, now, [&](const internal::tTrustSnapshot& trust) {
    // Reused from row to row: the reference a visitor gets holds good only during its call, and it
    // must copy what it wants to keep.
    tDerivedDetails derived;
    std::int32_t row_status = kStatusOk;
    const std::int32_t status = internal::ForEachDetailsRow(store, [&](const tDetailsRow& row) {
      // The callback returns nothing and so cannot stop the scan; after the first failure the
      // remaining rows are passed over. Visits already made stand, even though the call then
      // reports an error.
      if (row_status != kStatusOk) {
        return;
      }
      row_status = RowDetails(store, row, derived);
      if (row_status == kStatusOk) {
        Complete(row, trust, now, derived);
        visit(derived.details);
      }
    });
    // A failure of the scan itself takes precedence over one of a row.
    return status != kStatusOk ? status : row_status;
  });
}

std::int32_t DetailsOf(internal::tCertificateStore& store, std::int64_t now, const tav::Guid& id,
                       tCertificateDetails& details) {
  return WithTrust(store, now, [&](const internal::tTrustSnapshot& trust) {
    std::int32_t row_status = kStatusOk;
    const std::int32_t status =
        internal::FindDetailsRow(store, FromGuid(id), [&](const tDetailsRow& row) {
          tDerivedDetails derived;
          row_status = RowDetails(store, row, derived);
          if (row_status == kStatusOk) {
            Complete(row, trust, now, derived);
            // Assigned only on success, so a failed call leaves the caller's `details` as they
            // were.
            details = std::move(derived.details);
          }
        });
    return status != kStatusOk ? status : row_status;
  });
}

std::int32_t PemOf(internal::tCertificateStore& store, const tav::Guid& id, std::string& pem) {
  return internal::Guarded([&] {
    // Cleared first and filled last, so a failure leaves it empty.
    pem.clear();
    std::vector<std::uint8_t> der;
    std::vector<std::vector<std::uint8_t>> chain;
    std::vector<std::uint8_t> key_at_rest;
    const std::int32_t status = store.CertificateMaterial(FromGuid(id), der, chain, key_at_rest);
    // The key stays in the database: it is never part of what is handed out.
    OPENSSL_cleanse(key_at_rest.data(), key_at_rest.size());
    // Checked after the wipe, so that key bytes read before a failure are cleared too.
    if (status != kStatusOk) {
      return status;
    }
    // The certificate itself goes first, followed by its chain in stored order.
    chain.insert(chain.begin(), std::move(der));
    internal::tBioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
      throw std::bad_alloc();
    }
    for (const internal::tX509Ptr& x509 : DecodeAll(chain)) {
      // Stricter than RowDetails: one unreadable link fails the whole export, so no chain is
      // handed out with a gap.
      if (x509 == nullptr || PEM_write_bio_X509(bio.get(), x509.get()) != 1) {
        ERR_clear_error();
        return kStatusDatabaseError;
      }
    }
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied before `bio` is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(length));
    return kStatusOk;
  });
}

}  // namespace zr::certstore
