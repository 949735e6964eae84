// zrcertstor-admin check: expiry monitoring in the form monitoring plug-ins
// and node_exporter's textfile collector read.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/certstore/AdminCommands.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/ExpiryCheck.h"
#include "platform/certstore/internal/LineText.h"
#include "platform/metrics/PrometheusText.h"

namespace zr::certstore::admin {
namespace {

using internal::tCheckedCertificate;
using internal::tCheckState;
using internal::tExpiry;

// Reads the certificates in the store, sorts them by how near their expiry is, and reports the
// worst state as a status line and an exit status. Check parses the options, takes the time once
// and loads the certificates; it then writes the optional metrics file through Exposition before
// it prints anything. Detail lines from Describe follow the status line for certificates that are
// not OK. Trouble with the arguments, the store or the output ends in the unknown state, so a
// check that could not finish does not pass for a good result.
constexpr std::int64_t kSecondsPerDay = 86400;
// Beyond a century a threshold is a typo, and the product with the seconds
// of a day stays far inside 64 bits.
constexpr std::int64_t kMaxDays = 36500;

// There is no default label: kUnknown and a value outside the enumeration both leave the switch
// and reach the last return.
const char* StateWord(tCheckState state) {
  switch (state) {
    case tCheckState::kOk: return "OK";
    case tCheckState::kWarning: return "WARNING";
    case tCheckState::kCritical: return "CRITICAL";
    case tCheckState::kUnknown: break;
  }
  return "UNKNOWN";
}

// Accepts a whole decimal number from 0 to kMaxDays and leaves `days` untouched otherwise, so a
// default survives a failed parse.
bool ParseDays(const char* text, std::int64_t& days) {
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // must be removed first.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // An empty text or "abc" leaves end at text, and "30d" leaves it at the "d". The sign tests are
  // needed for "+7" and "-0", which convert to values the range test would let through.
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > kMaxDays || text[0] == '+' ||
      text[0] == '-') {
    return false;
  }
  days = value;
  return true;
}

// Builds the detail line for one certificate. Name and issuer are escaped because each certificate
// must stay on a single output line. Day counts are whole days with the rest cut off: 100000
// seconds left reads "in 1 days", and an expiry one hour ago reads "0 days ago".
std::string Describe(const tCheckedCertificate& c, tExpiry expiry, std::time_t now) {
  std::string line = GuidText(c.id) + " " + TypeWord(c.type) + " \"" + internal::EscapeForLine(c.name) + "\" (issuer \"" +
                     internal::EscapeForLine(c.issuer) + "\") ";
  if (expiry == tExpiry::kNotYetValid) {
    return line + "not valid before " + internal::FormatUtcTime(c.not_before) + ", in " +
           std::to_string((static_cast<std::int64_t>(c.not_before) - now) / kSecondsPerDay) + " days";
  }
  if (expiry == tExpiry::kExpired) {
    return line + "expired " + internal::FormatUtcTime(c.not_after) + ", " +
           std::to_string((now - static_cast<std::int64_t>(c.not_after)) / kSecondsPerDay) + " days ago";
  }
  return line + "expires " + internal::FormatUtcTime(c.not_after) + ", in " +
         std::to_string((static_cast<std::int64_t>(c.not_after) - now) / kSecondsPerDay) + " days";
}

// When the store was not readable, only the success flag and the timestamp are exported, and
// `certificates` is not looked at, as a failed read may have left it incomplete.
std::string Exposition(const std::vector<tCheckedCertificate>& certificates, bool readable, std::time_t now) {
  metrics::tExposition out;
  out.Family("zrcertstor_check_success", "gauge", "1 when the check could read the store, else 0.");
  out.Sample("zrcertstor_check_success", {}, static_cast<std::int64_t>(readable ? 1 : 0));
  out.Family("zrcertstor_check_timestamp_seconds", "gauge", "When the check ran, as a Unix time.");
  out.Sample("zrcertstor_check_timestamp_seconds", {}, static_cast<std::int64_t>(now));
  if (!readable) {
    return out.Text();
  }
  out.Family("zrcertstor_certificate_not_after_seconds", "gauge",
             "End of validity of each certificate in the store, as a Unix time.");
  // Both known types start at zero, so their samples appear even for an empty store; "unknown"
  // gets an entry only once such a certificate is counted.
  std::map<std::string, std::int64_t> by_type{{"trusted", 0}, {"client", 0}};
  for (const tCheckedCertificate& c : certificates) {
    const std::string id = GuidText(c.id);
    out.Sample("zrcertstor_certificate_not_after_seconds",
               {{"id", id}, {"type", TypeWord(c.type)}, {"name", c.name}, {"issuer", c.issuer}},
               static_cast<std::int64_t>(c.not_after));
    ++by_type[TypeWord(c.type)];
  }
  out.Family("zrcertstor_certificates", "gauge", "Certificates in the store by type.");
  for (const auto& [type, count] : by_type) {
    out.Sample("zrcertstor_certificates", {{"type", type}}, count);
  }
  // An empty store has no earliest expiry, so the family is left out rather than exported with a
  // made-up time.
  if (!certificates.empty()) {
    std::time_t earliest = certificates.front().not_after;
    for (const tCheckedCertificate& c : certificates) {
      earliest = c.not_after < earliest ? c.not_after : earliest;
    }
    out.Family("zrcertstor_earliest_not_after_seconds", "gauge",
               "The earliest end of validity of any certificate in the store, as a Unix time.");
    out.Sample("zrcertstor_earliest_not_after_seconds", {}, static_cast<std::int64_t>(earliest));
  }
  return out.Text();
}

// Returns the unknown state, not the 2 that backup and restore use for wrong arguments, because
// monitoring plug-ins conventionally signal a critical result with 2.
int CheckUsage() {
  std::fprintf(stderr, "usage: zrcertstor-admin check [--warn DAYS] [--critical DAYS] [--prometheus FILE]\n");
  return static_cast<int>(tCheckState::kUnknown);
}

}  // namespace

