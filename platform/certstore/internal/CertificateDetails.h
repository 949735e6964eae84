#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/certstore/CertificateDetailsRepo.h"

namespace zr::certstore::internal {

// What can be known of a certificate from its own bytes and those of the
// chain stored with it, worked out once when it is added and kept, so that
// an answer about many certificates only reads them back.
struct tDerivedDetails {
  tCertificateDetails details;  // id, type, key, issuer and verification unset
  std::int64_t not_before = 0;  // seconds since the epoch, for the findings of the moment
  std::int64_t not_after = 0;
};

// Bumped whenever the derivation or the encoding changes: a kept record of
// another format is derived again from the certificate when read.
inline constexpr std::int32_t kDetailsFormat = 1;

// kStatusOk, or kStatusNotACertificate when a part OpenSSL must read for it
// cannot be read. `type` is the store's type of the certificate.
std::int32_t DeriveDetails(X509* x509, std::int32_t type, const std::vector<X509*>& chain,
                           tDerivedDetails& derived);

void EncodeDetails(const tDerivedDetails& derived, std::string& record);
// False when the record is not one EncodeDetails wrote; `derived` is then
// unspecified.
bool DecodeDetails(const void* record, std::size_t length, tDerivedDetails& derived);

// Adds the findings that depend on the time `now` to those kept.
void AddFindingsOfTheMoment(const tDerivedDetails& derived, std::int64_t now,
                            std::vector<std::string>& findings);

// "AB:CD:…", as OpenSSL prints fingerprints and key identifiers.
std::string HexPairs(const unsigned char* bytes, std::size_t count);

}  // namespace zr::certstore::internal
