#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore::internal {

// The verdicts of a monitoring check, numbered as monitoring plug-ins exit.
enum class tCheckState : int { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// One certificate as the check sees it.
struct tCheckedCertificate {
  tIdentifier id;
  std::int32_t type;
  std::string name;    // subject common name, else the first alternative name
  std::string issuer;  // issuer common name
  std::time_t not_before;
  std::time_t not_after;
};

enum class tExpiry { kValid, kExpiring, kExpiringSoon, kExpired, kNotYetValid };

// A certificate is valid through the second of its not-after time. With
// `warn_days` or fewer days left it is expiring (WARNING), with
// `critical_days` or fewer expiring soon (CRITICAL); past it, expired
// (CRITICAL); before its not-before time, not yet valid (WARNING: it has not
// been in use, so nothing that worked stops working).
tExpiry Classify(const tCheckedCertificate& certificate, std::time_t now, std::int64_t warn_days,
                 std::int64_t critical_days);
tCheckState StateOf(tExpiry expiry);

// Every certificate of the store with its times and names. kStatusOk, or a
// status when the store cannot be read or holds a time it cannot parse.
std::int32_t ReadCheckedCertificates(tCertificateStore& store, std::vector<tCheckedCertificate>& out);

// "2026-12-22T15:13:03Z" to a Unix time; false for anything else.
bool ParseUtcTime(const std::string& text, std::time_t& time);
std::string FormatUtcTime(std::time_t time);

}  // namespace zr::certstore::internal
