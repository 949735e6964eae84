/*
 * Decodes the stored certificates once, indexes them, then looks for each one's issuer by
 * signature and has OpenSSL verify its chain, noting how long the outcomes hold. A small
 * process-wide cache stands in front and hands out an earlier snapshot while file, generation and
 * time still fit. Evaluation runs outside the cache's mutex, so two threads may evaluate the same
 * state at once and the later result replaces the earlier. Snapshots are shared as pointers to
 * const, so one dropped from the cache lives on with its holders.
 */
#include "platform/certstore/internal/TrustEvaluation.h"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/OpenSslHandles.h"

namespace zr::certstore::internal {
namespace {

using tStorePtr = std::unique_ptr<X509_STORE, tOpenSslFree<X509_STORE, X509_STORE_free>>;
using tContextPtr = std::unique_ptr<X509_STORE_CTX, tOpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the stack alone, not the certificates in it; those stay owned by the `chain` of their
// tLoaded.
struct tStackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};
using tStackPtr = std::unique_ptr<STACK_OF(X509), tStackFree>;

// Null when the bytes do not parse. The error queue is cleared so that a failure here is not taken
// for one of a later OpenSSL call.
tX509Ptr Decode(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  tX509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x509;
}

// Seconds since the epoch, read as UTC; 0 for a missing or unreadable time, which NoteBoundaries
// then passes over as long gone.
std::int64_t Seconds(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return 0;
  }
  return static_cast<std::int64_t>(timegm(&parts));
}

// Moves `valid_until` before the next validity boundary of `x509` after now.
void NoteBoundaries(X509* x509, std::int64_t now, std::int64_t& valid_until) {
  const std::int64_t starts = Seconds(X509_get0_notBefore(x509));
  const std::int64_t ends = Seconds(X509_get0_notAfter(x509)) + 1;  // valid through its last second
  for (const std::int64_t boundary : {starts, ends}) {
    // Only a boundary still ahead counts: at now 1000, a start of 1000 has already taken effect,
    // while a start of 1500 lowers `valid_until` to 1500.
    if (boundary > now && boundary < valid_until) {
      valid_until = boundary;
    }
  }
}

// `stored` points into the vector EvaluateTrust read, which must stay unchanged while these
// entries are in use.
struct tLoaded {
  const tStoredDer* stored;
  tX509Ptr x509;
  std::vector<tX509Ptr> chain;
};

}  // namespace

