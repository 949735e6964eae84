// zrcertstor-admin history: the store's record of changes, oldest first.

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/certstore/AdminCommands.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/ExpiryCheck.h"
#include "platform/certstore/internal/LineText.h"
#include "platform/certstore/internal/History.h"

namespace zr::certstore::admin {
namespace {

// A day means its midnight in UTC, the zone the history is recorded in.
bool ParseSince(const std::string& text, std::string& since) {
  std::string full = text;
  // Ten characters are taken as a bare date: "2026-12-24" becomes "2026-12-24T00:00:00Z". Other
  // lengths go to the parser unchanged.
  if (full.size() == 10) {
    full += "T00:00:00Z";
  }
  std::time_t time = 0;
  if (!internal::ParseUtcTime(full, time)) {
    return false;
  }
  // Formatting the parsed time again gives one spelling that compares correctly as text with the
  // recorded times; "2026-02-30" becomes "2026-03-02T00:00:00Z".
  since = internal::FormatUtcTime(time);  // a day past the month's end moves on, as timegm does
  // An empty text would select the whole history, so it is refused here.
  return !since.empty();
}

}  // namespace

int History(int argc, char** argv) {
  std::string since;
  // Without arguments since stays empty and every change is listed. The argument count is tested
  // first, so argv is read only when both entries exist.
  if (argc != 0 && !(argc == 2 && std::string(argv[0]) == "--since" && ParseSince(argv[1], since))) {
    std::fprintf(stderr,
                 "usage: zrcertstor-admin history [--since DATE]\n"
                 "DATE is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, in UTC.\n");
    return 2;
  }
  std::string reason;
  std::unique_ptr<internal::tCertificateStore> store = OpenExistingStore(reason);
  if (store == nullptr) {
    std::fprintf(stderr, "zrcertstor-admin: %s\n", reason.c_str());
    return 1;
  }
  // Lines are written as the rows arrive, so those before a failure remain printed although the
  // exit status is 1.
  const std::int32_t status = internal::ForEachHistoryRow(*store, since, [](const internal::tHistoryRow& row) {
    std::string line = row.time + "  " + row.action;
    // Pads to the width of "restore": "add" gets four blanks. The size is compared first because
    // the unsigned subtraction would wrap for a longer word.
    line.append(row.action.size() < 7 ? 7 - row.action.size() : 0, ' ');
    if (row.has_certificate) {
      std::string type = TypeWord(row.type);
      type.append(type.size() < 7 ? 7 - type.size() : 0, ' ');
      line += "  " + GuidText(row.id) + "  " + type + "  \"" + internal::EscapeForLine(row.subject_cn) +
              "\" (issuer \"" + internal::EscapeForLine(row.issuer_cn) + "\")  SHA-256 " + row.fingerprint_hex;
    }
    line += "  by " + internal::EscapeForLine(row.who) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  if (status != kStatusOk) {
    return Fail(status);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zr::certstore::admin
