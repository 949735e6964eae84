#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/certstore/internal/FileContent.h"
#include "platform/certstore/internal/OpenSslHandles.h"

namespace zr::certstore::internal {

struct tNameFields {
  std::string common_name;
  std::string country;
  std::string state_or_province;
  std::string locality;
  std::string organization;
  std::string organizational_unit;
};

// What the listing shows of a certificate, extracted once when it is added.
// Every text is sanitised (TextSanitizer.h).
struct tCertificateFields {
  std::int32_t version = 0;
  std::string not_before;  // ISO 8601 UTC, 2026-12-22T15:13:03Z
  std::string not_after;
  std::string signature_type;        // the algorithm's long name
  std::vector<std::uint8_t> serial;  // big-endian magnitude, no sign padding
  tNameFields issuer;
  tNameFields subject;
};

// Parsed in the thread's own library context (ThreadLibraryContext): it must
// not outlive the thread that parsed it.
struct tParsedCertificate {
  tX509Ptr x509;
  std::vector<std::uint8_t> der;
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of der
};

// Every certificate of a file in PEM (tolerantly read) or DER, detected from
// the content. Returns kStatusOk with at least one certificate, or
// kStatusNotACertificate when the content is empty, holds no certificate,
// a malformed block, or bytes after the last DER certificate.
std::int32_t ParseCertificates(const std::vector<std::uint8_t>& content,
                               std::vector<tParsedCertificate>& certificates);

// kStatusOk, or kStatusNotACertificate for a field that cannot be read.
std::int32_t ExtractFields(X509* x509, tCertificateFields& fields);

}  // namespace zr::certstore::internal
