/*
 * Checks the answer tStatusReply writes when it is destroyed. It holds an output stream, a
 * document and a pointer to a status, and the destructor reads that status: 0 sends the document
 * with a status attribute added, another value sends a bare root carrying it. The flush result
 * then replaces the caller's status. The tests end a reply's life normally, by an exception and
 * under failing allocations, and read the result from the fake host.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "http/HTTPRequest.h"
#include "service/StatusReply.h"
#include "tav/Allocation.h"
#include "tests/support/fakehost/RequestTest.h"
#include "tests/support/fakehost/PluginRun.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {
namespace {

using fakehost::kDeclaration;
using fakehost::StatusOnly;

class StatusReplyTest : public fakehost::RequestTest {
 protected:
  // Runs a reply over `document` with `status`; gives the status variable as
  // the reply left it.
  std::int32_t Reply(tXMLDocument& document, std::int32_t status) {
    { tStatusReply reply(request_->GetOutputStream(), &document, &status); }
    // The inner braces have destroyed the reply by now; before that, nothing is written and status
    // still has its old value.
    return status;
  }
};

TEST_F(StatusReplyTest, SuccessPublishesTheDocumentWithStatusZero) {
  tXMLElement root("certificates");
  root.SetAttribute("b", "2");
  root.AddChild(tXMLElement(tav::String("child"), tav::String("t")));
  tXMLDocument document(root, "1.0", "UTF-8");
  EXPECT_EQ(Reply(document, 0), 0);
  EXPECT_EQ(host().output, kDeclaration +
                               "<certificates b=\"2\" status=\"0\">\n"
                               "   <child>t</child>\n"
                               "</certificates>\n");
  // Success changes the caller's document as well: the status attribute stays in it after the
  // reply.
  tav::String value;
  EXPECT_TRUE(document.GetRoot().GetAttribute("status", value));
  EXPECT_STREQ(value.CStr(), "0");
  std::vector<std::string> texts;
  for (const fakehost::Call& call : host().calls) {
    texts.push_back(call.text);
  }
  // The MIME type must be set before the first write, and the flush must come last.
  EXPECT_EQ(texts.front(), "SetHTTPResponseMimeType(text/xml)");
  EXPECT_EQ(texts.back(), "FlushOutput");
}

TEST_F(StatusReplyTest, SuccessOverwritesAStatusAttributeInAnyLetterCase) {
  tXMLElement root("info");
  // The existing attribute is matched whatever its letter case and keeps its spelling, so the root
  // does not end up with both "Status" and "status".
  root.SetAttribute("Status", "7");
  tXMLDocument document(root, "1.0", "UTF-8");
  Reply(document, 0);
  EXPECT_EQ(host().output, kDeclaration + "<info Status=\"0\"/>\n");
}

TEST_F(StatusReplyTest, FailureWritesABareRootAndLeavesTheDocument) {
  // The statuses include both ends of the 32-bit range; the lowest is written as a subtraction
  // because 2147483648 does not fit an int. An empty root name is written as "status".
  struct Case {
    const char* root;
    std::int32_t status;
    const char* written_root;
  } cases[] = {
      {"uploadResponse", -375200, "uploadResponse"},
      {"", -1, "status"},
      {"remove", 2147483647, "remove"},
      {"remove", -2147483647 - 1, "remove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    host().output.clear();
    tXMLElement root(c.root);
    root.SetAttribute("certID", "{id}");
    root.AddChild(tXMLElement("child"));
    tXMLDocument document(root, "1.1", "latin1");
    Reply(document, c.status);
    EXPECT_EQ(host().output, StatusOnly(c.written_root, c.status));
    // Still the one certID attribute: on failure the answer is built apart, and no status is added
    // to the document.
    EXPECT_EQ(document.GetRoot().GetAttributes().size(), 1u);
    EXPECT_EQ(document.GetRoot().GetChildren().size(), 1u);
    EXPECT_STREQ(document.GetVersion().CStr(), "1.1");
  }
}

TEST_F(StatusReplyTest, TheStatusVariableEndsWithTheFlushStatus) {
  host().flush_result = -3;
  tXMLDocument document(tXMLElement("info"), "1.0", "UTF-8");
  EXPECT_EQ(Reply(document, 0), -3);
  host().flush_result = 0;
  // The work failed with -375200, yet the variable ends as 0 because the flush succeeded. A caller
  // that needs the first status must copy it before the reply ends.
  EXPECT_EQ(Reply(document, -375200), 0);
}

TEST_F(StatusReplyTest, WritesWhileAnExceptionPasses) {
  tXMLDocument document(tXMLElement("info"), "1.0", "UTF-8");
  std::int32_t status = 0;
  EXPECT_THROW(
      {
        tStatusReply reply(request_->GetOutputStream(), &document, &status);
        document.GetRoot().SetAttribute("partial", "1");
        throw std::runtime_error("work failed");
      },
      std::runtime_error);
  // The status was still 0 at the throw, so the document goes out as a success, including the
  // attribute set before the exception.
  EXPECT_EQ(host().output, kDeclaration + "<info partial=\"1\" status=\"0\"/>\n");
}

// Fails the n-th allocation for each n in turn, with and without another
// exception passing: nothing leaves the destructor, and a failure shows in
// the status variable.
TEST_F(StatusReplyTest, AnAllocationFailureInsideTheReplyStaysInside) {
  static int remaining;
  // Covers both ways of answering: sending the document and building a bare root.
  for (std::int32_t initial : {0, -375200}) {
    for (int fail_at = 0;; ++fail_at) {
      SCOPED_TRACE(testing::Message() << initial << " failing allocation " << fail_at);
      tXMLElement root("uploadResponse");
      root.SetAttribute("certID", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
      tXMLDocument document(root, "1.0", "UTF-8");
      std::int32_t status = initial;
      remaining = fail_at;
      // Set after the document is built, so that building it does not use up the count. The hook
      // refuses one allocation, the one that finds `remaining` at 0.
      tav::testing::SetAllocationFailureHook([](std::size_t) { return remaining-- == 0; });
      // A second exception leaving the destructor while this one unwinds would end the process
      // through std::terminate, so getting past the catch is itself the check.
      try {
        tStatusReply reply(request_->GetOutputStream(), &document, &status);
        throw std::runtime_error("passing");
      } catch (const std::runtime_error&) {
      }
      tav::testing::SetAllocationFailureHook(nullptr);
      // Below zero means that an allocation was refused, so the next run fails a later one.
      // Otherwise the reply needed no more than fail_at allocations, the flush status 0 stands,
      // and the loop is done.
      if (remaining < 0) {
        EXPECT_EQ(status, -2147024882);
        continue;
      }
      EXPECT_EQ(status, 0);
      break;
    }
  }
}

}  // namespace
}  // namespace zr::certificateManagement
