#include "xml/XMLWriter.h"

#include <optional>

#include "tav/SafeInteger.h"

namespace zr::certificateManagement {

namespace {

const char* EntityFor(char c) noexcept {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return nullptr;
  }
}

void WriteIndent(iOutputStream& stream, std::int32_t depth) {
  for (std::int32_t level = 0; level < depth; ++level) {
    stream.Write("   ");
  }
}

bool HasMarkup(const tav::String& text) noexcept {
  for (const char* at = text.Begin(); at != text.End(); ++at) {
    if (EntityFor(*at) != nullptr) {
      return true;
    }
  }
  return false;
}

// The escaped form of `text`: the string itself when it holds no markup,
// otherwise an escaped private copy made in `storage`. Either way the element
// is not changed; an empty string allocates, so the common case makes none.
const tav::String& Escaped(const tav::String& text, std::optional<tav::String>& storage) {
  if (!HasMarkup(text)) {
    return text;
  }
  EscapeXML(storage.emplace(text));
  return *storage;
}

std::int32_t WriteEscaped(iOutputStream& stream, const tav::String& text) {
  std::optional<tav::String> storage;
  return stream.Write(Escaped(text, storage));
}

}  // namespace

void EscapeXML(tav::String& text) {
  const char* const begin = text.Begin();
  const char* const end = text.End();
  const char* first = begin;
  while (first != end && EntityFor(*first) == nullptr) {
    ++first;
  }
  if (first == end) {
    return;
  }
  tav::String escaped;
  escaped.Reserve((tav::SafeInteger(text.Length()) + 5u).Get());
  escaped.Append(begin, static_cast<std::uint32_t>(first - begin));
  // Runs without markup are appended whole rather than byte by byte.
  const char* run = first;
  for (const char* at = first; at != end; ++at) {
    const char* entity = EntityFor(*at);
    if (entity != nullptr) {
      escaped.Append(run, static_cast<std::uint32_t>(at - run));
      escaped.Append(entity);
      run = at + 1;
    }
  }
  escaped.Append(run, static_cast<std::uint32_t>(end - run));
  text.Swap(escaped);
}

std::int32_t WriteXMLElement(iOutputStream& stream, const tXMLElement& element,
                             std::int32_t depth) {
  WriteIndent(stream, depth);
  std::optional<tav::String> name_storage;
  const tav::String& name = Escaped(element.GetName(), name_storage);
  stream.Write("<");
  stream.Write(name);
  for (const auto& [attribute, value] : element.GetAttributes()) {
    stream.Write(" ");
    WriteEscaped(stream, attribute);
    stream.Write("=\"");
    WriteEscaped(stream, value);
    stream.Write("\"");
  }
  const tXMLElementList& children = element.GetChildren();
  if (children.empty()) {
    if (element.GetText().IsEmpty()) {
      return stream.Write("/>\n");
    }
    stream.Write(">");
    WriteEscaped(stream, element.GetText());
    stream.Write("</");
    stream.Write(name);
    return stream.Write(">\n");
  }
  stream.Write(">\n");
  for (const tXMLElement& child : children) {
    WriteXMLElement(stream, child, depth + 1);
  }
  WriteIndent(stream, depth);
  stream.Write("</");
  stream.Write(name);
  return stream.Write(">\n");
}

std::int32_t WriteXMLDocument(iOutputStream& stream, const tXMLDocument& document) {
  stream.SetMimeType("text/xml");
  stream.Write("<?xml version=\"");
  stream.Write(document.GetVersion());
  stream.Write("\" encoding=\"");
  stream.Write(document.GetEncoding());
  stream.Write("\"?>\n");
  WriteXMLElement(stream, document.GetRoot(), 0);
  return stream.Flush();
}

}  // namespace zr::certificateManagement
