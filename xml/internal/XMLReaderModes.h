#pragma once

#include <cstdint>

#include "http/iInputStream.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement::internal {

// How a finished element reaches its parent: relinked as it is, or copied and
// the original destroyed. Both give the same tree; the copy costs a subtree
// copy for every ancestor that closes after it. The benchmark compares them.
enum class tXMLCloseMode { kRelink, kCopy };

std::int32_t ReadXMLDocument(iInputStream& stream, tXMLDocument& document, tXMLCloseMode mode);

}  // namespace zr::certificateManagement::internal
