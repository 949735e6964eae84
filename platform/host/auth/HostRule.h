#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::host::auth {

// The names a request may give for this host in its Host header (and in an
// absolute request target). A page on a name of the attacker's that resolves
// to this machine (DNS rebinding) reaches the host with that name in Host, so
// only names that can only mean this host are let through: loopback
// addresses, "localhost", the listen address, and the names the operator
// lists for a host reached under a name of its own.
class tHostRule {
 public:
  enum class tVerdict { kThisHost, kMalformed, kOtherHost };

  // `listen_address` as given to the host (a wildcard address names
  // nothing); `names` compare ignoring ASCII case, one trailing '.' aside.
  // `port` is the port bound.
  tHostRule(std::string_view listen_address, std::vector<std::string> names, std::uint16_t port);

  // `host` is a Host header's value (or an absolute target's authority):
  // host [":" port]. A port, when given, must be the one bound.
  tVerdict Judge(std::string_view host) const;

 private:
  std::vector<std::string> names_;
  std::uint16_t port_;
};

// The authority of an absolute-form request target (scheme "://" authority
// ...), empty when the target has another form.
std::string_view AbsoluteTargetAuthority(std::string_view target) noexcept;

}  // namespace zr::host::auth
