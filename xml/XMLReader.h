#pragma once

#include <cstdint>

#include "http/iInputStream.h"
#include "xml/XMLDocument.h"

namespace zr::certificateManagement {

// Deepest element nesting a body may have, the document element counting as
// level 1. Request documents are a few levels deep; the bound keeps the
// recursive copy, destruction and writing of a read tree far from the stack's
// limits and stops a body of nested start tags from costing quadratic time.
// A deeper body is rejected like any other parse error.
inline constexpr std::uint32_t kMaxXMLNestingDepth = 256;

// Parses the whole body of `stream` into `document`. Statuses:
//   0            the body was well-formed; the root, and where declared the
//                version and encoding, hold what was read;
//   -200467      the stream reports a size of 0;
//   -375201      the size does not fit the parser's length, or the parser or
//                its buffer cannot be had;
//   -1967362027  the parser rejected the body, or it nests deeper than
//                kMaxXMLNestingDepth;
//   other        the stream's read status, unchanged.
// On every status but 0 the document is left exactly as it was. Allocation
// failure raises std::bad_alloc, also leaving the document untouched.
std::int32_t ReadXMLDocument(iInputStream& stream, tXMLDocument& document);

}  // namespace zr::certificateManagement
