/*
 * Feeds XML bodies from memory streams to ReadXMLDocument() and checks the status, the resulting
 * tree, and the version and encoding. Most tests start from a prepared document, so that a failed
 * read can be shown to change nothing and a successful one to replace the old root. Expected trees
 * are built by hand and compared through their Dump text. Later tests cover the nesting limit, a
 * write and reread on a small stack, and allocation failures in both modes of closing an element.
 */
#include "xml/XMLReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MemoryStreams.h"
#include "tests/xml/XMLTestSupport.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"
#include "xml/XMLWriter.h"
#include "xml/internal/XMLReaderModes.h"

namespace zr::certificateManagement {
namespace {

using testing::Dump;
using testing::tFailNthAllocation;
using testing::tMemoryInputStream;
using testing::tMemoryOutputStream;

// The expected statuses are written out as numbers, so a changed value in the reader makes these
// tests fail. A size of 0 gives the first, a size of 0x80000000 or more the second, and a rejected
// body the third.
constexpr std::int32_t kNoData = -200467;
constexpr std::int32_t kNoBuffer = -375201;
constexpr std::int32_t kParseError = -1967362027;

// A document as a caller prepares it, with content that a partial change
// would disturb.
tXMLDocument PreparedDocument() {
  tXMLElement root("prepared");
  root.SetAttribute("keep", "1");
  root.AddChild(tXMLElement("child", "text"));
  return tXMLDocument(root, "1.0", "UTF-8");
}

std::string DumpDocument(const tXMLDocument& document) {
  // The first operand is turned into a std::string because two character pointers cannot be joined
  // with +.
  return std::string(document.GetVersion().CStr()) + "|" + document.GetEncoding().CStr() + "|" +
         Dump(document.GetRoot());
}

// Nested(2, "t") gives "<e><e>t</e></e>"; a depth of 0 gives just the inner text.
std::string Nested(std::uint32_t depth, const std::string& inner = "") {
  std::string body;
  for (std::uint32_t i = 0; i < depth; ++i) {
    body += "<e>";
  }
  body += inner;
  for (std::uint32_t i = 0; i < depth; ++i) {
    body += "</e>";
  }
  return body;
}

// Counts the element itself, so a leaf has depth 1, and follows the deepest child. It recurses
// once per level and is used only on trees within the nesting limit.
std::uint32_t DepthOf(const tXMLElement& element) {
  std::uint32_t deepest = 0;
  for (const tXMLElement& child : element.GetChildren()) {
    const std::uint32_t depth = DepthOf(child);
    deepest = depth > deepest ? depth : deepest;
  }
  return deepest + 1;
}

struct tReadResult {
  std::int32_t status;
  tXMLDocument document;
};

tReadResult Read(const std::string& body) {
  tMemoryInputStream stream(body);
  // The document starts out prepared, so callers can check both that a failure kept it and that a
  // success replaced it. The status is handed back unchecked because some callers expect an error.
  tReadResult result{0, PreparedDocument()};
  result.status = ReadXMLDocument(stream, result.document);
  return result;
}

TEST(XMLReaderTest, FailuresLeaveTheDocumentUntouched) {
  struct tCase {
    const char* label;
    tMemoryInputStream stream;
    std::int32_t expected;
  };
  // Takes the stream by value, lets the script adjust it and returns it, so that a changed stream
  // can be written directly in the table below.
  auto with = [](tMemoryInputStream stream, auto&& script) {
    script(stream);
    return stream;
  };
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The body with a zero byte needs its explicit length of 8, three bytes for the start tag, one
  // zero and four for the end tag; without it the string would stop at the zero. A reported size
  // of 0 decides the result even when the size status is an error.
  tCase cases[] = {
      {"no body", tMemoryInputStream(), kNoData},
      {"size 0 with an error status",
       with(tMemoryInputStream("<a/>"), [](auto& s) { s.SetReportedSize(0), s.SetSizeStatus(-7); }),
       kNoData},
      {"only the terminating zero", tMemoryInputStream(""), kParseError},
      {"declaration only", tMemoryInputStream(declaration), kParseError},
      {"white space only", tMemoryInputStream(" \n\t"), kParseError},
      {"mismatched end tag", tMemoryInputStream("<a><b></a></b>"), kParseError},
      {"two top-level elements", tMemoryInputStream("<a/><b/>"), kParseError},
      {"unclosed root", tMemoryInputStream(declaration + "<a><b/>"), kParseError},
      {"text after the root", tMemoryInputStream("<a/>x"), kParseError},
      {"undefined entity", tMemoryInputStream("<a>&nope;</a>"), kParseError},
      {"unsupported encoding",
       tMemoryInputStream("<?xml version=\"1.0\" encoding=\"X-NONE-SUCH\"?><a/>"), kParseError},
      {"zero byte inside the body", tMemoryInputStream(std::string("<a>\0</a>", 8)), kParseError},
      {"read failure is handed on",
       with(tMemoryInputStream("<a/>"), [](auto& s) { s.SetReadStatus(-67303); }), -67303},
      {"a positive read status is a failure too",
       with(tMemoryInputStream("<a/>"), [](auto& s) { s.SetReadStatus(67201); }), 67201},
      {"size beyond the parser's signed length",
       with(tMemoryInputStream("<a/>"), [](auto& s) { s.SetReportedSize(0x80000000u); }), kNoBuffer},
      {"largest size",
       with(tMemoryInputStream("<a/>"), [](auto& s) { s.SetReportedSize(0xFFFFFFFFu); }), kNoBuffer},
  };
  const std::string prepared = DumpDocument(PreparedDocument());
  // Not const, because reading changes the stream. Each case gets a newly prepared document, so
  // damage done in one case cannot show up in another.
  for (tCase& c : cases) {
    SCOPED_TRACE(c.label);
    tXMLDocument document = PreparedDocument();
    EXPECT_EQ(ReadXMLDocument(c.stream, document), c.expected);
    EXPECT_EQ(DumpDocument(document), prepared);
  }
}

TEST(XMLReaderTest, ReadsExactlyTheReportedSizeAndParsesAllButItsLastByte) {
  tMemoryInputStream stream("<a/>X");
  // The body has five bytes and the reader parses the first four, "<a/>". If it parsed the fifth
  // as well, the X would be text after the root and the read would fail.
  stream.SetReportedSize(5);  // the X stands where the terminating zero would
  tXMLDocument document = PreparedDocument();
  ASSERT_EQ(ReadXMLDocument(stream, document), 0);
  EXPECT_EQ(stream.ReadCalls(), 1);
  EXPECT_EQ(stream.LastReadLength(), 5u);
  EXPECT_EQ(Dump(document.GetRoot()), Dump(tXMLElement("a")));
}

TEST(XMLReaderTest, NothingIsReadWhenTheSizeIsRejected) {
  tMemoryInputStream stream("<a/>");
  // One more than 0x7FFFFFFF, the largest signed 32-bit value. The size has to be refused before
  // the stream is asked for any data, whatever the body holds.
  stream.SetReportedSize(0x80000000u);
  tXMLDocument document = PreparedDocument();
  EXPECT_EQ(ReadXMLDocument(stream, document), kNoBuffer);
  EXPECT_EQ(stream.ReadCalls(), 0);
}

TEST(XMLReaderTest, BuildsTheTreeInDocumentOrder) {
  const tReadResult result = Read(
      "<root a=\"1\" b='two'>\n"
      "   <first x=\"y\">one</first>\n"
      "   <second/>\n"
      "</root>");
  ASSERT_EQ(result.status, 0);

  // The root's text joins the pieces around its children: a line end and three spaces before each
  // of the two children, and a line end before the end tag. The text "one" belongs to the child
  // and does not appear here.
  tXMLElement expected("root", "\n   \n   \n");
  expected.SetAttribute("a", "1");
  expected.SetAttribute("b", "two");
  tXMLElement first("first", "one");
  first.SetAttribute("x", "y");
  expected.AddChild(first);
  expected.AddChild(tXMLElement("second"));
  EXPECT_EQ(Dump(result.document.GetRoot()), Dump(expected));
}

TEST(XMLReaderTest, ReplacesThePreparedRootEntirely) {
  // If the new root were merged into the old one, the attribute "keep" or the element "child"
  // would still be in the dump.
  const tReadResult result = Read("<new/>");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(Dump(result.document.GetRoot()), Dump(tXMLElement("new")));
}

TEST(XMLReaderTest, TextAndAttributeValues) {
  struct {
    const char* label;
    std::string body;
    std::string text;
    std::string value;  // of attribute v, when the body has one
  } cases[] = {
      {"character and entity references", "<r>&#65;&amp;&#x42;&lt;&gt;&quot;&apos;</r>",
       "A&B<>\"'", ""},
      {"CDATA verbatim", "<r>a<![CDATA[<x>&amp;]]>b</r>", "a<x>&amp;b", ""},
      {"comments and processing instructions give nothing", "<r>a<!-- c --><?pi x?>b</r>",
       "ab", ""},
      {"line ends normalised", "<r>a\r\nb\rc</r>", "a\nb\nc", ""},
      {"text is not trimmed", "<r>  a  </r>", "  a  ", ""},
      {"UTF-8 passes unchanged", "<r v=\"\xC3\xA9\">\xE2\x82\xAC</r>", "\xE2\x82\xAC", "\xC3\xA9"},
      {"percent signs are stored unchanged", "<r v=\"100% %s %d\"/>", "", "100% %s %d"},
      {"references in attributes resolved", "<r v=\"&lt;&amp;&#65;\"/>", "", "<&A"},
      {"attribute white space normalised", "<r v=\"a\tb\nc\"/>", "", "a b c"},
      {"a large text delivered in many runs",
       "<r>" + std::string(70000, 'x') + "\n" + std::string(70000, 'y') + "</r>",
       std::string(70000, 'x') + "\n" + std::string(70000, 'y'), ""},
  };
  // The large text arrives complete only if every run is appended: 70000 characters, a line end
  // and 70000 more make 140001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const tReadResult result = Read(c.body);
    ASSERT_EQ(result.status, 0);
    const tXMLElement& root = result.document.GetRoot();
    EXPECT_EQ(std::string(root.GetText().CStr(), root.GetText().Length()), c.text);
    tav::String value;
    // A body without the attribute must have an empty expected value, so a case that expects a
    // value also fails if the attribute was lost.
    if (root.GetAttribute("v", value)) {
      EXPECT_EQ(std::string(value.CStr(), value.Length()), c.value);
    } else {
      EXPECT_EQ(c.value, "");
    }
  }
}

TEST(XMLReaderTest, NamesStayWhole) {
  // Prefixes are not resolved: "a:root" stays one name, and the namespace declarations are stored
  // like other attributes. The order in which the expected ones are set does not matter, as the
  // element sorts them.
  const tReadResult result = Read("<a:root xmlns:a=\"urn:x\" xmlns=\"urn:y\"><a:child/></a:root>");
  ASSERT_EQ(result.status, 0);
  tXMLElement expected("a:root");
  expected.SetAttribute("xmlns", "urn:y");
  expected.SetAttribute("xmlns:a", "urn:x");
  expected.AddChild(tXMLElement("a:child"));
  EXPECT_EQ(Dump(result.document.GetRoot()), Dump(expected));
}

TEST(XMLReaderTest, AttributeNamesDifferingInCaseAreOneKey) {
  // XML treats these names as different, so the parser accepts both. The element then keeps the
  // spelling of the first and the value of the second.
  const tReadResult result = Read("<remove certID=\"first\" CERTID=\"second\"/>");
  ASSERT_EQ(result.status, 0);
  const auto& attributes = result.document.GetRoot().GetAttributes();
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_STREQ(attributes.begin()->first.CStr(), "certID");
  EXPECT_STREQ(attributes.begin()->second.CStr(), "second");
}

TEST(XMLReaderTest, DeclarationSetsOnlyWhatItNames) {
  struct {
    const char* label;
    std::string body;
    const char* version;
    const char* encoding;
  } cases[] = {
      {"no declaration", "<a/>", "prepared-version", "prepared-encoding"},
      {"version only", "<?xml version=\"1.1\"?><a/>", "1.1", "prepared-encoding"},
      {"version and encoding", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", "1.0", "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tMemoryInputStream stream(c.body);
    // The starting values cannot come from any of the bodies, so a field that the declaration
    // leaves out is easily told from one that was set. The encoding name keeps its spelling, here
    // "utf-8".
    tXMLDocument document("prepared-version", "prepared-encoding");
    ASSERT_EQ(ReadXMLDocument(stream, document), 0);
    EXPECT_STREQ(document.GetVersion().CStr(), c.version);
    EXPECT_STREQ(document.GetEncoding().CStr(), c.encoding);
  }
}

TEST(XMLReaderTest, DeclaredSingleByteEncodingGivesUTF8Strings) {
  // The single byte 0xE9 becomes 0xC3 0xA9 and 0xFC becomes 0xC3 0xBC, in names as well as in
  // values and text. The document still carries the declared encoding name, although its strings
  // are now UTF-8.
  const tReadResult result =
      Read("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r n\xE9=\"\xFC\">caf\xE9</r>");
  ASSERT_EQ(result.status, 0);
  EXPECT_STREQ(result.document.GetEncoding().CStr(), "ISO-8859-1");
  const tXMLElement& root = result.document.GetRoot();
  EXPECT_STREQ(root.GetText().CStr(), "caf\xC3\xA9");
  tav::String value;
  ASSERT_TRUE(root.GetAttribute("n\xC3\xA9", value));
  EXPECT_STREQ(value.CStr(), "\xC3\xBC");
}

TEST(XMLReaderTest, NestingLimit) {
  // An empty-element tag counts as a level of its own. The limit less one, plus "<x/>", is
  // therefore just accepted, while the full limit plus "<x/>" is one too many.
  struct {
    const char* label;
    std::uint32_t depth;
    const char* inner;
    std::int32_t expected;
  } cases[] = {
      {"at the limit", kMaxXMLNestingDepth, "", 0},
      {"at the limit with an empty-element tag", kMaxXMLNestingDepth - 1, "<x/>", 0},
      {"one past the limit", kMaxXMLNestingDepth + 1, "", kParseError},
      {"one past with an empty-element tag", kMaxXMLNestingDepth, "<x/>", kParseError},
      {"far past the limit", 1000000, "", kParseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const tReadResult result = Read(Nested(c.depth, c.inner));
    EXPECT_EQ(result.status, c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(DumpDocument(result.document), DumpDocument(PreparedDocument()));
    } else {
      EXPECT_EQ(DepthOf(result.document.GetRoot()), kMaxXMLNestingDepth);
    }
  }

  // Only start tags, as a hostile body would send them.
  std::string opened;
  // Without end tags no element is ever closed, so the reader meets a million open levels in a
  // body of 3000000 bytes.
  for (int i = 0; i < 1000000; ++i) {
    opened += "<e>";
  }
  EXPECT_EQ(Read(opened).status, kParseError);
}

TEST(XMLReaderTest, TreeAtTheNestingLimitIsSafeOnASmallStack) {
  const std::string body = Nested(kMaxXMLNestingDepth, "t");
  // Starts at a value other than success, so the checks below fail if the job never stores a
  // result.
  std::int32_t status = -1;
  std::int32_t reread_status = -1;
  std::string written, copied, assigned;
  std::uint32_t reread_depth = 0;
  // The documents and copies are locals of the job, so destroying them also happens on the small
  // stack. Results leave it as strings and numbers and are checked after the thread has ended.
  testing::RunOnSmallStack([&] {
    tMemoryInputStream stream(body);
    tXMLDocument document("1.0", "UTF-8");
    status = ReadXMLDocument(stream, document);
    const tXMLElement& root = document.GetRoot();

    // Uses the writer instead of Dump, which calls itself once per level and would need stack of
    // its own for a tree this deep.
    auto text_of = [](const tXMLElement& element) {
      tMemoryOutputStream out;
      WriteXMLElement(out, element, 0);
      return out.Text();
    };
    tMemoryOutputStream out;
    WriteXMLDocument(out, document);
    written = out.Text();
    copied = text_of(tXMLElement(root));
    // Has a different name and a child of its own, so anything left over after the assignment
    // would appear in the written text.
    tXMLElement target("other");
    target.AddChild(tXMLElement("gone"));
    target = root;
    assigned = text_of(target);

    tMemoryInputStream again(written);
    tXMLDocument reread("1.0", "UTF-8");
    reread_status = ReadXMLDocument(again, reread);
    // Walks down the first children in a loop, because DepthOf() recurses. The test for an empty
    // list has to come before the step that takes front().
    for (const tXMLElement* at = &reread.GetRoot();; at = &at->GetChildren().front()) {
      ++reread_depth;
      if (at->GetChildren().empty()) {
        break;
      }
    }
  });
  ASSERT_EQ(status, 0);
  std::string expected;
  const std::uint32_t last = kMaxXMLNestingDepth - 1;
  // Each level is indented by three spaces. Elements with a child have their tags on separate
  // lines, while the innermost holds only text and stays on one line.
  for (std::uint32_t level = 0; level < last; ++level) {
    expected += std::string(3 * level, ' ') + "<e>\n";
  }
  expected += std::string(3 * last, ' ') + "<e>t</e>\n";
  // Compares before decrementing, so the body runs from last - 1 down to 0: with last = 2 it
  // handles levels 1 and 0. A condition of level >= 0 would always hold for an unsigned counter.
  for (std::uint32_t level = last; level-- > 0;) {
    expected += std::string(3 * level, ' ') + "</e>\n";
  }
  EXPECT_EQ(written, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + expected);
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(assigned, expected);
  EXPECT_EQ(reread_status, 0);
  EXPECT_EQ(reread_depth, kMaxXMLNestingDepth);
}

TEST(XMLReaderTest, RelinkingAndCopyingBuildTheSameTree) {
  // The body has siblings, several levels, an empty element and text on both sides of a child, so
  // the two modes have to agree on more than a simple chain.
  const std::string body =
      "<?xml version=\"1.0\"?>\n"
      "<certificates>\n"
      "  <certificate id=\"1\" name=\"a &amp; b\"><issuer><cn>x</cn><o>y</o></issuer>"
      "<subject><cn>z</cn></subject></certificate>\n"
      "  <certificate id=\"2\"><issuer/><subject>s<deep><deeper/></deep>t</subject></certificate>\n"
      "</certificates>\n";
  tXMLDocument relinked("1.0", "UTF-8");
  tXMLDocument copied("1.0", "UTF-8");
  tMemoryInputStream first(body);
  tMemoryInputStream second(body);
  ASSERT_EQ(internal::ReadXMLDocument(first, relinked, internal::tXMLCloseMode::kRelink), 0);
  ASSERT_EQ(internal::ReadXMLDocument(second, copied, internal::tXMLCloseMode::kCopy), 0);
  EXPECT_EQ(Dump(relinked.GetRoot()), Dump(copied.GetRoot()));
  // Equal dumps alone would also be produced by two empty trees, so the number of certificates is
  // checked as well.
  EXPECT_EQ(relinked.GetRoot().GetChildren().size(), 2u);
}

TEST(XMLReaderTest, AllocationFailureLeavesTheDocumentUntouched) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<root a=\"1\" b=\"2\"><child c=\"3\">text</child><other>more</other></root>";
  const std::string prepared = DumpDocument(PreparedDocument());
  for (const auto mode : {internal::tXMLCloseMode::kRelink, internal::tXMLCloseMode::kCopy}) {
    // Starts again from 0 for each mode, since the two may allocate different numbers of times.
    for (std::size_t n = 0;; ++n) {
      SCOPED_TRACE(n);
      // The stream and the document are built before the failure is armed, so only allocations
      // made while reading are counted.
      tMemoryInputStream stream(body);
      tXMLDocument document = PreparedDocument();
      bool failed = false;
      bool reached = false;
      std::int32_t status = -1;
      {
        tFailNthAllocation failure(n);
        try {
          status = internal::ReadXMLDocument(stream, document, mode);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        reached = failure.Reached();
      }
      // The exception has to leave the reader with the document as it was, whichever allocation
      // failed. A failure reported as a status instead would not set the flag and would be caught
      // by the check for 0 below.
      if (failed) {
        EXPECT_EQ(DumpDocument(document), prepared);
        continue;
      }
      ASSERT_EQ(status, 0);
      EXPECT_STREQ(document.GetRoot().GetName().CStr(), "root");
      // Leaves only the inner loop, so the other mode is tested next. A round that met the failure
      // but still succeeded goes on to the next allocation.
      if (!reached) {
        break;
      }
    }
  }
}

}  // namespace
}  // namespace zr::certificateManagement
