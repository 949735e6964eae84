#pragma once

// What every XML answer of the plug-ins is: one document whose root carries
// an integer "status". A broken promise aborts, as FUZZ_CHECK does.

#include <cstdlib>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLDocument.h"
#include "xml/XMLReader.h"

// Reads `output` into `document` and returns the root's status.
inline long StatusOfAnswer(const std::string& output, zr::certificateManagement::tXMLDocument& document) {
  zr::certificateManagement::testing::tMemoryInputStream response(output);
  FUZZ_CHECK(zr::certificateManagement::ReadXMLDocument(response, document) == 0);
  zr::tav::String status_text;
  FUZZ_CHECK(document.GetRoot().GetAttribute("status", status_text));
  char* end = nullptr;
  const long status = std::strtol(status_text.CStr(), &end, 10);
  FUZZ_CHECK(end != status_text.CStr() && *end == '\0');
  return status;
}
