// IPAddress parsing on arbitrary texts: a rejected text leaves the default
// value and makes the constructor raise, an accepted one is self-consistent
// and parses to the same value again.

#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "tav/Exception.h"
#include "tav/osdep/IPAddress.h"

namespace {

using zr::tav::IPAddress;

bool IsDefault(const IPAddress& address) {
  static const std::uint8_t kZero[16] = {};
  return address.GetFamily() == IPAddress::kNone && address.ScopeId() == 0 &&
         std::memcmp(address.Bytes(), kZero, 16) == 0;
}

bool Same(const IPAddress& a, const IPAddress& b) {
  return a.GetFamily() == b.GetFamily() && a.ScopeId() == b.ScopeId() &&
         std::memcmp(a.Bytes(), b.Bytes(), 16) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) {
    return 0;
  }
  const zr::tav::String text(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));

  IPAddress address;
  // Start from a value that is not the default, so a reset is visible.
  FUZZ_CHECK(address.Parse(zr::tav::String("fe80::1%7")));
  const bool parsed = address.Parse(text);

  bool raised = false;
  try {
    const IPAddress constructed(text);
    FUZZ_CHECK(Same(constructed, address));
  } catch (const zr::tav::exception::InvalidArgument&) {
    raised = true;
  }
  FUZZ_CHECK(raised == !parsed);

  if (!parsed) {
    FUZZ_CHECK(IsDefault(address));
    return 0;
  }
  switch (address.GetFamily()) {
    case IPAddress::kNone:
      FUZZ_CHECK(size == 0 && IsDefault(address));
      break;
    case IPAddress::kIPv4: {
      static const std::uint8_t kZero[12] = {};
      FUZZ_CHECK(std::memcmp(address.Bytes() + 4, kZero, 12) == 0);
      FUZZ_CHECK(address.ScopeId() == 0);
      FUZZ_CHECK(std::memchr(data, '.', size) != nullptr);
      break;
    }
    case IPAddress::kIPv6:
      FUZZ_CHECK(std::memchr(data, ':', size) != nullptr);
      break;
    default:
      FUZZ_CHECK(false);
  }
  IPAddress again;
  FUZZ_CHECK(again.Parse(text) && Same(again, address));
  return 0;
}
