#pragma once

#include "tav/StringBase.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement::internal {

// Direct access to the parts of elements and documents for the reader, which
// appends text runs and relinks finished children without copying them, and
// hands the read tree over without a step that could fail halfway.
struct tXMLTreeAccess {
  static tXMLElementList& Children(tXMLElement& element) noexcept { return element.children_; }
  static tXMLAttributeMap& Attributes(tXMLElement& element) noexcept {
    return element.attributes_;
  }
  static tav::String& Text(tXMLElement& element) noexcept { return element.text_; }

  // Exchanges the whole content of two elements; never allocates.
  static void Swap(tXMLElement& a, tXMLElement& b) noexcept { a.Swap(b); }

  static tav::String& Version(tXMLDocument& document) noexcept { return document.version_; }
  static tav::String& Encoding(tXMLDocument& document) noexcept { return document.encoding_; }
};

}  // namespace zr::certificateManagement::internal
