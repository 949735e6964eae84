#pragma once

#include <cstdint>
#include <type_traits>

#include "tav/StringBase.h"

namespace zr::tav {

// An IPv4 or IPv6 address with an optional IPv6 zone, parsed strictly from
// its text: every number must be a number of its base from its first to its
// last character. The compressed IPv6 forms, an embedded IPv4 tail and a zone
// given by interface name or number are accepted. Copied bytewise.
class IPAddress {
 public:
  enum Family : std::uint8_t { kNone = 0, kIPv4 = 1, kIPv6 = 2 };

  // Family kNone, every byte and the scope id 0.
  IPAddress() noexcept = default;

  // Parse; raises InvalidArgument when the text is not an address.
  explicit IPAddress(const String& text);

  // Resets the value, then parses `text`; an empty text gives family kNone.
  // Returns false, leaving the default value, when the text is not an
  // address. Raises only std::bad_alloc and the library's size checks.
  bool Parse(const String& text);

  // Network byte order. An IPv4 address fills bytes 0 to 3, the rest is 0.
  const std::uint8_t* Bytes() const noexcept { return address_; }
  // The IPv6 zone as an interface index or the zone's number; else 0.
  std::uint32_t ScopeId() const noexcept { return scope_id_; }
  Family GetFamily() const noexcept { return static_cast<Family>(family_); }

 private:
  std::uint8_t address_[16] = {};
  std::uint32_t scope_id_ = 0;
  std::uint8_t family_ = kNone;
};

static_assert(std::is_trivially_copyable_v<IPAddress>, "an address is copied bytewise");

}  // namespace zr::tav
