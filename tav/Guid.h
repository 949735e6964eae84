#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tav/StringBase.h"

namespace zr::tav {

// The 16-byte identifier of a certificate. Byte layout, shared with the
// certificate store: a 32-bit, then two 16-bit fields in the machine's byte
// order, then eight single bytes. Text form: the braced, hyphenated 38
// characters, for example {5DCB1616-8ADE-4496-8D70-895D84034A17}.
class Guid {
 public:
  // The fixed value {5DCB1616-8ADE-4496-8D70-895D84034A17}.
  Guid() noexcept;

  // Parses exactly the 38-character pattern (hex digits of either case).
  // Raises BadGuidString and leaves nothing stored when the text is not one.
  explicit Guid(const WideStringBase& text);

  // The 16 bytes in memory order.
  static Guid FromBytes(const std::uint8_t (&bytes)[16]) noexcept;
  void CopyBytes(std::uint8_t (&bytes)[16]) const noexcept { std::memcpy(bytes, this, 16); }

  // Replaces the content of `out` with the upper-case text form; returns out.
  WideStringBase& ToString(WideStringBase& out) const;

  bool operator==(const Guid& other) const noexcept {
    return std::memcmp(this, &other, sizeof(Guid)) == 0;
  }
  bool operator!=(const Guid& other) const noexcept { return !(*this == other); }

  // The store reads and writes the four fields at these offsets.
  static constexpr bool HasStoreLayout() {
    return std::is_standard_layout_v<Guid> && std::is_trivially_copyable_v<Guid> &&
           sizeof(Guid) == 16 && offsetof(Guid, first_) == 0 && offsetof(Guid, second_) == 4 &&
           offsetof(Guid, third_) == 6 && offsetof(Guid, tail_) == 8;
  }

 private:
  std::uint32_t first_;
  std::uint16_t second_;
  std::uint16_t third_;
  std::uint8_t tail_[8];
};

static_assert(Guid::HasStoreLayout(), "the store hands identifiers over as these 16 bytes");

}  // namespace zr::tav
