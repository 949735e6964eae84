#include "platform/host/auth/RequestGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/host/auth/BoundedTable.h"
#include "platform/host/auth/Credentials.h"
#include "platform/host/auth/HeaderSyntax.h"

namespace zr::host::auth {
namespace {

using tTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kMaxRealmBytes = 128;

bool IsStateChanging(const tGateRequest& request) noexcept {
  // Methods are case-sensitive: "get" is not GET, and whatever it means to
  // the plug-in, it is not known to be harmless. A body makes any method
  // one: the plug-in acts on what the body asks, whatever the method.
  const std::string_view method = request.method;
  return request.has_body || (method != "GET" && method != "HEAD" && method != "OPTIONS");
}

// A browser states where a request comes from in Sec-Fetch-Site; only its own
// origin and a user's direct navigation ("none") are trusted. "same-site"
// is refused too: it covers sibling hosts and, on one machine, every other
// port of localhost, any of which may serve someone else's page.
bool IsCrossOrigin(const tGateRequest& request) {
  if (request.has_sec_fetch_site && request.sec_fetch_site != "same-origin" &&
      request.sec_fetch_site != "none") {
    return true;
  }
  // Clients other than browsers send no Origin, and a browser sends one
  // with every cross-origin request that changes state.
  return request.has_origin && !OriginMatchesHost(request.origin, request.host, request.tls);
}

bool IsQuotableRealm(std::string_view realm) noexcept {
  if (realm.empty() || realm.size() > kMaxRealmBytes) {
    return false;
  }
  for (char c : realm) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

std::int64_t Nanoseconds(tTime t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct tFileSignature {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;

  bool operator==(const tFileSignature& o) const noexcept {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

// A replacement by rename changes the inode, an edit in place the size or
// the modification time, a chmod the change time.
bool ReadSignature(const std::string& path, tFileSignature& out, std::string& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = "cannot stat " + path + ": " + std::strerror(errno);
    return false;
  }
  out.device = info.st_dev;
  out.inode = info.st_ino;
  out.size = static_cast<std::uint64_t>(info.st_size);
  out.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return true;
}

// Remembered successes are keyed by an HMAC-SHA-256 of the Authorization
// value, so the table never holds a password, and what it holds is worthless
// outside this process. The key is drawn once per process.
class tProcessMac {
 public:
  static const tProcessMac& Get() {
    static const tProcessMac instance;
    return instance;
  }
  bool Ready() const noexcept { return keyed_ != nullptr; }
  // Left to the process's end on purpose: OpenSSL's own clean-up at exit
  // may already have run when static destructors would free them.
  const EVP_MAC_CTX* Keyed() const noexcept { return keyed_; }

 private:
  tProcessMac() {
    unsigned char key[32];
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* keyed = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (keyed != nullptr && RAND_bytes(key, sizeof key) == 1 &&
        EVP_MAC_init(keyed, key, sizeof key, params) == 1) {
      keyed_ = keyed;
    } else {
      EVP_MAC_CTX_free(keyed);
    }
    OPENSSL_cleanse(key, sizeof key);
  }
  EVP_MAC_CTX* keyed_ = nullptr;
};

// A keyed context per thread, reset for every use: copying the process's
// context or fetching the algorithm on every request costs several times
// more and serialises the threads on OpenSSL's reference counts.
class tThreadMac {
 public:
  ~tThreadMac() { EVP_MAC_CTX_free(context_); }

  bool Sign(std::string_view data, std::string& out) {
    if (context_ == nullptr) {
      const tProcessMac& process = tProcessMac::Get();
      if (!process.Ready()) {
        return false;
      }
      context_ = EVP_MAC_CTX_dup(process.Keyed());
      if (context_ == nullptr) {
        return false;
      }
    } else if (EVP_MAC_init(context_, nullptr, 0, nullptr) != 1) {  // same key again
      return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1 ||
        EVP_MAC_final(context_, digest, &length, sizeof digest) != 1) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(digest), length);
    return true;
  }

 private:
  EVP_MAC_CTX* context_ = nullptr;
};

// Whom the back-off counts as one client. Any local process may bind any
// address of 127.0.0.0/8 (or ::1), so all of loopback is one client;
// otherwise one that fails 5 times could go on from the next address. For
// the same reason an IPv6 client is its /64, the smallest block a network
// is given; an IPv4-mapped address is the IPv4 address.
std::string ClientNetwork(std::string_view address) {
  if (IsLoopbackAddress(address)) {
    return "loopback";
  }
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return text;
  }
  char out[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    return ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out) != nullptr ? out : text;
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr ? std::string(out) + "/64" : text;
}

// The back-off's record for one user name from one client. A line feed
// occurs in neither, so no two pairs share a key.
std::string ClientKey(std::string_view address, const std::string& user) {
  std::string key = ClientNetwork(address);
  key.push_back('\n');
  key.append(user);
  return key;
}

unsigned CeilSeconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::max<std::int64_t>(1, s));
}

}  // namespace

