// The store's certificate reader on arbitrary file contents: a status of its
// own, and for every certificate it accepts, fields that are clean text
// (they go into XML attributes unchanged) and dates in the one format.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateFile.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace {

using namespace zr::certstore;
using namespace zr::certstore::internal;

bool Clean(const std::string& text) { return IsCleanText(text.data(), text.size()); }

bool CleanName(const tNameFields& name) {
  return Clean(name.common_name) && Clean(name.country) && Clean(name.state_or_province) &&
         Clean(name.locality) && Clean(name.organization) && Clean(name.organizational_unit);
}

// 2026-12-22T15:13:03Z
bool IsDate(const std::string& text) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() < sizeof kShape - 1) {
    return false;
  }
  // Years beyond 9999 make the year longer; the rest keeps its shape.
  const std::size_t extra = text.size() - (sizeof kShape - 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char shape = i < 4 + extra ? 'd' : kShape[i - extra];
    if (shape == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxFileBytes) {
    return 0;
  }
  const std::vector<std::uint8_t> content(data, data + size);
  std::vector<tParsedCertificate> certificates;
  const std::int32_t status = ParseCertificates(content, certificates);
  FUZZ_CHECK(status == kStatusOk || status == kStatusNotACertificate);
  if (status != kStatusOk) {
    return 0;
  }
  FUZZ_CHECK(!certificates.empty());
  for (const tParsedCertificate& certificate : certificates) {
    FUZZ_CHECK(certificate.x509 != nullptr && !certificate.der.empty());
    tCertificateFields fields;
    const std::int32_t extracted = ExtractFields(certificate.x509.get(), fields);
    FUZZ_CHECK(extracted == kStatusOk || extracted == kStatusNotACertificate);
    if (extracted != kStatusOk) {
      continue;
    }
    FUZZ_CHECK(IsDate(fields.not_before) && IsDate(fields.not_after));
    FUZZ_CHECK(Clean(fields.signature_type));
    FUZZ_CHECK(CleanName(fields.issuer) && CleanName(fields.subject));
  }
  return 0;
}
