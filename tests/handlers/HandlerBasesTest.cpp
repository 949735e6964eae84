/*
 * Tests the base classes for GET, POST and upload handlers through small subclasses whose work
 * each test supplies. A test fills the fake host with a body, form fields or uploads, runs Handle,
 * and compares both the returned status and the exact output. Together the tests fix which root
 * name an answer carries, when the work is skipped, and that a failure leaves nothing of a
 * half-built response. The fake host is one shared instance, so the fixture resets it around every
 * test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "handlers/GETHandler.h"
#include "handlers/POSTHandler.h"
#include "handlers/UploadHandler.h"
#include "tav/Exception.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {
namespace {

using fakehost::StatusOnly;

const tav::String kTestName("test");
// Differs from the handler's name and from the root names in the request bodies, so the output
// shows where its root came from.
const tav::String kTestRoot("prepared");

class TestGetHandler : public tGETHandler {
 public:
  // Must be set before Handle reaches the work, since calling an empty std::function throws.
  std::function<void(tXMLDocument&)> work;
  const tav::String& GetHandlerName() const override { return kTestName; }

 protected:
  const tav::String& GetRootName() const override { return kTestRoot; }
  void HandleGet(tHTTPRequest&, tXMLDocument& response) override { work(response); }
};

class TestPostHandler : public tPOSTHandler {
 public:
  std::function<std::int32_t(const tXMLDocument&, tXMLDocument&)> work;
  bool called = false;
  const tav::String& GetHandlerName() const override { return kTestName; }

 protected:
  std::int32_t HandlePost(tHTTPRequest&, const tXMLDocument& request,
                          tXMLDocument& response) override {
    // Set before the work runs, so it records the call even when the work throws.
    called = true;
    return work(request, response);
  }
};

class TestUploadHandler : public tUploadHandler {
 public:
  bool called = false;
  tXMLElement seen_root;
  std::uint32_t seen_files = 0;
  std::int32_t result = 0;
  const tav::String& GetHandlerName() const override { return kTestName; }

 protected:
  const tav::String& GetRootName() const override { return kTestRoot; }
  std::int32_t HandleUpload(tHTTPRequest&, const tXMLDocument& request, tXMLDocument&,
                            const tav::DynamicArray<tUploadedFile>& files) override {
    called = true;
    // A copy, so that the test can look at the root after Handle has returned.
    seen_root = request.GetRoot();
    seen_files = files.Count();
    return result;
  }
};

class HandlerBasesTest : public ::testing::Test {
 protected:
  void SetUp() override { host().Reset(); }
  void TearDown() override { host().Reset(); }
  static fakehost::Host& host() { return fakehost::Host::Instance(); }

  template <class Handler>
  static std::int32_t Handle(Handler& handler) {
    // Each call gets its own request object, while the host's data stays until it is reset or
    // cleared.
    tHTTPRequest request(fakehost::kRequestId);
    return handler.Handle(request);
  }
};

TEST_F(HandlerBasesTest, AGetHandlerThatChangesNothingAnswersTheBareRoot) {
  TestGetHandler handler;
  handler.work = [](tXMLDocument&) {};
  EXPECT_EQ(Handle(handler), 0);
  EXPECT_EQ(host().output, StatusOnly("prepared", 0));
}

// An exception from the work must not be published as success.
TEST_F(HandlerBasesTest, AnExceptionFromTheWorkBecomesTheStatusWritten) {
  // Each case is run through a GET and a POST handler, which must agree on the status. The last
  // two cases share one status: a standard exception the library does not know and a thrown int
  // are treated alike.
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::int32_t status;
  } cases[] = {
      {"library exception", [] { ZR_TAV_RAISE(tav::exception::BadGuidString()); }, -1967361998},
      {"out of memory", [] { throw std::bad_alloc(); }, -2147024882},
      {"foreign exception", [] { throw std::runtime_error("store"); }, -2147467259},
      {"not even an exception", [] { throw 3; }, -2147467259},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().output.clear();
    TestGetHandler handler;
    handler.work = [&c](tXMLDocument& response) {
      // Leaves a change behind before throwing; the exact comparison below fails if this attribute
      // gets into the answer.
      response.GetRoot().SetAttribute("partial", "yes");
      c.raise();
    };
    EXPECT_EQ(Handle(handler), c.status);
    EXPECT_EQ(host().output, StatusOnly("prepared", c.status));

    // The host is reused within the loop, so the GET answer is cleared before the POST answer is
    // compared.
    host().output.clear();
    host().body = fakehost::MakeItem("<remove/>");
    TestPostHandler post;
    post.work = [&c](const tXMLDocument&, tXMLDocument&) -> std::int32_t {
      c.raise();
      return 0;
    };
    EXPECT_EQ(Handle(post), c.status);
    // The POST root is named after the request's root, remove, where the GET handler used its own
    // root name.
    EXPECT_EQ(host().output, StatusOnly("remove", c.status));
  }
}

TEST_F(HandlerBasesTest, APostBodyThatIsNotXMLNeverReachesTheWork) {
  struct Case {
    const char* what;
    bool has_body;
    const char* body;
    std::int32_t status;
  } cases[] = {
      {"no body", false, "", -200467},
      {"not well-formed", true, "<remove certID=", -1967362027},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    if (c.has_body) {
      host().body = fakehost::MakeItem(c.body);
    }
    // The work is left unset because neither case may get that far.
    TestPostHandler handler;
    EXPECT_EQ(Handle(handler), c.status);
    EXPECT_FALSE(handler.called);
    // No request root could be parsed to lend its name, so the answer falls back to a root called
    // status.
    EXPECT_EQ(host().output, StatusOnly("status", c.status));
  }
}

TEST_F(HandlerBasesTest, APostResponseCarriesOnlyTheRequestRootsName) {
  host().body = fakehost::MakeItem("<a:remove x=\"1\"><child/>text</a:remove>");
  TestPostHandler handler;
  handler.work = [](const tXMLDocument& request, tXMLDocument& response) -> std::int32_t {
    // Only the child element counts here, not the text beside it.
    EXPECT_EQ(request.GetRoot().GetChildren().size(), 1u);
    EXPECT_TRUE(response.GetRoot().GetAttributes().empty());
    EXPECT_TRUE(response.GetRoot().GetChildren().empty());
    return 0;
  };
  EXPECT_EQ(Handle(handler), 0);
  // The name is kept with its prefix, while the attribute x and the child are not carried over.
  EXPECT_EQ(host().output, StatusOnly("a:remove", 0));
}

TEST_F(HandlerBasesTest, APostFailureStatusReplacesTheResponse) {
  host().body = fakehost::MakeItem("<remove/>");
  TestPostHandler handler;
  handler.work = [](const tXMLDocument&, tXMLDocument& response) -> std::int32_t {
    response.GetRoot().AddChild(tXMLElement("dropped"));
    // A positive status is a failure too: any child added before it must be missing from the
    // answer.
    return 12;
  };
  EXPECT_EQ(Handle(handler), 12);
  EXPECT_EQ(host().output, StatusOnly("remove", 12));
}

TEST_F(HandlerBasesTest, AnUploadWithoutARequestFieldGetsABareRoot) {
  // One file is uploaded but no form field named request is set, so the handler has to make up the
  // request root itself.
  host().has_list = true;
  host().uploads = {{L"/tmp/u1", L"cert", L"", 0}};
  TestUploadHandler handler;
  EXPECT_EQ(Handle(handler), 0);
  ASSERT_TRUE(handler.called);
  EXPECT_STREQ(handler.seen_root.GetName().CStr(), "prepared");
  EXPECT_TRUE(handler.seen_root.GetAttributes().empty());
  EXPECT_EQ(handler.seen_files, 1u);
  EXPECT_EQ(host().output, StatusOnly("prepared", 0));
  // The upload list must go back to the host exactly once.
  EXPECT_EQ(host().lists_released, 1);
}

TEST_F(HandlerBasesTest, AnUploadWhoseInputFailsNeverReachesTheWork) {
  struct Case {
    const char* what;
    std::int32_t list_result;
    const char* field;
    std::int32_t status;
  } cases[] = {
      {"files cannot be fetched", -5, "<upload certfile=\"c\"/>", -5},
      {"request field not well-formed", 0, "<upload certfile=", -1967362027},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    host().list_result = c.list_result;
    host().form_fields["request"] = fakehost::MakeItem(c.field);
    TestUploadHandler handler;
    EXPECT_EQ(Handle(handler), c.status);
    EXPECT_FALSE(handler.called);
    // Unlike a POST, an upload answers under its own root name even when the request cannot be
    // parsed.
    EXPECT_EQ(host().output, StatusOnly("prepared", c.status));
  }
}

TEST_F(HandlerBasesTest, AnUploadHandsTheRequestFieldToTheWork) {
  host().form_fields["request"] = fakehost::MakeItem("<u certfile=\"c\"><private/></u>");
  TestUploadHandler handler;
  handler.result = -7;
  EXPECT_EQ(Handle(handler), -7);
  EXPECT_STREQ(handler.seen_root.GetName().CStr(), "u");
  EXPECT_EQ(handler.seen_root.GetChildren().size(), 1u);
  // The work saw the field's root u, yet the answer is still named prepared; the work's -7 is both
  // returned and written.
  EXPECT_EQ(host().output, StatusOnly("prepared", -7));
}

}  // namespace
}  // namespace zr::certificateManagement
