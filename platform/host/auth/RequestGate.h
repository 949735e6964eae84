#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zr::host::auth {

struct tGateConfig {
  bool authentication = true;
  std::string credentials_file;
  std::string realm = "certmgt";
};

// One request as the gate sees it. Empty views stand for absent headers,
// except Origin and Sec-Fetch-Site, where an empty value is itself
// suspicious.
struct tGateRequest {
  std::string_view method, remote_address, host, origin, sec_fetch_site, authorization;
  bool has_origin = false;
  bool has_sec_fetch_site = false;
  bool has_body = false;  // a Content-Length above 0 or a transfer coding
  bool tls = false;
};

struct tGateVerdict {
  unsigned status = 0;           // 0: pass; else 401, 403 or 429
  std::string www_authenticate;  // with 401
  unsigned retry_after_seconds = 0;  // with 429
  std::string user;              // who passed, for the access log; empty otherwise
  bool login_failed = false;     // with 401: credentials were given and are wrong
  bool lockout_started = false;  // that failure locked the client out
};

// The knobs of the back-off and the cache. The defaults are the host's; tests
// shrink them.
struct tGateLimits {
  // Failed attempts from one address for one user name before that name is
  // locked out there at all. Other names from the same address are not:
  // every local process shares 127.0.0.1, and one of them guessing must not
  // keep the administrator out.
  unsigned free_failures = 5;
  // The first lockout; every further failure doubles it, up to the maximum.
  std::chrono::seconds first_lockout{1};
  std::chrono::seconds max_lockout{300};
  // An address whose last failure is older than this starts afresh.
  std::chrono::seconds forget_after{3600};
  // Address and name pairs tracked at once; beyond that the oldest record
  // that is not locked out is dropped (the oldest of all when every one is).
  std::size_t max_clients = 4096;
  // Verified Authorization values remembered, and for how long.
  std::size_t cache_entries = 1024;
  std::chrono::seconds cache_ttl{60};
  // How often the credentials file is looked at for a change.
  std::chrono::milliseconds reload_interval{1000};
};

// Decides, before a plug-in sees a request, whether it may: cross-origin
// protection for state-changing methods and for any request with a body,
// then HTTP Basic authentication against a credentials file with a back-off
// per address and user name.
class tRequestGate {
 public:
  using tClock = std::function<std::chrono::steady_clock::time_point()>;

  tRequestGate();
  explicit tRequestGate(const tGateLimits& limits, tClock clock = nullptr);
  ~tRequestGate();
  tRequestGate(const tRequestGate&) = delete;
  tRequestGate& operator=(const tRequestGate&) = delete;

  // Once, before the first Check. Fails, with the reason in `error`, when
  // authentication is on and the credentials file cannot be loaded or names
  // no user, or when the realm cannot be quoted in a challenge.
  bool Load(const tGateConfig& config, std::string& error);

  // Thread-safe. Never sleeps; it hashes at most once per call, and not at
  // all for a remembered success or an address that is locked out.
  tGateVerdict Check(const tGateRequest& request);

 private:
  class tImpl;
  std::unique_ptr<tImpl> impl_;
};

// The start-up rule for where the host may listen: loopback addresses
// (127.0.0.0/8, ::1, "localhost") take anything; any other address needs
// TLS, and authentication may not be switched off there. False, with the
// reason in `error`, when the combination is refused.
bool CheckListenSecurity(std::string_view address, bool tls, bool authentication,
                         std::string& error);

// True for the addresses above that never leave the machine.
bool IsLoopbackAddress(std::string_view address);

}  // namespace zr::host::auth
