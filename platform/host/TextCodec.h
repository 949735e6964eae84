#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::host {

// Text handling at the protocol edge. None of it consults the process
// locale: the host must decode the same request the same way whatever
// LC_CTYPE the plug-in needs.

// Percent-decodes a URL component. With `plus_is_space` a '+' stands for a
// space (form encoding); in a path it is a literal '+'. A '%' that is not
// followed by two hex digits is kept as it is.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// Percent-encodes everything but unreserved characters; a space becomes '+'.
std::string FormEncode(std::string_view text);

// Splits an application/x-www-form-urlencoded text into decoded pairs, in
// order. A piece without '=' is a field with an empty value; empty pieces
// are skipped.
std::vector<std::pair<std::string, std::string>> ParseFormEncoded(std::string_view text);

// Strict UTF-8 to UTF-32: no overlong forms, surrogates or values beyond
// U+10FFFF. Returns nothing when the text is not UTF-8.
std::optional<std::wstring> DecodeUtf8Strict(std::string_view text);

// UTF-8 to UTF-32 for texts a client chose freely (file and field names):
// every byte that does not start a valid sequence becomes U+FFFD.
std::wstring DecodeUtf8Lenient(std::string_view text);

// UTF-32 to UTF-8; a unit that is not a Unicode scalar value becomes U+FFFD.
std::string EncodeUtf8(std::wstring_view text);

// ASCII-only case-insensitive equality, for header and media-type names.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace zr::host
