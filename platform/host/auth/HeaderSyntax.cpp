/*
 * Checks and takes apart the header text that the request gate and the host rule decide on,
 * refusing malformed input rather than repairing it. The functions keep no state between calls,
 * and the views they hand back point into the caller's text, which must outlive them. A login runs
 * through trimming, a length limit, the scheme name, base64, UTF-8 and the split into name and
 * password, so the later steps see only input that passed the earlier ones. An origin check parses
 * both sides into tAuthority, fills in default ports and then compares.
 */
#include "platform/host/auth/HeaderSyntax.h"

#include <cstdint>
#include <cstring>

#include "platform/host/auth/Credentials.h"

namespace zr::host::auth {
namespace {

// Longer than the base64 of the longest valid name and password, and far
// shorter than anything that would make decoding cost something.
constexpr std::size_t kMaxAuthorizationBytes = 2048;

// The -1 covers '=' as well, so padding in a data position fails like any other foreign character.
int Base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// '%' and '@' are absent, so percent escapes and user information end the host scan in
// ParseAuthority and are then refused as a bad port part.
bool IsRegNameChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Checks characters, not shape: "[1:2]" gets through ParseAuthority, so a caller that needs a real
// address must still convert it.
bool IsIpLiteralChar(char c) noexcept {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

}  // namespace

bool IsToken(std::string_view text) noexcept {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // strchr also finds the string's terminator, so without the separate test a NUL byte would
    // pass as a token character.
    if (!alnum && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimOptionalWhitespace(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// For "[::1]:8080", close is 4 and host_end 5, which gives host "[::1]" and port 8080. The host is
// a view into `text`.
bool ParseAuthority(std::string_view text, tAuthority& out) {
  std::size_t host_end = 0;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // In "[]" the closing bracket is at 1, so this refuses an empty address.
    if (close == std::string_view::npos || close < 2) {
      return false;
    }
    for (char c : text.substr(1, close - 1)) {
      if (!IsIpLiteralChar(c)) {
        return false;
      }
    }
    host_end = close + 1;
  } else {
    while (host_end < text.size() && IsRegNameChar(text[host_end])) {
      ++host_end;
    }
    if (host_end == 0) {
      return false;
    }
  }
  out.host = text.substr(0, host_end);
  out.port = -1;
  std::string_view rest = text.substr(host_end);
  if (rest.empty()) {
    return true;
  }
  // A colon and one to five digits: "host:" is refused, and the port sum cannot exceed 99999, so
  // it cannot overflow before the range check.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
    return false;
  }
  long port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535) {
    return false;
  }
  out.port = port;
  return true;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// "TWE=" has the values 19, 22 and 4, which make 0x4D6100 and decode to "Ma". "TWF=" makes
// 0x4D6140, whose low byte is not zero, and is refused. Empty text decodes to an empty string and
// succeeds.
bool DecodeBase64Strict(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::string_view quad = text.substr(i, 4);
    // Only the last group may be padded. An '=' in an earlier group, or in third place without one
    // in fourth, is looked up as data and fails.
    const int padding = !last ? 0 : quad[3] != '=' ? 0 : quad[2] != '=' ? 1 : 2;
    int values[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - padding; ++k) {
      values[k] = Base64Value(quad[k]);
      if (values[k] < 0) {
        return false;
      }
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(values[0]) << 18 |
                               static_cast<std::uint32_t>(values[1]) << 12 |
                               static_cast<std::uint32_t>(values[2]) << 6 |
                               static_cast<std::uint32_t>(values[3]);
    // The bits under the padding must be zero, or two texts would decode
    // to the same bytes.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      return false;
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

bool IsValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Smallest code point that needs this length. The bytes C0 80 would decode to 0, below 0x80,
    // and are refused as an overlong form.
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is not read
    // past. i is below the size here, so the subtraction cannot wrap.
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = code << 6 | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool ParseBasicAuthorization(std::string_view authorization, std::string& user,
                             std::string& password) {
  authorization = TrimOptionalWhitespace(authorization);
  // Comes before decoding, so an oversized header costs no allocation.
  if (authorization.size() > kMaxAuthorizationBytes) {
    return false;
  }
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !EqualsIgnoringAsciiCase(authorization.substr(0, space), "Basic")) {
    return false;
  }
  std::string_view token = authorization.substr(space);
  while (!token.empty() && token.front() == ' ') {
    token.remove_prefix(1);
  }
  std::string decoded;
  if (!DecodeBase64Strict(token, decoded) || !IsValidUtf8(decoded)) {
    return false;
  }
  // A user name cannot contain ':' but a password can: "a:b:c" is user "a" with password "b:c".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  user.assign(decoded, 0, colon);
  password.assign(decoded, colon + 1, std::string::npos);
  return IsValidUserName(user) && IsValidPassword(password);
}

bool OriginMatchesHost(std::string_view origin, std::string_view host, bool tls) {
  const std::string_view scheme = tls ? "https" : "http";
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos ||
      !EqualsIgnoringAsciiCase(origin.substr(0, separator), scheme)) {
    return false;
  }
  tAuthority from;
  tAuthority to;
  if (!ParseAuthority(origin.substr(separator + 3), from) ||
      !ParseAuthority(TrimOptionalWhitespace(host), to)) {
    return false;
  }
  const long default_port = tls ? 443 : 80;
  // Port 0 can be given explicitly, so only a negative value means that none was.
  const long from_port = from.port < 0 ? default_port : from.port;
  const long to_port = to.port < 0 ? default_port : to.port;
  return from_port == to_port && EqualsIgnoringAsciiCase(from.host, to.host);
}

}  // namespace zr::host::auth
