// The options of wshost, in one table. A new option is one row here: the
// command line, the configuration file, --help and the man page follow.

#include "platform/host/HostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace zr::host {
namespace {

using tKind = tHostOption::tKind;

// Accepts plain decimal digits only and requires the whole text to be used: "8080x" fails on the
// rest, "010" is ten. `value` may have been overwritten even when the result is false, so callers
// must look at the result first.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
  // strtoull itself would skip leading blanks and take a sign, turning "-1" into the largest
  // number; demanding a digit first rules out "-1", "+8" and " 8".
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value <= max;
}

// Both bounds are inclusive and are template arguments, so they can be checked against the
// setting's type at compile time. Malformed and out-of-range texts get the same message: for <1,
// 1024>, "0", "2000" and "x" all give "needs 1 to 1024". The target changes only on success.
template <unsigned long long kMin, unsigned long long kMax, typename T>
bool SetNumber(const std::string& text, T& target, std::string& error) {
  // T(-1) is the largest value of an unsigned type, so the cast below can't lose bits: a 16-bit
  // setting compiles with a bound of 65535 but not with 65536.
  static_assert(std::is_unsigned_v<T> && kMax <= static_cast<unsigned long long>(T(-1)),
                "the bound must fit the setting");
  unsigned long long number = 0;
  if (!ParseUnsigned(text, kMax, number) || number < kMin) {
    error = "needs " + std::to_string(kMin) + " to " + std::to_string(kMax);
    return false;
  }
  target = static_cast<T>(number);
  return true;
}

// Refuses only the empty text; whether a path exists or an address is valid is not looked at here.
bool SetText(const std::string& text, std::string& target, std::string& error) {
  if (text.empty()) {
    error = "needs a value";
    return false;
  }
  target = text;
  return true;
}

// `meaning_of_yes` is the value that "yes" stores, which lets a "no-..." option drive a positive
// setting. For no-auth it is false: "yes" stores false in `authentication`, "no" stores true. The
// comparison is exact, so "Yes" or "1" is refused.
bool SetFlag(const std::string& text, bool& target, bool meaning_of_yes, std::string& error) {
  if (text != "yes" && text != "no") {
    error = "needs yes or no";
    return false;
  }
  target = (text == "yes") == meaning_of_yes;
  return true;
}

// 4294967294: with the counted zero byte a length comes to 4294967295, the largest 32-bit value.
constexpr unsigned long long kMaxLength = kMaxRequestLength;

}  // namespace

