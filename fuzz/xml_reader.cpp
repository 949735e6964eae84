// The XML reader on arbitrary bodies: it answers with one of its statuses,
// leaves the caller's document alone on failure, and whatever it reads the
// writer turns back into a body that reads again.

#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLReader.h"
#include "xml/XMLWriter.h"

namespace {

using zr::certificateManagement::ReadXMLDocument;
using zr::certificateManagement::tXMLDocument;
using zr::certificateManagement::tXMLElement;
using zr::certificateManagement::WriteXMLDocument;
using zr::certificateManagement::testing::tMemoryInputStream;
using zr::certificateManagement::testing::tMemoryOutputStream;

constexpr std::int32_t kParseError = -1967362027;
constexpr std::int32_t kNoBuffer = -375201;

std::string Written(const tXMLDocument& document) {
  tMemoryOutputStream out;
  WriteXMLDocument(out, document);
  return out.Text();
}

tXMLDocument Prepared() {
  tXMLDocument document("1.0", "UTF-8");
  document.GetRoot().SetName("prepared");
  document.GetRoot().SetAttribute("kept", "yes");
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tMemoryInputStream in(std::string(reinterpret_cast<const char*>(data), size));
  tXMLDocument document = Prepared();
  const std::string before = Written(document);
  const std::int32_t status = ReadXMLDocument(in, document);
  FUZZ_CHECK(status == 0 || status == kParseError || status == kNoBuffer);
  if (status != 0) {
    FUZZ_CHECK(Written(document) == before);
    return 0;
  }

  // Responses are always UTF-8; a body declaring another encoding keeps that
  // name although its strings are UTF-8, so only UTF-8 documents must read back.
  const std::string text = Written(document);
  if (zr::tav::String("UTF-8").Compare(document.GetEncoding()) == 0) {
    tMemoryInputStream again(text);
    tXMLDocument reread("1.0", "UTF-8");
    FUZZ_CHECK(ReadXMLDocument(again, reread) == 0);
    const zr::tav::String& name = document.GetRoot().GetName();
    const zr::tav::String& name_again = reread.GetRoot().GetName();
    FUZZ_CHECK(std::string(name_again.CStr(), name_again.Length()) ==
               std::string(name.CStr(), name.Length()));
    FUZZ_CHECK(reread.GetRoot().GetChildren().size() == document.GetRoot().GetChildren().size());
  }
  return 0;
}
