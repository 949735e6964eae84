/*
 * Fills the document's members by copying the arguments, root first, so a string copy that throws
 * releases the root already built.
 */
#include "xml/XMLDocument.h"

namespace zr::certificateManagement {

tXMLDocument::tXMLDocument(const tav::String& version, const tav::String& encoding)
    : version_(version), encoding_(encoding) {}

tXMLDocument::tXMLDocument(const tXMLElement& root, const tav::String& version,
                           const tav::String& encoding)
    : root_(root), version_(version), encoding_(encoding) {}

}  // namespace zr::certificateManagement