std::int32_t EvaluateTrust(tCertificateStore& store, std::int64_t now, tTrustSnapshot& snapshot) {
  snapshot.outcomes.clear();
  snapshot.evaluated_at = now;
  // Each boundary found can only lower this; with none ahead, the snapshot holds until the
  // generation changes.
  snapshot.valid_until = INT64_MAX;
  std::vector<tStoredDer> stored;
  std::int32_t status = ReadGeneration(store, snapshot.generation);
  if (status == kStatusOk) {
    status = ReadAllDer(store, stored);
  }
  if (status != kStatusOk) {
    return status;
  }
  std::vector<tLoaded> loaded;
  loaded.reserve(stored.size());
  tStorePtr anchors(X509_STORE_new());
  // Failed allocations are thrown, while failures of the store come back as a status.
  if (anchors == nullptr) {
    throw std::bad_alloc();
  }
  // Certificates by the hash of their subject and by their key identifier,
  // so that finding the candidates for an issuer is not a pass over all.
  std::unordered_multimap<unsigned long, std::size_t> by_subject;
  // Multimaps, because several certificates may share a subject or a key, as after a renewal. The
  // values are positions in `loaded`.
  std::unordered_multimap<std::string, std::size_t> by_key_id;
  for (const tStoredDer& certificate : stored) {
    tLoaded entry{&certificate, Decode(certificate.der), {}};
    for (const std::vector<std::uint8_t>& der : certificate.chain) {
      // An unreadable link is left out; the certificate itself is still evaluated with the links
      // that remain.
      if (tX509Ptr link = Decode(der)) {
        NoteBoundaries(link.get(), now, snapshot.valid_until);
        entry.chain.push_back(std::move(link));
      }
    }
    if (entry.x509 != nullptr) {
      X509* x509 = entry.x509.get();
      NoteBoundaries(x509, now, snapshot.valid_until);
      // The anchor store takes its own reference. Certificates of other types are no anchors, yet
      // can still be found as issuers through the indexes below.
      if (certificate.type == 1) {
        X509_STORE_add_cert(anchors.get(), x509);
      }
      // `loaded.size()` is the position this entry is about to get, so indexing has to come before
      // the push_back.
      by_subject.emplace(X509_subject_name_hash(x509), loaded.size());
      if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509)) {
        by_key_id.emplace(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                      static_cast<std::size_t>(ASN1_STRING_length(id))),
                          loaded.size());
      }
    }
    // Kept even when undecodable, so that the loop below can record an outcome for it.
    loaded.push_back(std::move(entry));
  }
  ERR_clear_error();

  tContextPtr context(X509_STORE_CTX_new());
  if (context == nullptr) {
    throw std::bad_alloc();
  }
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    tLoaded& entry = loaded[i];
    tTrustOutcome& outcome = snapshot.outcomes[entry.stored->seq];
    X509* x509 = entry.x509.get();
    if (x509 == nullptr) {
      outcome.error = "the stored certificate cannot be read";
      continue;
    }
    std::vector<std::size_t> candidates;
    // The hash only narrows the search; the signature check below decides. A certificate matching
    // by name and by key identifier is listed twice, which costs at most a repeated check.
    const auto names = by_subject.equal_range(X509_issuer_name_hash(x509));
    for (auto it = names.first; it != names.second; ++it) {
      candidates.push_back(it->second);
    }
    if (const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(x509)) {
      const auto keys = by_key_id.equal_range(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                                                          static_cast<std::size_t>(ASN1_STRING_length(id))));
      for (auto it = keys.first; it != keys.second; ++it) {
        candidates.push_back(it->second);
      }
    }
    for (const std::size_t candidate : candidates) {
      // A self-signed certificate does not count as its own stored issuer.
      if (candidate == i) {
        continue;
      }
      EVP_PKEY* key = X509_get0_pubkey(loaded[candidate].x509.get());
      // The first candidate whose key verifies the signature wins; errors left by the others are
      // cleared after the loop.
      if (key != nullptr && X509_verify(x509, key) == 1) {
        outcome.issuer_in_store = true;
        outcome.issuer_id = loaded[candidate].stored->id;
        break;
      }
    }
    ERR_clear_error();

    tStackPtr untrusted(sk_X509_new_null());
    if (untrusted == nullptr) {
      throw std::bad_alloc();
    }
    // The stack borrows these pointers; `entry.chain` keeps them alive through the verification.
    for (const tX509Ptr& link : entry.chain) {
      if (sk_X509_push(untrusted.get(), link.get()) <= 0) {
        throw std::bad_alloc();
      }
    }
    if (X509_STORE_CTX_init(context.get(), anchors.get(), x509, untrusted.get()) != 1) {
      throw std::bad_alloc();
    }
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // Init starts with fresh parameters, so time and flags are set again on every turn. The given
    // `now` replaces the system clock, in keeping with `valid_until`.
    X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(now));
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
    outcome.verified = X509_verify_cert(context.get()) == 1;
    if (!outcome.verified) {
      // Has to be read before the cleanup below. Depth 0 is the certificate itself, 1 the next one
      // up the chain.
      const int error = X509_STORE_CTX_get_error(context.get());
      outcome.error = X509_verify_cert_error_string(error);
      outcome.error_depth = X509_STORE_CTX_get_error_depth(context.get());
    }
    // Lets go of this turn's certificate and stack before the stack is freed, and readies the
    // context for the next init.
    X509_STORE_CTX_cleanup(context.get());
    ERR_clear_error();
  }
  return kStatusOk;
}

std::int32_t CurrentTrust(tCertificateStore& store, std::int64_t now,
                          std::shared_ptr<const tTrustSnapshot>& snapshot) {
  static std::mutex mutex;
  // One per database file, the most recent few.
  static std::vector<std::shared_ptr<const tTrustSnapshot>> kept;
  constexpr std::size_t kKept = 4;

  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Without an identity the cache is neither searched nor filled, and each call evaluates anew.
  const bool known = store.Identity(device, inode);
  tStoreGeneration generation;
  const std::int32_t status = ReadGeneration(store, generation);
  if (status != kStatusOk) {
    return status;
  }
  if (known) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& candidate : kept) {
      // A snapshot made at 1000 and valid until 5000 serves 1000 through 4999. A clock set back to
      // 999 forces a new evaluation, since boundaries already past at 1000 were not noted.
      if (candidate->device == device && candidate->inode == inode && candidate->path == store.Path() &&
          candidate->generation == generation && now >= candidate->evaluated_at && now < candidate->valid_until) {
        snapshot = candidate;
        return kStatusOk;
      }
    }
  }
  auto fresh = std::make_shared<tTrustSnapshot>();
  const std::int32_t evaluated = EvaluateTrust(store, now, *fresh);
  if (evaluated != kStatusOk) {
    return evaluated;
  }
  fresh->device = device;
  fresh->inode = inode;
  fresh->path = store.Path();
  snapshot = fresh;
  if (known) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      // Whatever its generation, the file's earlier snapshot makes way, so that a file holds one
      // place at most.
      if ((*it)->device == device && (*it)->inode == inode && (*it)->path == store.Path()) {
        kept.erase(it);
        break;
      }
    }
    // Drops the one inserted longest ago; a cache hit does not move a snapshot back in line.
    if (kept.size() == kKept) {
      kept.erase(kept.begin());
    }
    kept.push_back(fresh);
  }
  return kStatusOk;
}

}  // namespace zr::certstore::internal
