#pragma once

#include <cstddef>
#include <string>

namespace zr::certstore::internal {

// Certificates carry whatever bytes their issuer chose, and the listing puts
// them into XML attributes. The result is valid UTF-8 holding only characters
// XML 1.0 allows: every invalid or overlong sequence, surrogate, NUL, other
// C0 control except tab, line feed and carriage return, and U+FFFE/U+FFFF
// becomes U+FFFD.
std::string SanitizeText(const char* bytes, std::size_t count);
inline std::string SanitizeText(const std::string& text) {
  return SanitizeText(text.data(), text.size());
}

// True when SanitizeText would return the bytes unchanged.
bool IsCleanText(const char* bytes, std::size_t count);

}  // namespace zr::certstore::internal