// The table is built on the first call, which the language makes safe between threads, and is
// const afterwards. Callers get a reference to the one table, so pointers to its rows stay good
// while the program runs.
const std::vector<tHostOption>& HostOptions() {
  using S = tHostSettings;
  using E = std::string;
  // The setters are lambdas without captures, since `apply` is a plain function pointer. The
  // kCommandLine rows have none, so a caller must handle that kind before calling `apply`.
  static const std::vector<tHostOption> options = {
      {"config", tKind::kCommandLine, "FILE",
       "read options from FILE, one NAME = VALUE line each (see CONFIGURATION FILE in "
       "wshost(8)); options on the command line win over the file",
       nullptr},
      {"mount", tKind::kList, "PREFIX=LIBRARY:ENTRYPREFIX",
       "serve PREFIX/<name> with the plug-in in LIBRARY, whose entry points are "
       "ENTRYPREFIX{Init,Run,Pause,Resume,Finalize}; at least one is needed",
       [](S& s, const E& v, E& e) {
         // Parsed into a local first and appended last, so a value refused by ParseMount or as a
         // duplicate leaves the list as it was.
         tMount mount;
         if (!ParseMount(v, mount, e)) {
           return false;
         }
         // The first would answer every request of the second.
         for (const tMount& other : s.mounts) {
           // Only the prefixes are compared, and exactly; one library under two different prefixes
           // passes this check.
           if (other.path_prefix == mount.path_prefix) {
             e = mount.path_prefix + " is mounted already";
             return false;
           }
         }
         s.mounts.push_back(std::move(mount));
         return true;
       }},
      {"listen", tKind::kValue, "ADDRESS",
       "numeric IPv4 or IPv6 address, or localhost for 127.0.0.1 (default 127.0.0.1)",
       [](S& s, const E& v, E& e) { return SetText(v, s.server.address, e); }},
      {"host-name", tKind::kList, "NAME",
       "a name clients reach this host under; the Host header may give it besides loopback "
       "addresses, localhost and the listen address (others: 421)",
       [](S& s, const E& v, E& e) {
         // Goes through SetText for its refusal of an empty name. Repeated names are not looked
         // for, so the same name given twice is stored twice.
         std::string name;
         if (!SetText(v, name, e)) {
           return false;
         }
         s.server.host_names.push_back(std::move(name));
         return true;
       }},
      {"port", tKind::kValue, "N", "TCP port (default 8080; 0 picks a free one)",
       [](S& s, const E& v, E& e) { return SetNumber<0, 65535>(v, s.server.port, e); }},
      {"threads", tKind::kValue, "N", "worker threads (default: one per processor)",
       [](S& s, const E& v, E& e) { return SetNumber<1, 1024>(v, s.server.threads, e); }},
      {"store", tKind::kValue, "PATH",
       "certificate store database, set in ZRCERTSTOR_DATABASE for the plug-ins",
       [](S& s, const E& v, E& e) { return SetText(v, s.store, e); }},
      {"credentials", tKind::kValue, "PATH",
       "users and password hashes for HTTP Basic authentication, made with wshost-user(8)",
       [](S& s, const E& v, E& e) { return SetText(v, s.gate.credentials_file, e); }},
      {"no-auth", tKind::kFlag, nullptr,
       "no authentication (accepted on a loopback address only)",
       [](S& s, const E& v, E& e) { return SetFlag(v, s.gate.authentication, false, e); }},
      {"tls-cert", tKind::kValue, "PATH", "PEM certificate (chain); with --tls-key: HTTPS only",
       [](S& s, const E& v, E& e) { return SetText(v, s.tls_certificate_path, e); }},
      {"tls-key", tKind::kValue, "PATH", "PEM private key of --tls-cert",
       [](S& s, const E& v, E& e) { return SetText(v, s.tls_key_path, e); }},
      {"web-root", tKind::kValue, "DIR", "serve the files of DIR at / (GET and HEAD)",
       [](S& s, const E& v, E& e) { return SetText(v, s.web_root_path, e); }},
      {"max-body", tKind::kValue, "BYTES",
       "largest request body (default: --max-upload-bytes + 65536, room for the form beside "
       "the files; more: 413)",
       [](S& s, const E& v, E& e) {
         s.max_body_given = true;
         return SetNumber<0, kMaxLength>(v, s.server.max_body, e);
       }},
      {"max-upload-bytes", tKind::kValue, "N",
       "all uploaded files of a request together (default 8388608; more: 413)",
       [](S& s, const E& v, E& e) {
         return SetNumber<0, kMaxLength>(v, s.server.max_upload_bytes, e);
       }},
      {"max-upload-files", tKind::kValue, "N", "uploaded files per request (default 8; more: 413)",
       [](S& s, const E& v, E& e) {
         return SetNumber<0, 100000>(v, s.server.max_upload_files, e);
       }},
      {"max-header-bytes", tKind::kValue, "N",
       "request header fields together (default 16384; more: 431)",
       [](S& s, const E& v, E& e) {
         // Has a floor as well as a ceiling: 255 is refused with "needs 256 to 1048576".
         return SetNumber<256, 1024 * 1024>(v, s.server.max_header_bytes, e);
       }},
      {"max-url-bytes", tKind::kValue, "N", "request target length (default 4096; longer: 414)",
       [](S& s, const E& v, E& e) {
         return SetNumber<16, 1024 * 1024>(v, s.server.max_url_bytes, e);
       }},
      {"max-connections", tKind::kValue, "N", "connections at once (default 256; more: 503)",
       [](S& s, const E& v, E& e) {
         // Zero is refused here, unlike in the limits whose range starts at 0.
         return SetNumber<1, 100000>(v, s.server.max_connections, e);
       }},
      {"idle-timeout", tKind::kValue, "S",
       "close connections without traffic for S seconds (default 30)",
       [](S& s, const E& v, E& e) { return SetNumber<0, 86400>(v, s.server.idle_timeout, e); }},
      {"request-timeout", tKind::kValue, "S",
       "close connections that take S seconds to send one request (default 30; 0: no bound)",
       [](S& s, const E& v, E& e) {
         // The range has to include 0, which the help text gives the meaning of no bound.
         return SetNumber<0, 86400>(v, s.server.request_timeout, e);
       }},
      {"upload-dir", tKind::kValue, "DIR",
       "where the private upload directory is made (default $TMPDIR or /tmp)",
       [](S& s, const E& v, E& e) { return SetText(v, s.upload_parent, e); }},
      {"stop-timeout", tKind::kValue, "S",
       "at SIGINT or SIGTERM, wait up to S seconds for requests (default 10)",
       [](S& s, const E& v, E& e) { return SetNumber<0, 86400>(v, s.stop_timeout, e); }},
      {"no-access-log", tKind::kFlag, nullptr,
       "do not log one line per request on standard error",
       [](S& s, const E& v, E& e) { return SetFlag(v, s.server.access_log, false, e); }},
      {"help", tKind::kCommandLine, nullptr, "show this text and exit", nullptr},
      {"version", tKind::kCommandLine, nullptr, "show the version and exit", nullptr},
  };
  return options;
}

// Compares whole names with regard to case, so "thread" doesn't find "threads", and the caller
// strips the leading "--" first. The result points into the static table and must not be freed.
const tHostOption* FindHostOption(const std::string& name) {
  for (const tHostOption& option : HostOptions()) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace zr::host
