// Guid parsing on arbitrary wide texts: only the 38-character pattern is
// accepted, a rejection raises BadGuidString, and an accepted text formats
// back to itself in upper case and parses to the same 16 bytes.

#include <cstdint>
#include <cwctype>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "tav/Exception.h"
#include "tav/Guid.h"

namespace {

using zr::tav::Guid;
using zr::tav::WideStringBase;

// Each input byte is one unit; an escape byte makes the next four bytes one
// unit, so units beyond Latin-1 (and negative ones) are reached too.
std::wstring Units(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint8_t kWideEscape = 0xFF;
  std::wstring units;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == kWideEscape && i + 4 < size) {
      std::uint32_t unit = 0;
      for (int k = 1; k <= 4; ++k) {
        unit = unit << 8 | data[i + k];
      }
      units.push_back(static_cast<wchar_t>(unit));
      i += 4;
    } else {
      units.push_back(static_cast<wchar_t>(data[i]));
    }
  }
  return units;
}

bool IsHex(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// The pattern, checked independently of the parser.
bool IsGuidText(const std::wstring& text) {
  static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != sizeof kShape - 1) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'x' ? !IsHex(text[i]) : text[i] != static_cast<wchar_t>(kShape[i])) {
      return false;
    }
  }
  return true;
}

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'f' ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) {
    return 0;
  }
  const std::wstring units = Units(data, size);
  const WideStringBase text(units.data(), static_cast<std::uint32_t>(units.size()));

  Guid parsed;
  bool raised = false;
  try {
    parsed = Guid(text);
  } catch (const zr::tav::exception::BadGuidString& error) {
    raised = true;
    FUZZ_CHECK(error.GetErrorCode() == zr::tav::exception::kBadGuidStringErrorCode);
  }
  FUZZ_CHECK(raised == !IsGuidText(units));
  if (raised) {
    FUZZ_CHECK(parsed == Guid());
    return 0;
  }

  WideStringBase formatted(L"not yet formatted");
  parsed.ToString(formatted);
  FUZZ_CHECK(formatted.Length() == 38);
  for (std::uint32_t i = 0; i < 38; ++i) {
    FUZZ_CHECK(formatted.CStr()[i] == Upper(units[i]));
  }
  FUZZ_CHECK(Guid(formatted) == parsed);
  return 0;
}
