#pragma once

#include <cstdint>

#include "http/iOutputStream.h"
#include "tav/StringBase.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {

// Replaces & < > " ' by their entity references in place. A string without
// any of them is left untouched, without a copy. Existing references are
// escaped again: an ampersand is always replaced.
void EscapeXML(tav::String& text);

// Writes `element` and its subtree, its own lines indented by three spaces per
// depth level, piece by piece. Returns the status of its own last write; the
// results of the other writes are not examined. Everything the writing needs
// is allocated before its first write: running out of memory raises
// std::bad_alloc with nothing written, never halfway through.
std::int32_t WriteXMLElement(iOutputStream& stream, const tXMLElement& element,
                             std::int32_t depth);

// Sets the MIME type "text/xml", writes the declaration line and the root,
// then flushes. Returns the flush's status: a failing write does not stop the
// writer and is not reported. Running out of memory raises std::bad_alloc
// before the MIME type is set, leaving the stream untouched.
std::int32_t WriteXMLDocument(iOutputStream& stream, const tXMLDocument& document);

}  // namespace zr::certificateManagement
