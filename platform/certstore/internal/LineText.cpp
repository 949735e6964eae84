#include "platform/certstore/internal/LineText.h"

namespace zr::certstore::internal {
namespace {

void AppendHex(std::string& out, unsigned code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[code >> 4];
  out += kDigits[code & 0xFu];
}

}  // namespace

std::string EscapeForLine(std::string_view clean) {
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(clean[i]);
    switch (byte) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (byte < 0x20u || byte == 0x7Fu) {
      AppendHex(out, byte);
    } else if (const unsigned char next =
                   i + 1 < clean.size() ? static_cast<unsigned char>(clean[i + 1]) : 0;
               byte == 0xC2u && next >= 0x80u && next < 0xA0u) {
      // U+0080-U+009F, whose code point is the second byte: a terminal may
      // take U+009B as the start of a control sequence, like ESC [.
      AppendHex(out, next);
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace zr::certstore::internal
