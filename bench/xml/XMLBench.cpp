// Reading: ReadXMLDocument against expat alone on the same bytes, and the
// reader relinking finished elements into their parents against copying
// them. Writing: WriteXMLDocument against libxml2's text writer and pugixml's
// save, all into memory that is kept from one iteration to the next; and the
// two costs that bound any writer here: a bare walk over the tree, and the
// stream receiving the writer's calls without the writer. Run with
// --benchmark_repetitions=3 and compare the medians of one run.

#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/xmlwriter.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bench/xml/BenchDocuments.h"
#include "xml/XMLDocument.h"
#include "xml/XMLReader.h"
#include "xml/XMLWriter.h"
#include "xml/internal/XMLReaderModes.h"

namespace zr::certificateManagement::bench {
namespace {

const std::string& Body(int which) {
  static const std::string request = Written(RequestDocument());
  static const std::string small = Written(CertificateList(100 * 1024));
  static const std::string large = Written(CertificateList(7 * 1024 * 1024));
  static const std::string at_limit = Nested(kMaxXMLNestingDepth);
  static const std::string past_limit = Nested(1000000);
  switch (which) {
    case 0:
      return request;
    case 1:
      return small;
    case 2:
      return large;
    case 3:
      return at_limit;
    default:
      return past_limit;
  }
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}
void XMLCALL NoDeclaration(void*, const XML_Char*, const XML_Char*, int) {}

// The same work expat does under the reader, with nothing built.
void BM_ExpatAlone(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, NoStart, NoEnd);
    XML_SetCharacterDataHandler(parser, NoText);
    XML_SetXmlDeclHandler(parser, NoDeclaration);
    const int size = static_cast<int>(body.size() + 1);
    void* buffer = XML_GetBuffer(parser, size);
    std::memcpy(buffer, body.c_str(), static_cast<std::size_t>(size));
    const XML_Status status = XML_ParseBuffer(parser, size - 1, XML_TRUE);
    benchmark::DoNotOptimize(status);
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The caller's destruction of the read document is not the reader's work and
// stays out of the timing; its effect on the heap the next read meets does
// not.
void ReadWith(benchmark::State& state, internal::tXMLCloseMode mode) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  const std::int32_t expected = state.range(0) == 4 ? -1967362027 : 0;
  for (auto _ : state) {
    tStringInputStream stream(body);
    auto document = std::make_unique<tXMLDocument>("1.0", "UTF-8");
    if (internal::ReadXMLDocument(stream, *document, mode) != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(document.get());
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadXMLDocument(benchmark::State& state) {
  ReadWith(state, internal::tXMLCloseMode::kRelink);
}

void BM_ReadXMLDocumentCopyingChildren(benchmark::State& state) {
  ReadWith(state, internal::tXMLCloseMode::kCopy);
}

// 0: 1 KB request, 1: 100 KB list, 2: 7 MB list, 3: nested to the limit,
// 4: nested a million levels (rejected).
BENCHMARK(BM_ExpatAlone)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadXMLDocument)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadXMLDocumentCopyingChildren)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// 0: 1 KB request, 1: 100 KB list, 2: 7 MB list; built once, outside the
// timing.
const tXMLDocument& Document(std::int64_t which) {
  static const tXMLDocument request = RequestDocument();
  static const tXMLDocument small = CertificateList(100 * 1024);
  static const tXMLDocument large = CertificateList(7 * 1024 * 1024);
  return which == 0 ? request : which == 1 ? small : large;
}

void BM_WriteXMLDocument(benchmark::State& state) {
  const tXMLDocument& document = Document(state.range(0));
  tStringOutputStream stream;
  std::size_t bytes = 0;
  for (auto _ : state) {
    stream.Clear();
    WriteXMLDocument(stream, document);
    bytes = stream.Size();
    benchmark::DoNotOptimize(stream.Data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

const xmlChar* X(const tav::String& text) { return reinterpret_cast<const xmlChar*>(text.CStr()); }

void WriteWithLibxml2(xmlTextWriterPtr writer, const tXMLElement& element) {
  xmlTextWriterStartElement(writer, X(element.GetName()));
  for (const auto& [name, value] : element.GetAttributes()) {
    xmlTextWriterWriteAttribute(writer, X(name), X(value));
  }
  if (element.GetChildren().empty()) {
    if (!element.GetText().IsEmpty()) {
      xmlTextWriterWriteString(writer, X(element.GetText()));
    }
  } else {
    for (const tXMLElement& child : element.GetChildren()) {
      WriteWithLibxml2(writer, child);
    }
  }
  xmlTextWriterEndElement(writer);
}

void BM_Libxml2TextWriter(benchmark::State& state) {
  const tXMLDocument& document = Document(state.range(0));
  std::size_t bytes = 0;
  xmlBufferPtr buffer = xmlBufferCreate();
  for (auto _ : state) {
    xmlBufferEmpty(buffer);
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    xmlTextWriterSetIndent(writer, 1);
    xmlTextWriterSetIndentString(writer, reinterpret_cast<const xmlChar*>("   "));
    xmlTextWriterStartDocument(writer, document.GetVersion().CStr(), document.GetEncoding().CStr(),
                               nullptr);
    WriteWithLibxml2(writer, document.GetRoot());
    xmlTextWriterEndDocument(writer);
    xmlFreeTextWriter(writer);
    bytes = static_cast<std::size_t>(xmlBufferLength(buffer));
    benchmark::DoNotOptimize(xmlBufferContent(buffer));
  }
  xmlBufferFree(buffer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BuildPugi(pugi::xml_node parent, const tXMLElement& element) {
  pugi::xml_node node = parent.append_child(element.GetName().CStr());
  for (const auto& [name, value] : element.GetAttributes()) {
    node.append_attribute(name.CStr()).set_value(value.CStr());
  }
  if (element.GetChildren().empty()) {
    if (!element.GetText().IsEmpty()) {
      node.append_child(pugi::node_pcdata).set_value(element.GetText().CStr());
    }
  } else {
    for (const tXMLElement& child : element.GetChildren()) {
      BuildPugi(node, child);
    }
  }
}

class tPugiStringWriter : public pugi::xml_writer {
 public:
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

void BM_PugixmlSave(benchmark::State& state) {
  const tXMLDocument& document = Document(state.range(0));
  pugi::xml_document dom;
  pugi::xml_node declaration = dom.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value(document.GetVersion().CStr());
  declaration.append_attribute("encoding").set_value(document.GetEncoding().CStr());
  BuildPugi(dom, document.GetRoot());
  tPugiStringWriter writer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    writer.text.clear();
    dom.save(writer, "   ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    bytes = writer.text.size();
    benchmark::DoNotOptimize(writer.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// What any writer of this tree pays before it writes a byte: reaching every
// element and attribute node once, reading only the lengths of the strings.
// The writer walks the tree twice, once to allocate what the writing needs
// and once to write, so on a tree larger than the caches this bounds it.
void BM_TreeWalkAlone(benchmark::State& state) {
  const tXMLDocument& document = Document(state.range(0));
  for (auto _ : state) {
    std::uint64_t lengths = 0;
    std::vector<std::pair<const tXMLElement*, tXMLElementList::const_iterator>> open;
    const tXMLElement* current = &document.GetRoot();
    for (;;) {
      lengths += current->GetName().Length() + current->GetText().Length();
      for (const auto& [name, value] : current->GetAttributes()) {
        lengths += name.Length() + value.Length();
      }
      if (!current->GetChildren().empty()) {
        open.emplace_back(current, current->GetChildren().begin());
      }
      while (!open.empty() && open.back().second == open.back().first->GetChildren().end()) {
        open.pop_back();
      }
      if (open.empty()) {
        break;
      }
      current = &*open.back().second++;
    }
    benchmark::DoNotOptimize(lengths);
  }
}

// Every call the writer makes on the stream, in order, to be made again
// without the writer: a text literal, or one of the strings kept here.
class tCallRecorder : public iOutputStream {
 public:
  struct tCall {
    const char* literal;
    const tav::String* text;
  };

  std::int32_t SetMimeType(const char*) override { return 0; }
  std::int32_t Write(const void*, std::uint32_t) override { return -1; }
  std::int32_t Write(const tav::ByteArray&) override { return -1; }
  std::int32_t Write(const tav::String& text) override {
    kept_.push_back(text);
    calls_.push_back({nullptr, &kept_.back()});
    return 0;
  }
  std::int32_t Write(const char* text) override {
    calls_.push_back({text, nullptr});
    return 0;
  }
  std::int32_t Flush() override { return 0; }

  const std::vector<tCall>& Calls() const noexcept { return calls_; }

 private:
  std::deque<tav::String> kept_;
  std::vector<tCall> calls_;
};

// The same calls with the same bytes, made on the same stream by a plain
// loop: what the receiving end costs, whatever writes to it.
void BM_StreamAlone(benchmark::State& state) {
  tCallRecorder recorder;
  WriteXMLDocument(recorder, Document(state.range(0)));
  tStringOutputStream sink;
  iOutputStream& stream = sink;
  for (auto _ : state) {
    sink.Clear();
    for (const tCallRecorder::tCall& call : recorder.Calls()) {
      if (call.literal != nullptr) {
        stream.Write(call.literal);
      } else {
        stream.Write(*call.text);
      }
    }
    stream.Flush();
    benchmark::DoNotOptimize(sink.Data());
  }
  state.counters["writes"] = static_cast<double>(recorder.Calls().size());
}

BENCHMARK(BM_WriteXMLDocument)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamAlone)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeWalkAlone)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2TextWriter)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PugixmlSave)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zr::certificateManagement::bench

BENCHMARK_MAIN();