class tRequestGate::tImpl {
 public:
  tImpl(const tGateLimits& limits, tClock clock)
      : limits_(limits),
        clock_(clock ? std::move(clock) : tClock(&std::chrono::steady_clock::now)),
        clients_(limits.max_clients),
        cache_(limits.cache_entries) {}

  bool Load(const tGateConfig& config, std::string& error);
  tGateVerdict Check(const tGateRequest& request);

 private:
  struct tClient {
    unsigned failures = 0;
    tTime last_failure;
    tTime locked_until;
  };
  struct tCacheEntry {
    std::string user;
    tTime expires;
  };

  tGateVerdict Authenticate(const tGateRequest& request, tTime now);
  bool CacheKey(std::string_view authorization, std::string& key) const;
  // True when this failure locks the client out.
  bool RecordFailure(const std::string& record, tTime now);
  void ReloadIfChanged(tTime now);
  void Install(std::shared_ptr<const tCredentials> credentials);
  tGateVerdict Challenge() const {
    tGateVerdict verdict;
    verdict.status = 401;
    verdict.www_authenticate = challenge_;
    return verdict;
  }

  const tGateLimits limits_;
  const tClock clock_;
  tGateConfig config_;
  std::string challenge_;

  // Held only for table look-ups and pointer swaps, never while hashing or
  // reading the file.
  std::mutex mutex_;
  std::shared_ptr<const tCredentials> credentials_;
  std::uint64_t generation_ = 0;
  tBoundedTable<tClient> clients_;
  tBoundedTable<tCacheEntry> cache_;

  std::atomic<std::int64_t> next_reload_check_ns_{0};
  std::mutex reload_mutex_;
  tFileSignature signature_;
};

bool tRequestGate::tImpl::Load(const tGateConfig& config, std::string& error) {
  if (!IsQuotableRealm(config.realm)) {
    error = "the realm must be 1 to " + std::to_string(kMaxRealmBytes) +
            " printable ASCII characters without '\"' or '\\'";
    return false;
  }
  config_ = config;
  challenge_ = "Basic realm=\"" + config.realm + "\", charset=\"UTF-8\"";
  if (!config.authentication) {
    return true;
  }
  if (config.credentials_file.empty()) {
    error = "authentication needs a credentials file";
    return false;
  }
  if (!tProcessMac::Get().Ready()) {
    error = "cannot set up HMAC-SHA-256 with a random key";
    return false;
  }
  tFileSignature signature;
  auto credentials = std::make_shared<tCredentials>();
  if (!ReadSignature(config.credentials_file, signature, error) ||
      !LoadCredentials(config.credentials_file, *credentials, error)) {
    return false;
  }
  if (credentials->Empty()) {
    error = config.credentials_file + " names no user; add one with wshost-user --file " +
            config.credentials_file + " NAME";
    return false;
  }
  {
    std::lock_guard<std::mutex> reload(reload_mutex_);
    signature_ = signature;
  }
  Install(std::move(credentials));
  next_reload_check_ns_.store(Nanoseconds(clock_() + limits_.reload_interval));
  return true;
}

void tRequestGate::tImpl::Install(std::shared_ptr<const tCredentials> credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = std::move(credentials);
  ++generation_;
  // A changed or removed password must stop working at once.
  cache_.Clear();
}

tGateVerdict tRequestGate::tImpl::Check(const tGateRequest& request) {
  if (IsStateChanging(request) && IsCrossOrigin(request)) {
    tGateVerdict verdict;
    verdict.status = 403;
    return verdict;
  }
  if (!config_.authentication) {
    return {};
  }
  const tTime now = clock_();
  ReloadIfChanged(now);
  return Authenticate(request, now);
}

bool tRequestGate::tImpl::CacheKey(std::string_view authorization, std::string& key) const {
  thread_local tThreadMac mac;
  return mac.Sign(authorization, key);
}

