/*
 * Copies attributes from one element and latches the first miss, which nothing here resets.
 */
#include "handlers/AttributeReader.h"

namespace zr::certificateManagement {

void tAttributeReader::ReadAttribute(const tav::String& name, tav::String& value) {
  if (succeeded_ && !element_->GetAttribute(name, value)) {
    succeeded_ = false;
  }
}

}  // namespace zr::certificateManagement
