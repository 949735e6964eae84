#pragma once

#include <string>
#include <string_view>

namespace zr::host::auth {

// Locale-independent on purpose: header syntax and host names are ASCII.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// Standard base64 with padding, nothing else: no whitespace, no missing or
// extra '=', no set bits in the padding. A lenient decoder would let one
// credential travel in many spellings. Returns false, leaving `out` in an
// unspecified state, on any deviation.
bool DecodeBase64Strict(std::string_view text, std::string& out);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;

// An Authorization value of the Basic scheme: the scheme name in any letter
// case, one or more spaces, the base64 of "user:password" in UTF-8, split at
// the first ':'. The user must be a valid user name and the password a valid
// password of the credentials file, so nothing that could never match
// reaches the hash function. False on anything else; the outputs are then
// unspecified.
bool ParseBasicAuthorization(std::string_view authorization, std::string& user,
                             std::string& password);

struct tAuthority {
  std::string_view host;  // a bracketed IPv6 address keeps its brackets
  long port = -1;         // -1: none given
};

// host [":" port] with host a name, an IPv4 address or a bracketed IPv6
// address. Anything outside those characters (user information, a path, a
// query, percent escapes) is refused rather than interpreted. False on
// anything else; `out` is unspecified then.
bool ParseAuthority(std::string_view text, tAuthority& out);

// A header field name, a method: one or more of letters, digits and
// !#$%&'*+-.^_`|~ (RFC 9110, 5.6.2).
bool IsToken(std::string_view text) noexcept;

// Spaces and tabs at either end of a header value, which are not part of it.
std::string_view TrimOptionalWhitespace(std::string_view text) noexcept;

// True when `origin` (a serialized origin: scheme "://" host [":" port]) names
// the site that `host` (the Host header: host [":" port]) was sent to, over
// the scheme the request came in by. Host names compare ignoring ASCII case;
// a missing port is the scheme's default. "null", a path, user information or
// anything malformed is no match.
bool OriginMatchesHost(std::string_view origin, std::string_view host, bool tls);

}  // namespace zr::host::auth
