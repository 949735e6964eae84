/*
 * Turns the store's listing into certificates with Unix times and display names, and grades each
 * by the time it has left. ReadCheckedCertificates fills the list, using ParseUtcTime for the
 * dates and the stored DER for a name where the subject gives none. Classify then compares one
 * entry with a given clock value and two limits in days, and StateOf maps the result to a
 * monitoring state. Classify and StateOf touch neither store nor clock, so one `now` can serve a
 * whole run.
 */
#include "platform/certstore/internal/ExpiryCheck.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace zr::certstore::internal {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::string ViewText(const tTextView& view) { return SanitizeText(view.data, view.length); }

// The first DNS name, e-mail address, URI or IP address; the listing keeps
// no alternative names, so they are read from the stored certificate.
std::string FirstAlternativeName(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (x509 == nullptr) {
    return std::string();
  }
  std::string name;
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
  // Stops at the first entry that yields text; other kinds and empty values leave `name` empty and
  // the search goes on. `names` is null when the extension is absent or unreadable.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && name.empty(); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    int kind = 0;
    // The cast holds only for the kinds tested below; others, such as a directory name, point at a
    // different type, so `value` must not be used before `kind` is checked.
    const ASN1_STRING* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(entry, &kind));
    if (kind == GEN_DNS || kind == GEN_EMAIL || kind == GEN_URI) {
      name = SanitizeText(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value)));
    } else if (kind == GEN_IPADD) {
      const int length = ASN1_STRING_length(value);
      char text[INET6_ADDRSTRLEN] = "";
      // An address is raw bytes, 4 for IPv4 and 16 for IPv6. Any other length is skipped.
      if ((length == 4 || length == 16) &&
          ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(value), text, sizeof text) !=
              nullptr) {
        name = text;
      }
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(x509);
  return name;
}

}  // namespace

tExpiry Classify(const tCheckedCertificate& certificate, std::time_t now, std::int64_t warn_days,
                 std::int64_t critical_days) {
  // Tested first, so a certificate that has not started yet is never graded by its remaining days.
  if (now < certificate.not_before) {
    return tExpiry::kNotYetValid;
  }
  const std::int64_t left = static_cast<std::int64_t>(certificate.not_after) - now;
  if (left < 0) {
    return tExpiry::kExpired;
  }
  // The narrower limit must come first, or the warning test would catch these too. With limits of
  // 30 and 7 days, 604800 seconds left is expiring soon, 604801 is expiring, and 2592001 is valid.
  if (left <= critical_days * kSecondsPerDay) {
    return tExpiry::kExpiringSoon;
  }
  if (left <= warn_days * kSecondsPerDay) {
    return tExpiry::kExpiring;
  }
  return tExpiry::kValid;
}

tCheckState StateOf(tExpiry expiry) {
  switch (expiry) {
    case tExpiry::kValid: return tCheckState::kOk;
    case tExpiry::kExpiring:
    case tExpiry::kNotYetValid: return tCheckState::kWarning;
    case tExpiry::kExpiringSoon:
    case tExpiry::kExpired: return tCheckState::kCritical;
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new enumerator is not handled.
  return tCheckState::kUnknown;
}

bool ParseUtcTime(const std::string& text, std::time_t& time) {
  // A 'd' stands for one digit and any other character for itself. Once the text matches, `number`
  // can read fixed positions without further checks.
  static const char kForm[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kForm - 1) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) {
      return false;
    }
  }
  const auto number = [&text](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute. `time` is
  // left untouched when the text is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  struct tm parts {};
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  time = ::timegm(&parts);
  return true;
}

std::string FormatUtcTime(std::time_t time) {
  struct tm parts {};
  char buffer[32];
  if (::gmtime_r(&time, &parts) == nullptr ||
      std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    // Empty when the time cannot be broken down or does not fit the buffer.
    return std::string();
  }
  return buffer;
}

std::int32_t ReadCheckedCertificates(tCertificateStore& store, std::vector<tCheckedCertificate>& out) {
  out.clear();
  bool parsed = true;
  std::int32_t status = store.ForEachCertificate([&](const tListedRow& row) {
    tCheckedCertificate certificate{};
    certificate.id = row.id;
    certificate.type = row.type;
    certificate.name = ViewText(row.subject[0]);
    certificate.issuer = ViewText(row.issuer[0]);
    // The visitor cannot stop the listing, so the first bad time is remembered here and the
    // remaining ones are not parsed.
    parsed = parsed && ParseUtcTime(ViewText(row.not_before), certificate.not_before) &&
             ParseUtcTime(ViewText(row.not_after), certificate.not_after);
    out.push_back(std::move(certificate));
  });
  if (status == kStatusOk && !parsed) {
    status = kStatusDatabaseError;
  }
  // Names are completed after the listing has ended, so no second query runs inside the visitor.
  // Only certificates without a subject name cost this extra read.
  for (std::size_t i = 0; status == kStatusOk && i < out.size(); ++i) {
    if (!out[i].name.empty()) {
      continue;
    }
    std::vector<std::uint8_t> der, key;
    std::vector<std::vector<std::uint8_t>> chain;
    status = store.CertificateMaterial(out[i].id, der, chain, key);
    if (status == kStatusNotFound) {
      status = kStatusOk;  // removed since the listing: keep the empty name
    } else if (status == kStatusOk) {
      out[i].name = FirstAlternativeName(der);
    }
  }
  // A failure hands back no partial list, which could be taken for a complete one.
  if (status != kStatusOk) {
    out.clear();
  }
  return status;
}

}  // namespace zr::certstore::internal