tGateVerdict tRequestGate::tImpl::Authenticate(const tGateRequest& request, tTime now) {
  std::string user;
  std::string password;
  const bool parsed = !request.authorization.empty() &&
                      ParseBasicAuthorization(request.authorization, user, password);
  // The password leaves this function on no path.
  struct tCleanse {
    std::string& text;
    ~tCleanse() { OPENSSL_cleanse(text.data(), text.size()); }
  } cleanse{password};
  // The name as given, whether or not it exists, so that neither the
  // lockout nor its absence tells which names do.
  const std::string record = ClientKey(request.remote_address, parsed ? user : std::string());
  std::string key;
  const bool keyed = !request.authorization.empty() && CacheKey(request.authorization, key);
  std::shared_ptr<const tCredentials> credentials;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.authorization.empty()) {
      // A browser's first request carries no credentials; that is no guess.
      return Challenge();
    }
    if (tClient* client = clients_.Find(record)) {
      if (now - client->last_failure > limits_.forget_after) {
        clients_.Erase(record);
      } else if (client->locked_until > now) {
        // Before the cache on purpose: otherwise a locked-out guesser could
        // keep testing guesses against remembered successes for free.
        tGateVerdict verdict;
        verdict.status = 429;
        verdict.retry_after_seconds = CeilSeconds(client->locked_until - now);
        return verdict;
      }
    }
    if (keyed) {
      if (tCacheEntry* entry = cache_.Find(key)) {
        if (entry->expires > now) {
          tGateVerdict verdict;
          verdict.user = entry->user;
          clients_.Erase(record);
          return verdict;
        }
        cache_.Erase(key);
      }
    }
    credentials = credentials_;
    generation = generation_;
  }
  if (!credentials) {
    return Challenge();  // Load never succeeded
  }

  bool ok = false;
  if (parsed) {
    if (const std::string* hash = credentials->Find(user)) {
      ok = VerifyPassword(password, *hash);
    } else if (!credentials->Empty()) {
      // An unknown name costs what a wrong password costs, so the time of
      // the answer does not tell which names exist. The result is ignored.
      (void)VerifyPassword(password, credentials->Users().begin()->second);
    }
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (!ok) {
    const bool locked = RecordFailure(record, now);
    tGateVerdict verdict = Challenge();
    verdict.login_failed = true;
    verdict.lockout_started = locked;
    return verdict;
  }
  clients_.Erase(record);
  // A verification that raced with a reload proved the old file, not the
  // new one.
  if (keyed && generation == generation_) {
    cache_.Touch(key) = tCacheEntry{user, now + limits_.cache_ttl};
  }
  tGateVerdict verdict;
  verdict.user = std::move(user);
  return verdict;
}

bool tRequestGate::tImpl::RecordFailure(const std::string& record, tTime now) {
  // A guesser filling the table with new records must not push out the
  // lockouts already earned.
  tClient& client = clients_.Touch(record, [now](const tClient& held) {
    return held.locked_until > now;
  });
  if (client.failures > 0 && now - client.last_failure > limits_.forget_after) {
    client = tClient{};
  }
  ++client.failures;
  client.last_failure = now;
  if (client.failures < limits_.free_failures) {
    return false;
  }
  const unsigned doublings = std::min(client.failures - limits_.free_failures, 30u);
  auto lockout = limits_.first_lockout;
  for (unsigned i = 0; i < doublings && lockout < limits_.max_lockout; ++i) {
    lockout *= 2;
  }
  client.locked_until = now + std::min(lockout, limits_.max_lockout);
  return true;
}

void tRequestGate::tImpl::ReloadIfChanged(tTime now) {
  const std::int64_t now_ns = Nanoseconds(now);
  std::int64_t due = next_reload_check_ns_.load(std::memory_order_relaxed);
  if (now_ns < due) {
    return;
  }
  const std::int64_t next = Nanoseconds(now + limits_.reload_interval);
  if (!next_reload_check_ns_.compare_exchange_strong(due, next, std::memory_order_relaxed)) {
    return;  // another thread is looking
  }
  std::unique_lock<std::mutex> reload(reload_mutex_, std::try_to_lock);
  if (!reload.owns_lock()) {
    return;
  }
  const std::string& path = config_.credentials_file;
  std::string error;
  tFileSignature signature;
  const bool seen = ReadSignature(path, signature, error);
  if (seen && signature == signature_) {
    return;
  }
  auto credentials = std::make_shared<tCredentials>();
  if (seen && LoadCredentials(path, *credentials, error)) {
    signature_ = signature;
    const std::size_t users = credentials->Size();
    Install(std::move(credentials));
    std::fprintf(stderr, "wshost: reloaded %s (%zu users)\n", path.c_str(), users);
    return;
  }
  // Reported once per state of the file, and the users loaded before stay
  // valid: a half-finished hand edit must not lock everybody out.
  if (!seen) {
    signature = tFileSignature{};
  }
  if (!(signature == signature_)) {
    signature_ = signature;
    std::fprintf(stderr, "wshost: %s; keeping the users loaded before\n", error.c_str());
  }
}

tRequestGate::tRequestGate() : tRequestGate(tGateLimits{}) {}

tRequestGate::tRequestGate(const tGateLimits& limits, tClock clock)
    : impl_(std::make_unique<tImpl>(limits, std::move(clock))) {}

tRequestGate::~tRequestGate() = default;

bool tRequestGate::Load(const tGateConfig& config, std::string& error) {
  return impl_->Load(config, error);
}

tGateVerdict tRequestGate::Check(const tGateRequest& request) { return impl_->Check(request); }

bool IsLoopbackAddress(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (EqualsIgnoringAsciiCase(address, "localhost")) {
    return true;
  }
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

bool CheckListenSecurity(std::string_view address, bool tls, bool authentication,
                         std::string& error) {
  if (IsLoopbackAddress(address)) {
    return true;
  }
  const std::string where(address);
  if (!authentication) {
    error = "authentication can be switched off only on a loopback address, not on " + where;
    return false;
  }
  if (!tls) {
    error = "listening on " + where +
            " without TLS would send passwords in clear text; give a certificate and key, or "
            "listen on a loopback address";
    return false;
  }
  return true;
}

}  // namespace zr::host::auth
