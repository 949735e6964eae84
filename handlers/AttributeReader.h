#pragma once

#include "tav/StringBase.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {

// Reads several attributes of one element and tells once whether all were
// there. After the first missing attribute every later read does nothing, so
// its output keeps whatever it held.
class tAttributeReader {
 public:
  // The element is not copied; it must outlive the reader.
  explicit tAttributeReader(const tXMLElement& element) noexcept : element_(&element) {}

  // Names are matched ignoring ASCII letter case.
  void ReadAttribute(const tav::String& name, tav::String& value);
  bool Succeeded() const noexcept { return succeeded_; }

 private:
  const tXMLElement* element_;
  bool succeeded_ = true;
};

}  // namespace zr::certificateManagement
