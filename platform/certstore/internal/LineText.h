#pragma once

#include <string>
#include <string_view>

namespace zr::certstore::internal {

// A name as the admin tool prints it: one line that no certificate can end
// early or rewrite on a terminal. Takes SanitizeText's output (valid UTF-8)
// and writes a backslash as "\\", tab, line feed and carriage return as
// "\t", "\n" and "\r", and every other control character (U+0000-U+001F,
// U+007F-U+009F) as "\xNN" of its code point. Everything else stays as it is.
std::string EscapeForLine(std::string_view clean);

}  // namespace zr::certstore::internal
