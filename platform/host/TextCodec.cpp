/*
 * Converts between the bytes of a request and text: percent and form encoding on one side, UTF-8
 * and wide strings on the other. Form parsing splits first and decodes each piece afterwards. Both
 * UTF-8 decoders share one loop over DecodeOne and differ only in what an invalid sequence does.
 * No state is kept between calls.
 */
#include "platform/host/TextCodec.h"

#include <cstdint>

namespace zr::host {
namespace {

// The -1 keeps a character that is no hex digit apart from the digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one sequence at `text[at]`; returns its length, 0 when invalid.
std::size_t DecodeOne(std::string_view text, std::size_t at, char32_t& out) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
  // numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // C0 and C1 are left out because they could only begin overlong forms. Stray continuation bytes
  // and leads above F4 fall through to the final branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // The caller keeps at below text.size(), so this subtraction cannot wrap.
  if (text.size() - at < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0u) != 0x80u) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
  }
  // The minimum catches overlong forms: E0 80 AF yields 0x2F, below 0x800. ED A0 80 yields the
  // surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  out = value;
  return length;
}

void AppendUtf8(std::string& out, char32_t c) {
  // The substitution comes before the length is chosen, so U+FFFD is written as the three bytes EF
  // BF BD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    c = 0xFFFD;
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must exist before they are read; a trailing "%4" is copied as it stands.
    if (c == '%' && text.size() - i >= 3) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // After a failed escape only the '%' is consumed, so what follows is examined again: "%%41"
    // becomes "%A".
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A literal '+' takes this branch too and becomes "%2B", which keeps it apart from an
      // encoded space.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseFormEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  // The bound is inclusive so that empty text or a trailing '&' yields one last empty piece, which
  // is skipped; start then passes the end and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      // Only the first '=' separates, so "k=a=b" has the value "a=b". As decoding comes after the
      // split, "%26" and "%3D" stay inside their field.
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        fields.emplace_back(PercentDecode(piece, true), std::string());
      } else {
        fields.emplace_back(PercentDecode(piece.substr(0, equals), true),
                            PercentDecode(piece.substr(equals + 1), true));
      }
    }
    start = end + 1;
  }
  return fields;
}

namespace {

// Without `replace`, the first invalid sequence makes the whole text fail;
// with it, each invalid byte becomes U+FFFD.
std::optional<std::wstring> DecodeUtf8(std::string_view text, bool replace) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t length = DecodeOne(text, i, c);
    if (length == 0) {
      if (!replace) {
        return std::nullopt;
      }
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Advancing one byte lets decoding pick up again at once: E2 82 41 gives two U+FFFD and then
      // 'A'.
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += length;
  }
  return out;
}

}  // namespace

std::optional<std::wstring> DecodeUtf8Strict(std::string_view text) {
  return DecodeUtf8(text, false);
}

std::wstring DecodeUtf8Lenient(std::string_view text) {
  // With replacement on, DecodeUtf8 has no path that returns nothing, so the result needs no test.
  return *DecodeUtf8(text, true);
}

std::string EncodeUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    // Going through an unsigned type turns a negative wchar_t into a value above U+10FFFF, which
    // AppendUtf8 replaces.
    AppendUtf8(out, static_cast<char32_t>(static_cast<std::uint32_t>(c)));
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace zr::host
