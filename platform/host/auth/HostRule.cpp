/*
 * Decides whether the host named in a request is this one. The constructor brings the configured
 * names and the listen address into one form, without brackets or a trailing dot, and Judge brings
 * the request's host into the same form before comparing. Judge only reads what the constructor
 * stored. AbsoluteTargetAuthority extracts a value that can be passed to Judge when the request
 * target is a full URL.
 */
#include "platform/host/auth/HostRule.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "platform/host/auth/HeaderSyntax.h"
#include "platform/host/auth/RequestGate.h"

namespace zr::host::auth {
namespace {

// inet_pton does not accept the brackets that a Host header puts around an IPv6 address.
std::string_view Unbracketed(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// "example.com." becomes "example.com", while a lone "." stays, so the result is not emptied.
std::string_view WithoutTrailingDot(std::string_view host) noexcept {
  if (host.size() > 1 && host.back() == '.') {
    host.remove_suffix(1);
  }
  return host;
}

// Addresses compare by value, so "[0::1]" and "[::1]" are one address.
bool SameAddress(std::string_view a, std::string_view b) {
  // Copied because inet_pton needs a terminated string, which a view does not promise. Text that
  // is no address fails both conversions and compares unequal.
  const std::string x(a);
  const std::string y(b);
  in6_addr v6a{}, v6b{};
  if (::inet_pton(AF_INET6, x.c_str(), &v6a) == 1 && ::inet_pton(AF_INET6, y.c_str(), &v6b) == 1) {
    return IN6_ARE_ADDR_EQUAL(&v6a, &v6b);
  }
  in_addr v4a{}, v4b{};
  return ::inet_pton(AF_INET, x.c_str(), &v4a) == 1 && ::inet_pton(AF_INET, y.c_str(), &v4b) == 1 &&
         v4a.s_addr == v4b.s_addr;
}

}  // namespace

tHostRule::tHostRule(std::string_view listen_address, std::vector<std::string> names,
                     std::uint16_t port)
    : names_(std::move(names)), port_(port) {
  // A wildcard address is where the host listens, not a name of it.
  const std::string address(Unbracketed(listen_address));
  in_addr v4{};
  in6_addr v6{};
  const bool wildcard =
      (::inet_pton(AF_INET, address.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY) ||
      (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
  if (!wildcard) {
    names_.push_back(address);
  }
  // Runs after the listen address is added, so that it is normalised too.
  for (std::string& name : names_) {
    name = std::string(WithoutTrailingDot(Unbracketed(name)));
  }
}

tHostRule::tVerdict tHostRule::Judge(std::string_view host) const {
  tAuthority authority;
  host = TrimOptionalWhitespace(host);
  if (host.empty() || !ParseAuthority(host, authority)) {
    return tVerdict::kMalformed;
  }
  // A missing port is accepted, whatever port is bound.
  if (authority.port >= 0 && authority.port != port_) {
    return tVerdict::kOtherHost;
  }
  const std::string_view name = WithoutTrailingDot(Unbracketed(authority.host));
  // Loopback names are accepted even when the configured list does not hold them.
  if (IsLoopbackAddress(name)) {
    return tVerdict::kThisHost;
  }
  for (const std::string& known : names_) {
    if (EqualsIgnoringAsciiCase(name, known) || SameAddress(name, known)) {
      return tVerdict::kThisHost;
    }
  }
  return tVerdict::kOtherHost;
}

std::string_view AbsoluteTargetAuthority(std::string_view target) noexcept {
  if (target.empty() || target.front() == '/') {
    return {};
  }
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.find('/') < scheme) {
    return {};
  }
  std::string_view rest = target.substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

}  // namespace zr::host::auth
