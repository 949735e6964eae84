/*
 * Picks a readable name for a certificate and turns it into the Content-Disposition value of a PEM
 * download. The name is shortened and cleaned as UTF-8 first; an ASCII form for "filename" is then
 * derived from that, and the Unicode form is percent-encoded for "filename*". Both pass through
 * Tidy before the fallbacks and the ".pem" ending are applied.
 */
#include "certinfo/DownloadName.h"

#include <cstdint>

namespace zr::certificateInfo {
namespace {

constexpr std::size_t kMaxNameCharacters = 64;

bool IsPlainAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A run of replaced characters becomes one '_'; dots and underscores at
// either end go, so the result is neither hidden nor "..".
std::string Tidy(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '_' && !out.empty() && out.back() == '_') {
      continue;
    }
    out.push_back(c);
  }
  // For "*.example.com" the star has already become '_', and cutting "_." off the front leaves
  // "example.com".
  const std::size_t first = out.find_first_not_of("._");
  if (first == std::string::npos) {
    return std::string();
  }
  const std::size_t last = out.find_last_not_of("._");
  return out.substr(first, last - first + 1);
}

// Characters that reorder or hide the text around them, or that show as
// nothing: a name holding them could pass for another file type.
bool IsDeceptive(std::uint32_t code) {
  return (code >= 0x80 && code <= 0xA0) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
         code == 0xFFFD;
}

// Whole UTF-8 sequences, at most kMaxNameCharacters of them. The store's
// texts are valid UTF-8, so a lead byte tells the length.
std::string Unicode(const std::string& name) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size() && characters < kMaxNameCharacters; ++characters) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + length > name.size()) {
      break;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3 A9
    // gives 3, then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t code = length == 1 ? c : c & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3Fu);
    }
    if (length == 1) {
      out.push_back(IsPlainAscii(c) || c == ' ' ? static_cast<char>(c) : '_');
    } else if (IsDeceptive(code)) {
      out.push_back('_');
    } else {
      out.append(name, i, length);
    }
    i += length;
  }
  return out;
}

std::string FirstAttribute(const certstore::tDistinguishedName& name, const char* wanted) {
  for (const certstore::tNameAttribute& attribute : name.attributes) {
    if (attribute.name == wanted && !attribute.value.empty()) {
      return attribute.value;
    }
  }
  return std::string();
}

}  // namespace

// The result is empty when none of these has a value; ContentDisposition then falls back to
// "certificate".
std::string DisplayName(const certstore::tCertificateDetails& details) {
  if (std::string name = FirstAttribute(details.subject, "CN"); !name.empty()) {
    return name;
  }
  for (const certstore::tAlternativeName& name : details.alternative_names) {
    if (!name.value.empty()) {
      return name.value;
    }
  }
  if (std::string name = FirstAttribute(details.subject, "OU"); !name.empty()) {
    return name;
  }
  return FirstAttribute(details.subject, "O");
}

std::string ContentDisposition(const std::string& name) {
  std::string unicode = Unicode(name);
  std::string ascii;
  // This goes byte by byte, so a two-byte letter gives two underscores, which Tidy folds: "Zoë Co"
  // becomes "Zo_Co" here and "Zo%C3%AB_Co" in the encoded form.
  for (const char c : unicode) {
    ascii.push_back(IsPlainAscii(static_cast<unsigned char>(c)) ? c : '_');
  }
  ascii = Tidy(ascii);
  for (char& c : unicode) {
    if (c == ' ') {
      c = '_';
    }
  }
  unicode = Tidy(unicode);
  // The ASCII fallback comes first because the Unicode one copies it.
  if (ascii.empty()) {
    ascii = "certificate";
  }
  if (unicode.empty()) {
    unicode = ascii;
  }
  // The ASCII form holds no quote or backslash, so it needs no escaping between the quotes.
  std::string header = "attachment; filename=\"" + ascii + ".pem\"; filename*=UTF-8''";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : unicode + ".pem") {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (IsPlainAscii(byte)) {
      header.push_back(c);
    } else {
      header.push_back('%');
      header.push_back(kDigits[byte >> 4]);
      header.push_back(kDigits[byte & 0x0F]);
    }
  }
  return header;
}

}  // namespace zr::certificateInfo
