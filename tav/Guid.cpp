/*
 * Converts identifiers between their 16 bytes and the braced text form. Parsing checks the length
 * once, then walks the text with a reader whose failure flag is sticky, so one test at the end
 * covers every step. Formatting fills a fixed buffer and assigns it in one go.
 */
#include "tav/Guid.h"

namespace zr::tav {
namespace {

// 32 hex digits, four hyphens and two braces.
constexpr std::uint32_t kTextLength = 38;

// Walks a GUID text; the first unit that does not fit the pattern clears the
// well-formedness flag and every later step then does nothing.
class GuidTextReader {
 public:
  explicit GuidTextReader(const wchar_t* text) : position_(text) {}

  bool WellFormed() const { return well_formed_; }

  void Expect(wchar_t c) {
    if (well_formed_ && *position_++ != c) {
      well_formed_ = false;
    }
  }

  // Takes up to `digits` units, most significant first. Callers pass two digits per byte of UInt,
  // so no bits are shifted out.
  template <class UInt>
  UInt ReadHex(int digits) {
    UInt value = 0;
    for (int i = 0; i < digits && well_formed_; ++i) {
      const wchar_t c = *position_++;
      unsigned digit;
      if (c >= L'0' && c <= L'9') {
        digit = static_cast<unsigned>(c - L'0');
      } else if (c >= L'a' && c <= L'f') {
        digit = static_cast<unsigned>(c - L'a' + 10);
      } else if (c >= L'A' && c <= L'F') {
        digit = static_cast<unsigned>(c - L'A' + 10);
      } else {
        well_formed_ = false;
        break;
      }
      // For "5D": 5, then (5 << 4) | 13 = 0x5D.
      value = static_cast<UInt>((value << 4) | digit);
    }
    return value;
  }

 private:
  const wchar_t* position_;
  bool well_formed_ = true;
};

// Writes the two upper-case hex digits of `byte` at `out`; returns the
// position behind them.
wchar_t* PutHexByte(wchar_t* out, std::uint8_t byte) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  out[0] = kDigits[byte >> 4];
  out[1] = kDigits[byte & 0x0F];
  return out + 2;
}

}  // namespace

Guid::Guid() noexcept
    : first_(0x5DCB1616u),
      second_(0x8ADE),
      third_(0x4496),
      tail_{0x8D, 0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17} {}

Guid::Guid(const WideStringBase& text) {
  // The reader has no end pointer; this check keeps its 38 steps inside the text.
  if (text.Length() != kTextLength) {
    ZR_TAV_RAISE(exception::BadGuidString());
  }
  GuidTextReader reader(text.CStr());
  reader.Expect(L'{');
  const auto first = reader.ReadHex<std::uint32_t>(8);
  reader.Expect(L'-');
  const auto second = reader.ReadHex<std::uint16_t>(4);
  reader.Expect(L'-');
  const auto third = reader.ReadHex<std::uint16_t>(4);
  reader.Expect(L'-');
  std::uint8_t tail[8];
  tail[0] = reader.ReadHex<std::uint8_t>(2);
  tail[1] = reader.ReadHex<std::uint8_t>(2);
  reader.Expect(L'-');
  for (int i = 2; i < 8; ++i) {
    tail[i] = reader.ReadHex<std::uint8_t>(2);
  }
  reader.Expect(L'}');
  // Checked before any field is set; after a mismatch the locals hold partial values.
  if (!reader.WellFormed()) {
    ZR_TAV_RAISE(exception::BadGuidString());
  }
  first_ = first;
  second_ = second;
  third_ = third;
  std::memcpy(tail_, tail, sizeof(tail_));
}

Guid Guid::FromBytes(const std::uint8_t (&bytes)[16]) noexcept {
  Guid guid;
  // Copied without swapping, so the fields take the machine's byte order: on a little-endian
  // machine, bytes 16 16 CB 5D give first_ = 0x5DCB1616.
  std::memcpy(&guid, bytes, sizeof(Guid));
  return guid;
}

WideStringBase& Guid::ToString(WideStringBase& out) const {
  // No room for a terminator is needed, as Assign takes the length and adds its own.
  wchar_t text[kTextLength];
  wchar_t* p = text;
  *p++ = L'{';
  // Shifting puts the high byte first on any machine: 0x5DCB1616 prints as 5D, CB, 16, 16.
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = PutHexByte(p, static_cast<std::uint8_t>(first_ >> shift));
  }
  *p++ = L'-';
  p = PutHexByte(p, static_cast<std::uint8_t>(second_ >> 8));
  p = PutHexByte(p, static_cast<std::uint8_t>(second_));
  *p++ = L'-';
  p = PutHexByte(p, static_cast<std::uint8_t>(third_ >> 8));
  p = PutHexByte(p, static_cast<std::uint8_t>(third_));
  *p++ = L'-';
  p = PutHexByte(p, tail_[0]);
  p = PutHexByte(p, tail_[1]);
  *p++ = L'-';
  for (int i = 2; i < 8; ++i) {
    p = PutHexByte(p, tail_[i]);
  }
  *p = L'}';
  // One assignment: on allocation failure `out` keeps its old text.
  return out.Assign(text, kTextLength);
}

}  // namespace zr::tav
