// The store's text sanitizer, which stands between the bytes an issuer put
// into a certificate and the XML attributes of the listing: its output is
// valid UTF-8 of characters XML 1.0 allows (checked here by a decoder of our
// own), clean text passes unchanged, and sanitizing twice changes nothing.

#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace {

// XML 1.0 Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
bool IsXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Strict UTF-8 (shortest forms only), every character an XML Char.
bool IsXmlText(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t c;
    std::uint32_t minimum;
    if (byte < 0x80) {
      length = 1, c = byte, minimum = 0;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, c = byte & 0x1F, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, c = byte & 0x0F, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, c = byte & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    if (c < minimum || !IsXmlChar(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zr::certstore::internal::IsCleanText;
  using zr::certstore::internal::SanitizeText;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string clean = SanitizeText(input);
  FUZZ_CHECK(IsXmlText(clean));
  FUZZ_CHECK(IsCleanText(clean.data(), clean.size()));
  FUZZ_CHECK(SanitizeText(clean) == clean);
  FUZZ_CHECK(IsCleanText(input.data(), input.size()) == IsXmlText(input));
  if (IsXmlText(input)) {
    FUZZ_CHECK(clean == input);
  }
  return 0;
}