int Check(int argc, char** argv) {
  std::int64_t warn_days = 30;
  std::int64_t critical_days = 7;
  const char* prometheus = nullptr;
  // Options come in pairs of name and value. An invalid value makes its condition false, so it
  // falls through to the usage text just like an unknown option; a repeated option overrides the
  // earlier one.
  for (int i = 0; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return CheckUsage();
    }
    if (option == "--warn" && ParseDays(argv[i + 1], warn_days)) {
      continue;
    }
    if (option == "--critical" && ParseDays(argv[i + 1], critical_days)) {
      continue;
    }
    if (option == "--prometheus" && argv[i + 1][0] != '\0') {
      prometheus = argv[i + 1];
      continue;
    }
    return CheckUsage();
  }
  // One reading serves the whole run, so the classification, the day counts and the exported
  // timestamp agree.
  const std::time_t now = std::time(nullptr);
  std::vector<tCheckedCertificate> certificates;
  std::string reason;
  // The store lives only within this statement and is released before any result is written. When
  // it cannot be opened, `reason` already says why.
  if (std::unique_ptr<internal::tCertificateStore> store = OpenExistingStore(reason); store != nullptr) {
    const std::int32_t status = internal::ReadCheckedCertificates(*store, certificates);
    if (status != kStatusOk) {
      reason = std::string("cannot read the store at ") + internal::DatabasePath() + ": " + StatusText(status);
    }
  }
  // From here on an empty `reason` is the sole sign of success, so every failure above has to set
  // it.
  const bool readable = reason.empty();
  int result = static_cast<int>(tCheckState::kUnknown);
  // Written before the unreadable case returns, so that the collector then sees a success value of
  // 0 instead of an old file. If the file cannot be written, the result is unknown even when the
  // certificates were read.
  if (prometheus != nullptr &&
      !WriteFileAtomically(prometheus, Exposition(certificates, readable, now), 0644)) {
    std::fprintf(stdout, "ZRCERTSTOR UNKNOWN - cannot write %s: %s\n", prometheus, std::strerror(errno));
    return result;
  }
  if (!readable) {
    std::fprintf(stdout, "ZRCERTSTOR UNKNOWN - %s\n", reason.c_str());
    return result;
  }
  // Indexed by the numeric value of tExpiry, which must therefore stay between 0 and 4.
  std::size_t counts[5] = {};
  tCheckState worst = tCheckState::kOk;
  std::vector<std::string> lines;
  for (const tCheckedCertificate& c : certificates) {
    const tExpiry expiry = internal::Classify(c, now, warn_days, critical_days);
    ++counts[static_cast<int>(expiry)];
    const tCheckState state = internal::StateOf(expiry);
    if (state != tCheckState::kOk) {
      lines.push_back(std::string(StateWord(state)) + " " + Describe(c, expiry, now));
    }
    // Compares the numbers behind the states, so they must rise with severity; the same number
    // becomes the exit status. With no certificates the result stays OK.
    worst = static_cast<int>(state) > static_cast<int>(worst) ? state : worst;
  }
  const std::size_t expired = counts[static_cast<int>(tExpiry::kExpired)];
  const std::size_t soon = counts[static_cast<int>(tExpiry::kExpiringSoon)];
  const std::size_t expiring = counts[static_cast<int>(tExpiry::kExpiring)];
  const std::size_t early = counts[static_cast<int>(tExpiry::kNotYetValid)];
  // The part after the bar is performance data for the monitoring system. Each certificate falls
  // into one class, so "critical" counts those expiring soon without the expired ones, and
  // "warning" leaves out those already in "critical".
  std::printf("ZRCERTSTOR %s - %zu certificates: %zu expired, %zu not yet valid, %zu expire within %lld days, "
              "%zu more within %lld days | certificates=%zu expired=%zu not_yet_valid=%zu critical=%zu warning=%zu\n",
              StateWord(worst), certificates.size(), expired, early, soon,
              static_cast<long long>(critical_days), expiring, static_cast<long long>(warn_days),
              certificates.size(), expired, early, soon, expiring);
  for (const std::string& line : lines) {
    std::printf("%s\n", line.c_str());
  }
  result = static_cast<int>(worst);
  // Buffered output may fail only at this point, for example on a full disk; the result then
  // becomes unknown, since the report may not have arrived.
  return std::fflush(stdout) == 0 ? result : static_cast<int>(tCheckState::kUnknown);
}

}  // namespace zr::certstore::admin
