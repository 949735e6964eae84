#include "xml/XMLReader.h"

#include <expat.h>

#include <climits>
#include <exception>
#include <memory>

#include "tav/StringBase.h"
#include "xml/internal/XMLTreeAccess.h"
#include "xml/internal/XMLReaderModes.h"

namespace zr::certificateManagement {

namespace {

constexpr std::int32_t kStatusNoData = -200467;
constexpr std::int32_t kStatusNoBuffer = -375201;
constexpr std::int32_t kStatusParseError = -1967362027;

using internal::tXMLCloseMode;
using internal::tXMLTreeAccess;

struct tXMLParseContext {
  tav::String version;
  tav::String encoding;
  // Outermost first; the document element stays on it after its end tag.
  tXMLElementList open_elements;
  std::int32_t status = 0;

  XML_Parser parser = nullptr;
  tXMLCloseMode close_mode = tXMLCloseMode::kRelink;
  bool too_deep = false;
  // An exception must not unwind through expat's C frames: the callback that
  // caught it stops the parser and the reader rethrows it once expat returned.
  std::exception_ptr failure;

  // Expat may still deliver a callback or two after being stopped.
  bool Stopped() const noexcept { return too_deep || failure != nullptr; }

  void Fail() noexcept {
    failure = std::current_exception();
    XML_StopParser(parser, XML_FALSE);
  }
};

struct tParserFree {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using tParserHolder = std::unique_ptr<std::remove_pointer_t<XML_Parser>, tParserFree>;

void XMLCALL OnStartElement(void* user_data, const XML_Char* name, const XML_Char** attributes) {
  auto* context = static_cast<tXMLParseContext*>(user_data);
  if (context->Stopped()) {
    return;
  }
  if (context->open_elements.size() >= kMaxXMLNestingDepth) {
    context->too_deep = true;
    XML_StopParser(context->parser, XML_FALSE);
    return;
  }
  try {
    tXMLElement& top = context->open_elements.emplace_back(name);
    tXMLAttributeMap& map = tXMLTreeAccess::Attributes(top);
    for (const XML_Char** pair = attributes; *pair != nullptr; pair += 2) {
      // The same result as SetAttribute, without first building the name and
      // value as temporaries: an insertion builds the node once, and a name
      // already present (differing in letter case) keeps its spelling and
      // takes the later value.
      const auto [slot, inserted] = map.emplace(pair[0], pair[1]);
      if (!inserted) {
        slot->second.Assign(pair[1]);
      }
    }
  } catch (...) {
    context->Fail();
  }
}

void XMLCALL OnEndElement(void* user_data, const XML_Char* /*name*/) {
  auto* context = static_cast<tXMLParseContext*>(user_data);
  tXMLElementList& open = context->open_elements;
  if (context->Stopped() || open.size() < 2) {
    return;
  }
  const auto top = std::prev(open.end());
  tXMLElement& parent = *std::prev(top);
  if (context->close_mode == tXMLCloseMode::kRelink) {
    tXMLElementList& children = tXMLTreeAccess::Children(parent);
    children.splice(children.end(), open, top);
    return;
  }
  try {
    parent.AddChild(*top);
    open.pop_back();
  } catch (...) {
    context->Fail();
  }
}

void XMLCALL OnCharacterData(void* user_data, const XML_Char* data, int length) {
  auto* context = static_cast<tXMLParseContext*>(user_data);
  if (context->Stopped() || context->open_elements.empty() || length <= 0) {
    return;
  }
  try {
    // Appending in place keeps text split into many runs linear. Most
    // elements have a single run: taken in an exact fit, a short one stays in
    // the block the empty text already has instead of moving to a doubled one.
    tav::String& text = tXMLTreeAccess::Text(context->open_elements.back());
    const auto count = static_cast<std::uint32_t>(length);
    if (text.IsEmpty()) {
      text.Assign(data, count);
    } else {
      text.Append(data, count);
    }
  } catch (...) {
    context->Fail();
  }
}

void XMLCALL OnXMLDeclaration(void* user_data, const XML_Char* version, const XML_Char* encoding,
                              int /*standalone*/) {
  auto* context = static_cast<tXMLParseContext*>(user_data);
  if (context->Stopped()) {
    return;
  }
  try {
    if (version != nullptr) {
      context->version.Assign(version);
    }
    if (encoding != nullptr) {
      context->encoding.Assign(encoding);
    }
  } catch (...) {
    context->Fail();
  }
}

}  // namespace

namespace internal {

std::int32_t ReadXMLDocument(iInputStream& stream, tXMLDocument& document, tXMLCloseMode mode) {
  tParserHolder parser(XML_ParserCreate(nullptr));
  if (parser == nullptr) {
    return kStatusNoBuffer;
  }
  tXMLParseContext context;
  context.parser = parser.get();
  context.close_mode = mode;
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), OnStartElement, OnEndElement);
  XML_SetCharacterDataHandler(parser.get(), OnCharacterData);
  XML_SetXmlDeclHandler(parser.get(), OnXMLDeclaration);

  const std::uint32_t size = stream.GetSize(&context.status);
  if (size == 0) {
    return kStatusNoData;
  }
  // Detect and prevent integer overflow: the parser takes a signed int length.
  if (size > static_cast<std::uint32_t>(INT_MAX)) {
    return kStatusNoBuffer;
  }
  const int length = static_cast<int>(size);
  void* buffer = XML_GetBuffer(parser.get(), length);
  if (buffer == nullptr) {
    return kStatusNoBuffer;
  }
  context.status = stream.Read(static_cast<char*>(buffer), size);
  if (context.status != 0) {
    return context.status;
  }
  // The size counts the zero byte the host appends; it is read, not parsed.
  const XML_Status parsed = XML_ParseBuffer(parser.get(), length - 1, XML_TRUE);
  // Released before anything is handed over, so no callback can run later;
  // this also gives its buffer back before the caller gets the tree.
  parser.reset();
  context.parser = nullptr;
  if (context.failure != nullptr) {
    std::rethrow_exception(context.failure);
  }
  if (parsed != XML_STATUS_OK || context.too_deep || context.open_elements.empty()) {
    return kStatusParseError;
  }
  // Handed over by exchange, which cannot fail, so the document is either
  // left as it was or receives all of the result. The former root and strings
  // go with the context.
  tXMLTreeAccess::Swap(document.GetRoot(), context.open_elements.front());
  if (!context.version.IsEmpty()) {
    tXMLTreeAccess::Version(document).Swap(context.version);
  }
  if (!context.encoding.IsEmpty()) {
    tXMLTreeAccess::Encoding(document).Swap(context.encoding);
  }
  return context.status;
}

}  // namespace internal

std::int32_t ReadXMLDocument(iInputStream& stream, tXMLDocument& document) {
  return internal::ReadXMLDocument(stream, document, internal::tXMLCloseMode::kRelink);
}

}  // namespace zr::certificateManagement
