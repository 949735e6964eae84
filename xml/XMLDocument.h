#pragma once

#include "tav/StringBase.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {

// A root element with the version and encoding written into the declaration.
// Neither string is checked: both are carried and written out unchanged.
class tXMLDocument {
 public:
  // The root is an empty element.
  tXMLDocument(const tav::String& version, const tav::String& encoding);
  // The root is a deep copy of `root`.
  tXMLDocument(const tXMLElement& root, const tav::String& version, const tav::String& encoding);

  tXMLElement& GetRoot() noexcept { return root_; }
  const tXMLElement& GetRoot() const noexcept { return root_; }

  const tav::String& GetVersion() const noexcept { return version_; }
  void SetVersion(const tav::String& version) { version_ = version; }

  const tav::String& GetEncoding() const noexcept { return encoding_; }
  void SetEncoding(const tav::String& encoding) { encoding_ = encoding; }

 private:
  friend struct internal::tXMLTreeAccess;

  tXMLElement root_;
  tav::String version_;
  tav::String encoding_;
};

}  // namespace zr::certificateManagement
