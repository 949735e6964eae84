#include "platform/host/internal/ZeroBytes.h"

#include <cstring>

namespace zr::host::internal {
namespace {

// libmicrohttpd 0.9.75 keeps the head in its read buffer, line after line,
// and hands out pointers into it: the method at the start, the target, the
// version, then each field's name and value. It overwrites the blank after
// the method, the colons and the line ends with zero bytes, so the bytes
// between two pieces are only separators, unless the client's own zero byte
// cut a piece short and the rest of it lies there unseen. Addresses are
// compared as integers: the pieces are the library's, not one array of ours.
std::uintptr_t AddressOf(const char* text) noexcept {
  return reinterpret_cast<std::uintptr_t>(text);
}

// From the end of one line's last piece to the start of the next line: its
// CR and LF, or a bare LF. A zero byte where the CR belongs is the one cut
// that leaves no trace; it hides nothing but itself.
bool IsLineEnd(std::uintptr_t from, std::uintptr_t to) noexcept {
  return to > from && to - from <= 2;
}

struct tFieldWalk {
  std::uintptr_t line_end;  // of the line before the next field
  std::uintptr_t head_end;
  bool hidden = false;
};

MHD_Result WalkField(void* cls, enum MHD_ValueKind, const char* key, size_t key_size,
                     const char* value, size_t value_size) {
  auto& walk = *static_cast<tFieldWalk*>(cls);
  const std::uintptr_t key_at = AddressOf(key);
  // The value starts after the colon and the blanks before it; a folded
  // line's name lies elsewhere (0.9.75 glues the next line onto it), and its
  // bytes cannot be accounted for either.
  const std::uintptr_t value_at = value != nullptr ? AddressOf(value) : key_at + key_size + 1;
  if (key == nullptr || !IsLineEnd(walk.line_end, key_at) || value_at < key_at + key_size + 1 ||
      value_at + value_size >= walk.head_end) {
    walk.hidden = true;
    return MHD_NO;
  }
  walk.line_end = value_at + value_size;
  return MHD_YES;
}

}  // namespace

bool HeadLayoutIsKnown() noexcept {
  static const bool known = std::strcmp(MHD_get_version(), "0.9.75") == 0;
  return known;
}

bool HeadHoldsZeroByte(MHD_Connection* connection, std::uintptr_t target_address,
                       std::size_t target_size, const char* method, const char* version) {
  if (!HeadLayoutIsKnown()) {
    return false;
  }
  const MHD_ConnectionInfo* size =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (size == nullptr || method == nullptr || version == nullptr) {
    return true;
  }
  const std::uintptr_t start = AddressOf(method);
  const std::uintptr_t end = start + size->header_size;
  const std::size_t method_size = std::strlen(method);
  const std::uintptr_t version_at = AddressOf(version);
  // The request line: the method, its blank, any further blanks, the target,
  // one blank (others before it belong to the target) and the version.
  if (target_address <= start + method_size || version_at >= end ||
      target_address > version_at || version_at - target_address != target_size + 1) {
    return true;
  }
  for (std::uintptr_t at = start + method_size + 1; at < target_address; ++at) {
    if (method[at - start] != ' ') {
      return true;
    }
  }
  tFieldWalk walk{version_at + std::strlen(version), end};
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, WalkField, &walk);
  if (walk.hidden || walk.line_end >= end) {
    return true;
  }
  // The last line's end and the empty line that ends the head.
  const std::uintptr_t rest = end - walk.line_end;
  return rest < 2 || rest > 4;
}

bool FieldsHoldZeroByte(const tFieldList& fields) noexcept {
  for (const auto& [name, value] : fields) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace zr::host::internal
