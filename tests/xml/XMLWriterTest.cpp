/*
 * Runs the XML escaper and writer against in-memory streams and compares what arrives with
 * expected text written out by hand or built by a simple local routine. The escaping tests work on
 * single strings; the writer tests build element trees, wrap them in a document and look at the
 * joined text, the separate pieces, the order of calls and the returned status. Trees have to be
 * built from the leaves up, because adding a child stores a deep copy. The last test makes
 * allocations fail one after another and expects either no call on the stream or the complete
 * answer.
 */
#include "xml/XMLWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MemoryStreams.h"
#include "tests/xml/XMLTestSupport.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {
namespace {

using testing::tMemoryOutputStream;
using tCallKind = tMemoryOutputStream::tCallKind;

// Has to match the version and encoding that Written passes, since expected texts put it in front
// of the body.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The plain reading of the replacement table, one byte at a time.
std::string Escape(const std::string& text) {
  // Replacements go to a separate string and are not read again, so each input byte is escaped
  // exactly once: "&amp;" becomes "&amp;amp;".
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

tav::String ToString(const std::string& text) {
  // The length is passed explicitly, so the text is not cut at a zero byte.
  return tav::String(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string Written(const tXMLElement& root) {
  tMemoryOutputStream stream;
  // The returned status is dropped here; tests that care about it call the writer directly.
  WriteXMLDocument(stream, tXMLDocument(root, "1.0", "UTF-8"));
  return stream.Text();
}

TEST(EscapeXMLTest, ReplacesTheFiveMarkupCharactersOnly) {
  struct {
    const char* label;
    std::string input;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"no markup", "plain text 123", "plain text 123"},
      {"ampersand", "a&b", "a&amp;b"},
      {"less-than", "<", "&lt;"},
      {"greater-than", ">", "&gt;"},
      {"double quote", "\"", "&quot;"},
      {"apostrophe", "'", "&apos;"},
      {"all five in a row", "&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      {"an existing reference is escaped again", "&amp;", "&amp;amp;"},
      {"markup at both ends", "<x>", "&lt;x&gt;"},
      {"control and high bytes pass", "\t\r\n\x01\x80\xFF", "\t\r\n\x01\x80\xFF"},
      {"high bytes beside markup", "\xC3\xA9&\xC3\xA9", "\xC3\xA9&amp;\xC3\xA9"},
      {"zero byte kept", std::string("a\0<", 3), std::string("a\0&lt;", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tav::String text(c.input.data(), static_cast<std::uint32_t>(c.input.size()));
    EscapeXML(text);
    // Reading back by length rather than up to the terminator is what makes the zero-byte case
    // meaningful: three bytes go in, and all six of 'a', zero and "&lt;" must come out.
    EXPECT_EQ(std::string(text.CStr(), text.Length()), c.expected);
  }
}

TEST(EscapeXMLTest, FindsMarkupAtEveryPositionOfEveryLength) {
  // The scan tests whole words and chunks, the last overlapping the one
  // before; a markup byte must be found wherever it stands, for lengths on
  // both sides of each word and chunk size. Bytes one away from each markup
  // character's value must not count.
  const std::string near_misses = "\x21\x23\x25\x28\x3B\x3D\x3F\xA6\xBC";
  for (std::size_t length = 1; length <= 40; ++length) {
    for (const char markup : {'&', '<', '>', '"', '\''}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string input;
        for (std::size_t i = 0; i < length; ++i) {
          // The filler repeats nine bytes. The last two, 0xA6 and 0xBC, are '&' (0x26) and '<'
          // (0x3C) with the top bit set, so a scan that ignores that bit would report them
          // wrongly.
          input += near_misses[i % near_misses.size()];
        }
        // Copied before the markup goes in, so the position is still a filler byte in both
        // strings. With length 3, position 1 and '<', the input is "!<%" and the expected text
        // "!&lt;%".
        std::string expected = input;
        input[at] = markup;
        expected.replace(at, 1, markup == '&'   ? "&amp;"
                                : markup == '<' ? "&lt;"
                                : markup == '>' ? "&gt;"
                                : markup == '"' ? "&quot;"
                                                : "&apos;");
        tav::String text(input.data(), static_cast<std::uint32_t>(input.size()));
        EscapeXML(text);
        // An assertion that ends the test is used because the loops make 4100 combinations, and
        // one fault could otherwise report thousands of failures.
        ASSERT_EQ(std::string(text.CStr(), text.Length()), expected)
            << "length " << length << ", markup at " << at;
      }
    }
    // The same filler with no markup at all must come back unchanged, which covers the case where
    // the scan reaches the end without a find.
    std::string clean;
    for (std::size_t i = 0; i < length; ++i) {
      clean += near_misses[i % near_misses.size()];
    }
    tav::String text(clean.data(), static_cast<std::uint32_t>(clean.size()));
    EscapeXML(text);
    ASSERT_EQ(std::string(text.CStr(), text.Length()), clean) << "length " << length;
  }
}

TEST(EscapeXMLTest, LeavesAStringWithoutMarkupInPlace) {
  tav::String text("nothing to replace");
  const char* block = text.CStr();
  EscapeXML(text);
  // Both sides are character pointers, so this compares addresses, not contents: the string must
  // still use the same block.
  EXPECT_EQ(text.CStr(), block);
}

TEST(XMLWriterTest, WritesTheDocumentPieceByPiece) {
  tXMLElement root("root");
  root.SetAttribute("id", "7");
  // This element also gets a child, so its own text must not show up in the expected pieces below.
  tXMLElement first("first", "a<b");
  tXMLElement inner("inner");
  inner.SetAttribute("k", "v");
  // A copy is stored, so the attribute must be set on inner before this line, and first must have
  // its child before it is added to root. Later changes would not reach the tree.
  first.AddChild(inner);
  root.AddChild(tXMLElement("text", "x&y"));
  root.AddChild(first);
  tXMLDocument document(root, "1.0", "UTF-8");

  tMemoryOutputStream stream;
  EXPECT_EQ(WriteXMLDocument(stream, document), 0);

  // One entry stands for one write call. Indentation is a separate write per level, so inner, two
  // levels down, is preceded by two pieces of three spaces.
  const std::vector<std::string> expected_pieces = {
      "<?xml version=\"", "1.0", "\" encoding=\"", "UTF-8", "\"?>\n",
      "<", "root", " ", "id", "=\"", "7", "\"", ">\n",
      "   ", "<", "text", ">", "x&amp;y", "</", "text", ">\n",
      "   ", "<", "first", ">\n",
      "   ", "   ", "<", "inner", " ", "k", "=\"", "v", "\"", "/>\n",
      "   ", "</", "first", ">\n",
      "</", "root", ">\n",
  };
  EXPECT_EQ(stream.Pieces(), expected_pieces);
  EXPECT_EQ(stream.Text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<root id=\"7\">\n"
            "   <text>x&amp;y</text>\n"
            "   <first>\n"
            "      <inner k=\"v\"/>\n"
            "   </first>\n"
            "</root>\n");

  const auto& calls = stream.Calls();
  ASSERT_FALSE(calls.empty());
  // The MIME type must be set before any byte is written, and the single flush must come after all
  // of them.
  EXPECT_EQ(calls.front().kind, tCallKind::kMimeType);
  EXPECT_EQ(calls.front().data, "text/xml");
  EXPECT_EQ(calls.back().kind, tCallKind::kFlush);
  EXPECT_EQ(stream.FlushCount(), 1);
}

TEST(XMLWriterTest, ElementForms) {
  // The element is taken by value and returned, so a table row can build one with attributes in a
  // single expression.
  auto with_attributes = [](tXMLElement element, std::vector<std::pair<const char*, const char*>> attributes) {
    for (const auto& [name, value] : attributes) {
      element.SetAttribute(name, value);
    }
    return element;
  };
  tXMLElement text_and_children("p", "dropped");
  text_and_children.AddChild(tXMLElement("c"));
  tXMLElement escaped_name("a&b", "t");

  struct {
    const char* label;
    tXMLElement root;
    std::string body;  // after the declaration line
  } cases[] = {
      {"empty root has an empty name", tXMLElement(), "</>\n"},
      {"empty name with attributes", with_attributes(tXMLElement(), {{"a", "1"}}), "< a=\"1\"/>\n"},
      {"attributes only end in /> right after the quote",
       with_attributes(tXMLElement("e"), {{"x", "1"}, {"y", "2"}}), "<e x=\"1\" y=\"2\"/>\n"},
      {"quote and apostrophe in a value", with_attributes(tXMLElement("e"), {{"v", "\"it's\""}}),
       "<e v=\"&quot;it&apos;s&quot;\"/>\n"},
      {"attribute order is case-insensitive",
       with_attributes(tXMLElement("e"), {{"beta", "1"}, {"alpha", "2"}, {"Gamma", "3"}}),
       "<e alpha=\"2\" beta=\"1\" Gamma=\"3\"/>\n"},
      {"markup in an attribute name", with_attributes(tXMLElement("e"), {{"<n>", "v"}}),
       "<e &lt;n&gt;=\"v\"/>\n"},
      {"a reference in text is escaped again", tXMLElement("e", "&amp;"), "<e>&amp;amp;</e>\n"},
      {"text beside children is dropped", text_and_children, "<p>\n   <c/>\n</p>\n"},
      {"escaped name in both tags", escaped_name, "<a&amp;b>t</a&amp;b>\n"},
      {"line breaks in text pass unchanged", tXMLElement("e", "a\nb\r"), "<e>a\nb\r</e>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Written(c.root), kDeclaration + c.body);
  }
}

TEST(XMLWriterTest, DeclarationIsNotEscaped) {
  tMemoryOutputStream stream;
  // The same characters inside an element would become references; version and encoding must go
  // out exactly as given.
  WriteXMLDocument(stream, tXMLDocument(tXMLElement("r"), "1<0", "a\"&'b"));
  EXPECT_EQ(stream.Text(), "<?xml version=\"1<0\" encoding=\"a\"&'b\"?>\n<r/>\n");
}

TEST(XMLWriterTest, IndentsByThreeSpacesPerLevel) {
  tXMLElement level2("c", "deep");
  tXMLElement level1("b");
  level1.AddChild(level2);
  tXMLElement root("a");
  root.AddChild(level1);

  EXPECT_EQ(Written(root), std::string(kDeclaration) +
                               "<a>\n"
                               "   <b>\n"
                               "      <c>deep</c>\n"
                               "   </b>\n"
                               "</a>\n");

  // Depth zero and negative depths must both mean no indentation, not a huge count from a negative
  // number.
  for (const std::int32_t depth : {0, -1, -100}) {
    SCOPED_TRACE(depth);
    tMemoryOutputStream stream;
    WriteXMLElement(stream, tXMLElement("e"), depth);
    EXPECT_EQ(stream.Text(), "<e/>\n");
  }
}

TEST(XMLWriterTest, ReportsTheFlushStatusOnly) {
  tXMLElement root("root");
  root.AddChild(tXMLElement("child", "text"));
  const tXMLDocument document(root, "1.0", "UTF-8");
  // Shared by all rows, because the bytes offered must not depend on which calls fail.
  const std::string complete = kDeclaration + std::string("<root>\n   <child>text</child>\n</root>\n");

  struct {
    const char* label;
    std::int32_t mime_status;
    std::size_t failing_writes;  // this many from the first
    std::int32_t flush_status;
    std::int32_t expected;
  } cases[] = {
      {"failing MIME type, good flush", -1, 0, 0, 0},
      {"failing first write, good flush", 0, 1, 0, 0},
      {"every write failing, good flush", 0, 1000, 0, 0},
      {"good writes, failing flush", 0, 0, -67201, -67201},
      {"positive flush status is handed on", 0, 3, 67201, 67201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tMemoryOutputStream stream;
    stream.SetMimeTypeStatus(c.mime_status);
    // This document takes 19 writes: five for the declaration, three for each root tag and eight
    // for the child. A count of 1000 therefore covers them all.
    for (std::size_t index = 0; index < c.failing_writes; ++index) {
      stream.SetWriteStatus(index, -5);
    }
    stream.SetFlushStatus(c.flush_status);
    // Neither the -1 from the MIME type nor the -5 from a write may reach the caller; only the
    // flush status may, whatever its sign.
    EXPECT_EQ(WriteXMLDocument(stream, document), c.expected);
    // A failure stops nothing: every piece was still offered.
    EXPECT_EQ(stream.Text(), complete);
    EXPECT_EQ(stream.FlushCount(), 1);
  }
}

TEST(XMLWriterTest, ElementReturnsItsOwnLastWrite) {
  tXMLElement with_children("p");
  with_children.AddChild(tXMLElement("c"));
  struct {
    const char* label;
    tXMLElement element;
  } cases[] = {
      {"empty-element tag", tXMLElement("e")},
      {"element with text", tXMLElement("e", "t")},
      {"element with children", with_children},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tMemoryOutputStream counting;
    // A first run without failures counts the writes, so the test need not know how many pieces
    // each form takes.
    ASSERT_EQ(WriteXMLElement(counting, c.element, 1), 0);
    const std::size_t writes = counting.Pieces().size();

    tMemoryOutputStream last_fails;
    // Write indexes start at zero. The empty element at depth 1 takes four writes, so index 3 is
    // the closing piece, whose status must be returned.
    last_fails.SetWriteStatus(writes - 1, -9);
    EXPECT_EQ(WriteXMLElement(last_fails, c.element, 1), -9);

    tMemoryOutputStream earlier_fails;
    // One write earlier the same failure must be lost, because the later successful write replaces
    // its status.
    earlier_fails.SetWriteStatus(writes - 2, -9);
    EXPECT_EQ(WriteXMLElement(earlier_fails, c.element, 1), 0);
  }
}

// Each call on the stream becomes one host call; which overload carries a
// piece is part of the sequence, not only its bytes.
class tOverloadRecorder : public iOutputStream {
 public:
  std::vector<std::pair<char, std::string>> calls;  // 'c' text, 's' string, 'm', 'f'

  std::int32_t SetMimeType(const char* mime_type) override {
    calls.emplace_back('m', mime_type);
    return 0;
  }
  std::int32_t Write(const void* data, std::uint32_t length) override {
    // Raw bytes and byte arrays get tags of their own, 'd' and 'b'. The expected sequence has
    // neither, so a piece sent through those overloads fails the comparison even if its bytes are
    // right.
    calls.emplace_back('d', std::string(static_cast<const char*>(data), length));
    return 0;
  }
  std::int32_t Write(const tav::ByteArray& data) override {
    calls.emplace_back('b', std::string(reinterpret_cast<const char*>(data.Data()), data.Count()));
    return 0;
  }
  std::int32_t Write(const tav::String& text) override {
    // The bytes are copied during the call, so the record remains valid after the writer has
    // returned.
    calls.emplace_back('s', std::string(text.CStr(), text.Length()));
    return 0;
  }
  std::int32_t Write(const char* text) override {
    calls.emplace_back('c', text);
    return 0;
  }
  std::int32_t Flush() override {
    calls.emplace_back('f', "");
    return 0;
  }
};

TEST(XMLWriterTest, LiteralsGoAsTextAndTreeStringsAsStrings) {
  // Name and text escape to the same length, and so share an escaped copy:
  // the end tag must still carry the name.
  tXMLElement inner("a<b", "x&y");
  tXMLElement root("r&");
  root.SetAttribute("k'", "v\"");
  root.AddChild(inner);
  tOverloadRecorder stream;
  WriteXMLDocument(stream, tXMLDocument(root, "1.0", "UTF-8"));
  // Fixed markup and indentation carry 'c'; names, values, text, version and encoding carry 's',
  // whether or not they needed escaping.
  const std::vector<std::pair<char, std::string>> expected = {
      {'m', "text/xml"},
      {'c', "<?xml version=\""}, {'s', "1.0"}, {'c', "\" encoding=\""}, {'s', "UTF-8"},
      {'c', "\"?>\n"},
      {'c', "<"}, {'s', "r&amp;"}, {'c', " "}, {'s', "k&apos;"}, {'c', "=\""}, {'s', "v&quot;"},
      {'c', "\""}, {'c', ">\n"},
      {'c', "   "}, {'c', "<"}, {'s', "a&lt;b"}, {'c', ">"}, {'s', "x&amp;y"}, {'c', "</"},
      {'s', "a&lt;b"}, {'c', ">\n"},
      {'c', "</"}, {'s', "r&amp;"}, {'c', ">\n"},
      {'f', ""},
  };
  EXPECT_EQ(stream.calls, expected);
}

TEST(XMLWriterTest, EscapesEveryLengthAroundItsCopyBlocks) {
  // Escaped copies are kept in blocks by size: lengths at each power of two,
  // either side of the longest string that is not scanned ahead, and pieces
  // of equal and of growing size one after another.
  std::vector<std::string> values;
  for (const std::size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 66, 100, 300}) {
    // The strongest growth: each apostrophe becomes six bytes, so 64 of them need 384.
    values.push_back(std::string(length, '\''));
    // This and the next value have one markup byte at the far end and at the very start, around a
    // run that needs no change.
    values.push_back(std::string(length, 'a') + "&");
    values.push_back("<" + std::string(length, 'b'));
    std::string mixed;
    for (std::size_t i = 0; i < length; ++i) {
      mixed += "&<>\"'x"[i % 6];
    }
    values.push_back(mixed);
  }
  tXMLElement root("values");
  std::string expected = std::string(kDeclaration) + "<values>\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Pairing values from opposite ends puts short and long copies side by side: child 0 has a
    // one-byte name and a 300-byte text.
    tXMLElement child(ToString(values[i]), ToString(values[values.size() - 1 - i]));
    // There are 68 values, and 7 shares no factor with 68, so each value serves once in an
    // attribute name. Child 10 takes values[2], since 70 % 68 is 2.
    child.SetAttribute(ToString("n" + values[(i * 7) % values.size()]), ToString(values[i]));
    root.AddChild(child);
    // The expected text comes from the local Escape, not from EscapeXML, so an error in the latter
    // cannot cancel itself out.
    expected += "   <" + Escape(values[i]) + " " + Escape("n" + values[(i * 7) % values.size()]) +
                "=\"" + Escape(values[i]) + "\">" + Escape(values[values.size() - 1 - i]) + "</" +
                Escape(values[i]) + ">\n";
  }
  expected += "</values>\n";
  EXPECT_EQ(Written(root), expected);
}

// Once the first byte is out, running out of memory would cut the answer
// short: every allocation the writer makes comes before it. Fail each in turn.
TEST(XMLWriterTest, RunningOutOfMemoryLeavesTheStreamUntouched) {
  tXMLElement chain("leaf", "deep & last");
  // Each round wraps the chain so far in a new parent, leaving the leaf below 40 levels. Every
  // level's name contains markup, so each one needs escaping.
  for (int level = 0; level < 40; ++level) {
    tXMLElement parent(ToString("level<" + std::to_string(level) + ">"));
    parent.AddChild(chain);
    chain = parent;
  }
  tXMLElement root("root");
  root.SetAttribute("status", "0");
  root.SetAttribute("note", "\"quoted\"");
  // A single markup byte in the middle of 801 bytes, which escape to 804, calls for a large copy.
  root.AddChild(tXMLElement("long", ToString(std::string(400, 'x') + "<" + std::string(400, 'y'))));
  root.AddChild(chain);
  root.AddChild(tXMLElement("clean", "nothing to escape"));
  const tXMLDocument document(root, "1.0", "UTF-8");

  const auto write_document = [&](tMemoryOutputStream& stream) { WriteXMLDocument(stream, document); };
  const auto write_element = [&](tMemoryOutputStream& stream) { WriteXMLElement(stream, root, 2); };
  const std::pair<const char*, std::function<void(tMemoryOutputStream&)>> writers[] = {
      {"document", write_document}, {"element", write_element}};
  for (const auto& [label, write] : writers) {
    SCOPED_TRACE(label);
    tMemoryOutputStream reference;
    // Recorded before any allocation is made to fail, as the measure of a complete answer.
    write(reference);
    // The loop has no upper bound because the number of allocations is not known; it ends at the
    // first n that the writer never reaches.
    for (std::size_t n = 0;; ++n) {
      SCOPED_TRACE(n);
      tMemoryOutputStream stream;
      bool failed = false;
      bool reached = false;
      {
        // The inner block ends the injected failure before the assertions run, as they may
        // allocate too. Whether it was reached must be read before this object goes away.
        testing::tFailNthAllocation fail(n);
        try {
          write(stream);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        reached = fail.Reached();
      }
      if (failed) {
        // Not even the MIME type may have been set when the exception comes out.
        ASSERT_TRUE(stream.Calls().empty());
        continue;
      }
      // Without a failure, or with one absorbed, the answer is whole.
      ASSERT_EQ(stream.Calls().size(), reference.Calls().size());
      ASSERT_EQ(stream.Text(), reference.Text());
      // The run finished without getting as far as allocation n, so all earlier ones have had
      // their turn.
      if (!reached) {
        break;
      }
    }
  }
}

}  // namespace
}  // namespace zr::certificateManagement
