/*
 * Turns file content into parsed certificates, and one parsed certificate into the fields kept for
 * listing. ParseCertificates lets ScanPem choose the PEM or DER path; both go through DecodeOne,
 * which moves the caller's position past the bytes it used, so the caller can tell whether
 * anything is left over. It is all or nothing: one bad certificate empties the result.
 * ExtractFields then reads a certificate already parsed, and passes its names and algorithm text
 * through SanitizeText.
 */
#include "platform/certstore/internal/CertificateFile.h"

#include <cstdio>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/TextSanitizer.h"
#include "platform/certstore/internal/ThreadLibraryContext.h"

namespace zr::certstore::internal {
namespace {

// The DER of one certificate taken whole: a certificate followed by extra
// bytes inside its own block is not accepted as that certificate.
bool DecodeOne(const std::uint8_t*& p, long available, tParsedCertificate& out) {
  // OpenSSL advances the pointer it is given, so a copy is used: p must still mark the start when
  // the DER is copied out below.
  const unsigned char* cursor = p;
  X509* x509 = nullptr;
  if (OSSL_LIB_CTX* context = ThreadLibraryContext(); context != nullptr) {
    // The mark lets a failed first attempt drop its own errors without touching those queued
    // before it.
    ERR_set_mark();
    x509 = reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &cursor, available,
                                                    ASN1_ITEM_rptr(X509), context, nullptr));
    if (x509 == nullptr) {
      // Read again as the process's own context reads it, which may have
      // providers from the configuration that the thread's does not: what is
      // accepted, and the errors left queued, stay as they were.
      ERR_pop_to_mark();
      cursor = p;
    } else {
      // Removes the mark but no errors; each path must undo the mark set above exactly once.
      ERR_clear_last_mark();
    }
  }
  if (x509 == nullptr) {
    x509 = d2i_X509(nullptr, &cursor, available);
  }
  if (x509 == nullptr) {
    return false;
  }
  // From here `out` owns the certificate, so the failure return below does not leak it.
  out.x509.reset(x509);
  // Exactly the bytes the decoder consumed, which may be fewer than `available`.
  out.der.assign(p, cursor);
  unsigned int length = 0;
  if (X509_digest(x509, EVP_sha256(), out.fingerprint.data(), &length) != 1 ||
      length != out.fingerprint.size()) {
    return false;
  }
  p = cursor;
  return true;
}

bool IsCertificateLabel(const std::string& label) {
  // An exact, case-sensitive match.
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

// An empty result means the time is absent or unreadable; ExtractFields relies on that to reject
// the certificate.
std::string TimeText(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return std::string();
  }
  char text[80];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string FirstEntry(const X509_NAME* name, int nid) {
  // Starting at -1 searches from the first entry; a name with several entries of this kind shows
  // just the first.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) {
    return std::string();
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (value == nullptr) {
    return std::string();
  }
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  std::string text;
  // A length of 0 is still a success with a buffer to free; a negative one leaves nothing to free.
  if (length >= 0) {
    text = SanitizeText(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  } else {
    // A string that its own type cannot decode (an odd-length BMPString):
    // keep what can be shown of its bytes rather than dropping the field.
    text = SanitizeText(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  return text;
}

void ExtractName(const X509_NAME* name, tNameFields& fields) {
  if (name == nullptr) {
    return;
  }
  fields.common_name = FirstEntry(name, NID_commonName);
  fields.country = FirstEntry(name, NID_countryName);
  fields.state_or_province = FirstEntry(name, NID_stateOrProvinceName);
  fields.locality = FirstEntry(name, NID_localityName);
  fields.organization = FirstEntry(name, NID_organizationName);
  fields.organizational_unit = FirstEntry(name, NID_organizationalUnitName);
}

}  // namespace

std::int32_t ParseCertificates(const std::vector<std::uint8_t>& content,
                               std::vector<tParsedCertificate>& certificates) {
  certificates.clear();
  std::vector<tPemBlock> blocks;
  switch (ScanPem(content, blocks)) {
    case tPemScan::kMalformed:
      return kStatusNotACertificate;
    case tPemScan::kBlocks:
      for (const tPemBlock& block : blocks) {
        if (!IsCertificateLabel(block.label)) {
          // Blocks with other labels, such as a key stored beside its certificate, are passed
          // over; if nothing else is found, the empty list fails at the end.
          continue;
        }
        const std::uint8_t* p = block.der.data();
        tParsedCertificate parsed;
        if (!DecodeOne(p, static_cast<long>(block.der.size()), parsed) ||
            p != block.der.data() + block.der.size()) {
          certificates.clear();
          return kStatusNotACertificate;
        }
        certificates.push_back(std::move(parsed));
      }
      break;
    case tPemScan::kNotPem: {
      const std::uint8_t* p = content.data();
      const std::uint8_t* end = p + content.size();
      // DER certificates may follow one another directly. Each success moves p forward, and
      // trailing bytes that do not decode reject the whole content.
      while (p != end) {
        tParsedCertificate parsed;
        if (!DecodeOne(p, static_cast<long>(end - p), parsed)) {
          certificates.clear();
          return kStatusNotACertificate;
        }
        certificates.push_back(std::move(parsed));
      }
      break;
    }
  }
  return certificates.empty() ? kStatusNotACertificate : kStatusOk;
}

std::int32_t ExtractFields(X509* x509, tCertificateFields& fields) {
  fields = tCertificateFields();
  // The encoded version counts from zero: a v3 certificate holds 2 and is shown as 3.
  fields.version = static_cast<std::int32_t>(X509_get_version(x509) + 1);
  fields.not_before = TimeText(X509_get0_notBefore(x509));
  fields.not_after = TimeText(X509_get0_notAfter(x509));
  if (fields.not_before.empty() || fields.not_after.empty()) {
    return kStatusNotACertificate;
  }

  const int nid = X509_get_signature_nid(x509);
  // NID_undef is tested first because OBJ_nid2ln has a name for it too, "undefined", which would
  // hide the identifier.
  const char* long_name = nid == NID_undef ? nullptr : OBJ_nid2ln(nid);
  if (long_name != nullptr) {
    fields.signature_type = long_name;
  } else {
    // An algorithm OpenSSL has no name for: its dotted object identifier.
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, x509);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    char text[128];
    // The final 1 asks for the dotted form. The return value is the full length needed, so one of
    // 128 or more means the text was cut short.
    const int length = object == nullptr ? -1 : OBJ_obj2txt(text, sizeof text, object, 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
      return kStatusNotACertificate;
    }
    fields.signature_type.assign(text, static_cast<std::size_t>(length));
  }
  fields.signature_type = SanitizeText(fields.signature_type);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
  if (serial == nullptr) {
    return kStatusNotACertificate;
  }
  // OpenSSL keeps the magnitude without the DER sign byte; a negative serial
  // (seen in the wild) shows by its magnitude as well.
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  const int length = ASN1_STRING_length(serial);
  fields.serial.assign(data, data + length);
  // Drops leading zeros but keeps the last byte: 00 00 1A becomes 1A, while a lone 00 stays.
  while (fields.serial.size() > 1 && fields.serial.front() == 0) {
    fields.serial.erase(fields.serial.begin());
  }
  // A serial without content bytes is stored as zero, so the field has at least one byte.
  if (fields.serial.empty()) {
    fields.serial.push_back(0);
  }

  ExtractName(X509_get_issuer_name(x509), fields.issuer);
  ExtractName(X509_get_subject_name(x509), fields.subject);
  return kStatusOk;
}

}  // namespace zr::certstore::internal
