/*
 * Sends requests through the plug-in's entry points to a fake host and a fake store, then checks
 * the response text, the order of host calls and that what was handed out comes back. A case
 * scripts the two fakes, serves a handler name and compares the answer. The DispatchTest cases
 * look at single requests, while LifecycleTest calls certmgtInit and certmgtFinalize itself and
 * starts without a service. The fakes are shared singletons, so state set by one case lasts until
 * it is reset or overwritten.
 */
#include <functional>
#include <optional>
#include <string>

#include "tav/Allocation.h"
#include "tests/handlers/PluginTest.h"

namespace zr::certificateManagement {
namespace {

using fakehost::kDeclaration;
using fakehost::StatusOnly;

using DispatchTest = PluginTest;

// A longer name and a mere prefix both get the unknown-name status -201380. The removal and upload
// handlers have no input here, so they fail with statuses of their own, which is how the test sees
// that the name reached them.
TEST_F(DispatchTest, HandlerNamesMatchWhollyIgnoringLetterCase) {
  store().has_repository = false;
  struct Case {
    const wchar_t* name;
    std::string response;
  } cases[] = {
      {L"certificateGetInfo", StatusOnly("info", 0)},
      {L"CERTIFICATEGETINFO", StatusOnly("info", 0)},
      {L"certificateGetInfoX", StatusOnly("status", -201380)},
      {L"certificateGet", StatusOnly("status", -201380)},
      {L"CERTIFICATEPOSTREMOVE", StatusOnly("status", -200467)},
      {L"certificateuploadcertificate", StatusOnly("upload", -201039)},
      {L"", StatusOnly("status", -201380)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name);
    EXPECT_EQ(Serve(c.name), c.response);
  }
}

// Just the root's name is taken from the body; its attributes, children and text do not come back.
// A body that is missing, empty or not well-formed gives the root "status".
TEST_F(DispatchTest, AnUnknownNameIsAnsweredUnderTheBodysRoot) {
  struct Case {
    const char* what;
    std::optional<std::string> body;
    const char* root;
  } cases[] = {
      {"well-formed", "<foo a=\"1\"><bar b=\"2\"/>text</foo>", "foo"},
      {"no body", std::nullopt, "status"},
      {"empty body", "", "status"},
      {"not well-formed", "<foo><bar></foo>", "status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the "no body" case would still see the body of the case before it.
    host().body.reset();
    if (c.body) {
      host().body = fakehost::MakeItem(*c.body);
    }
    EXPECT_EQ(Serve(L"certificateDelete"), StatusOnly(c.root, -201380));
  }
  // An unknown name must be answered without asking the store.
  EXPECT_TRUE(store().calls.empty());
}

TEST_F(DispatchTest, AnUnknownNameReadsTheBodyOnceAndWritesOneResponse) {
  // The body has 6 characters. The first ReadPostData asks for the size, and the second reads with
  // room for 7.
  host().body = fakehost::MakeItem("<foo/>");
  Serve(L"unknown");
  EXPECT_EQ(host().CallTexts(),
            (Calls{"ReadRequestVariable(REMOTE_ADDR, size)", "GetHandlerName",
                   "ReadPostData(size)", "ReadPostData(7)", "SetHTTPResponseMimeType(text/xml)",
                   "WriteOutput", "FlushOutput"}));
}

// Failing requests still read each input at most once and end with one
// response: the MIME type, the writes and one flush.
TEST_F(DispatchTest, FailingRequestsMakeTheHostCallsTheirPathNeeds) {
  // A request starts with these two calls whatever its handler. REMOTE_ADDR is not set here, so
  // the size query is not followed by a read.
  const Calls prologue{"ReadRequestVariable(REMOTE_ADDR, size)", "GetHandlerName"};
  const Calls reply{"SetHTTPResponseMimeType(text/xml)", "WriteOutput", "FlushOutput"};
  struct Case {
    const char* what;
    const wchar_t* name;
    std::function<void()> script;
    // The calls expected between the prologue and the reply.
    Calls reads;
  } cases[] = {
      {"listing without a repository", L"certificateGetInfo",
       [] { store().has_repository = false; }, {}},
      {"removal without a body", L"certificatePostRemove", [] {}, {"ReadPostData(size)"}},
      {"upload whose list fails", L"certificateUploadCertificate",
       [] {
         // A list that comes with an error status must still be released, and the form field is
         // then not read.
         host().has_list = true;
         host().list_result = -9;
       },
       {"ReadUploadedFilesList", "Release"}},
      {"upload without list or field", L"certificateUploadCertificate", [] {},
       {"ReadUploadedFilesList", "ReadFormData(request, size)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both fakes are reset before the script runs, so that the recorded calls and the state belong
    // to this case alone.
    host().Reset();
    store().Reset();
    c.script();
    Serve(c.name);
    Calls expected = prologue;
    expected.insert(expected.end(), c.reads.begin(), c.reads.end());
    expected.insert(expected.end(), reply.begin(), reply.end());
    EXPECT_EQ(host().CallTexts(), expected);
  }
}

// What the request layer makes of the host's results, seen in whole answers.
TEST_F(DispatchTest, HostResultsReachTheAnswerAsTheRequestLayerMapsThem) {
  const char* removal = "<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\"/>";
  const char* upload = "<upload certfile=\"cert\"/>";
  // The same host result can mean different things. 67201 counts as success for the body but fails
  // the read of a form field; -67303 on the read fails the body but makes the field count as not
  // there, which gives -201039.
  struct Case {
    const char* what;
    const wchar_t* name;
    std::function<void(fakehost::Host&)> script;
    std::string response;
  } cases[] = {
      {"body: more data counts as success", L"certificatePostRemove",
       [&](fakehost::Host& h) {
         h.body = fakehost::MakeItem(removal);
         h.body->size_result = 67201;
         h.body->read_result = 67201;
       },
       StatusOnly("remove", 0)},
      {"body: a failed read is handed on", L"certificatePostRemove",
       [&](fakehost::Host& h) {
         // The body could not be read, so its root name is unknown and the answer falls back to
         // "status".
         h.body = fakehost::MakeItem(removal);
         h.body->read_result = -9;
       },
       StatusOnly("status", -9)},
      {"body: absent on the read is handed on", L"certificatePostRemove",
       [&](fakehost::Host& h) {
         h.body = fakehost::MakeItem(removal);
         h.body->read_result = -67303;
       },
       StatusOnly("status", -67303)},
      {"field: more data on the read is a failure", L"certificateUploadCertificate",
       [&](fakehost::Host& h) { h.form_fields["request"].read_result = 67201; },
       StatusOnly("upload", 67201)},
      {"field: absent on the read is no field", L"certificateUploadCertificate",
       [&](fakehost::Host& h) { h.form_fields["request"].read_result = -67303; },
       StatusOnly("upload", -201039)},
      {"field: size 0 is no field", L"certificateUploadCertificate",
       [&](fakehost::Host& h) { h.form_fields["request"].size = 0; },
       StatusOnly("upload", -201039)},
      {"output: failing writes, flush and MIME type change nothing", L"certificateGetInfo",
       [&](fakehost::Host& h) {
         // Three different values, so that one showing up in the answer would tell which call it
         // came from. The expected answer still says 0.
         h.write_result = -1;
         h.flush_result = -2;
         h.mime_result = -3;
       },
       StatusOnly("certificates", 0)},
      {"REMOTE_ADDR: more data on both calls", L"certificateGetInfo",
       [&](fakehost::Host& h) {
         fakehost::Item address = fakehost::MakeItem("::1");
         address.size_result = 67201;
         address.read_result = 67201;
         h.variables["REMOTE_ADDR"] = address;
       },
       StatusOnly("certificates", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().Reset();
    store().Reset();
    // Each case starts from an upload that has its list, a file named "cert" and a request field
    // referring to it; the script then sets what the case is about.
    host().has_list = true;
    host().uploads = {{L"/up/0", L"cert", L"file", 0}};
    host().form_fields["request"] = fakehost::MakeItem(upload);
    c.script(host());
    EXPECT_EQ(Serve(c.name), c.response);
  }
}

// The five entry points from no service to service and back.
class LifecycleTest : public ::testing::Test {
 protected:
  // Leaves the service unbuilt, so a test calls certmgtInit where it needs one. Without a
  // repository a listing gives the short fixed answer of Served().
  void SetUp() override {
    host().Reset();
    store().Reset();
    store().has_repository = false;
  }
  void TearDown() override {
    // Comes first so that a hook left by a test cannot make the calls below fail. certmgtFinalize
    // may follow a test that has already ended the service, because without one it does nothing.
    tav::testing::SetAllocationFailureHook(nullptr);
    certmgtFinalize();
    EXPECT_EQ(store().repositories_deleted, store().repositories_created);
    host().Reset();
    store().Reset();
  }
  static fakehost::Host& host() { return fakehost::Host::Instance(); }
  static fakestore::Store& store() { return fakestore::Store::Instance(); }

  // A listing's whole response; empty when the library answered nothing.
  static std::string Serve() {
    // Clears the record and not the script: a REMOTE_ADDR set by the test stays in force, while
    // output and calls afterwards belong to this request alone.
    host().output.clear();
    host().calls.clear();
    fakehost::Serve(L"certificateGetInfo");
    return host().output;
  }
  static std::string Served() { return StatusOnly("info", 0); }
};

TEST_F(LifecycleTest, WithoutAServiceTheEntryPointsDoNothing) {
  EXPECT_EQ(Serve(), "");
  // Without a service the host is not even asked for the handler name.
  EXPECT_TRUE(host().calls.empty());
  certmgtPause();
  certmgtResume();
  certmgtFinalize();

  certmgtInit();
  EXPECT_EQ(Serve(), Served());
  certmgtFinalize();
  EXPECT_EQ(Serve(), "");
  EXPECT_TRUE(host().calls.empty());
  certmgtFinalize();
  certmgtPause();
  certmgtResume();
  EXPECT_EQ(Serve(), "");
  // One request was served in the whole test, and it made the one store call; init, pause, resume
  // and finalize made none.
  EXPECT_EQ(store().calls, (Calls{"GetCertificateRepo"}));
}

TEST_F(LifecycleTest, PauseAndResumeChangeNothing) {
  certmgtInit();
  certmgtPause();
  // Served between certmgtPause and certmgtResume: a paused plug-in still answers.
  EXPECT_EQ(Serve(), Served());
  certmgtPause();
  certmgtResume();
  EXPECT_EQ(Serve(), Served());
}

// One certmgtFinalize ends the service however often certmgtInit ran, and the
// leak checker finds no second service left behind.
TEST_F(LifecycleTest, ARepeatedInitKeepsTheService) {
  certmgtInit();
  certmgtInit();
  EXPECT_EQ(Serve(), Served());
  certmgtFinalize();
  EXPECT_EQ(Serve(), "");
}

TEST_F(LifecycleTest, AServiceThatCannotBeBuiltLeavesNoneAndRaisesNothing) {
  // Refuses every allocation, so the service cannot be built. The second certmgtInit below must
  // succeed, which shows that the failed one left nothing in its way.
  tav::testing::SetAllocationFailureHook([](std::size_t) { return true; });
  EXPECT_NO_THROW(certmgtInit());
  tav::testing::SetAllocationFailureHook(nullptr);
  EXPECT_EQ(Serve(), "");
  certmgtInit();
  EXPECT_EQ(Serve(), Served());
}

// A request that fails before its response exists gets no body from the
// plug-in; the host answers it with its own error.
TEST_F(LifecycleTest, AFailureBeforeTheResponseLeavesNoBodyAndRaisesNothing) {
  certmgtInit();
  // 300 is above the 255 an IPv4 octet can hold. The 10 characters are read with room for 11, and
  // the request ends there, before the handler name is asked for or a MIME type is set.
  host().variables["REMOTE_ADDR"] = fakehost::MakeItem("10.1.2.300");
  EXPECT_NO_THROW(Serve());
  EXPECT_EQ(host().output, "");
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadRequestVariable(REMOTE_ADDR, size)",
                                       "ReadRequestVariable(REMOTE_ADDR, 11)"}));
  EXPECT_TRUE(store().calls.empty());
}

// Fails the n-th allocation of a whole request for each n in turn. No
// exception reaches the host, every repository and uploaded-files list is
// given back, and an answer, when there is one, starts like a response.
TEST_F(LifecycleTest, AnAllocationFailureAnywhereInARequestStaysInside) {
  // Static, so that the hook can use it without a capture.
  static int remaining;
  struct Case {
    const wchar_t* name;
    std::function<void()> script;
  } cases[] = {
      {L"certificateGetInfo",
       [] {
         store().has_repository = true;
         fakestore::Certificate& certificate = store().AddCertificate();
         certificate.serial = {0x01, 0x02};
         certificate.issuer.common_name = "issuer";
       }},
      {L"certificatePostRemove",
       [] {
         store().has_repository = true;
         host().body = fakehost::MakeItem("<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\"/>");
       }},
      {L"certificateUploadCertificate",
       [] {
         store().has_repository = true;
         host().has_list = true;
         // The names "cert" and "key" are the ones certfile and keyfile refer to in the request
         // below.
         host().uploads = {{L"/up/cert", L"cert", L"file", 0}, {L"/up/key", L"key", L"file", 0}};
         host().form_fields["request"] = fakehost::MakeItem(
             "<upload certfile=\"cert\"><private keyfile=\"key\" password=\"pw\"/></upload>");
       }},
      {L"unknown", [] { host().body = fakehost::MakeItem("<foo a=\"1\"/>"); }},
  };
  certmgtInit();
  for (const Case& c : cases) {
    host().Reset();
    store().Reset();
    c.script();
    fakehost::Context context(c.name);
    certmgtRun(&context, fakehost::kRequestId);
    // The answer of a run without failures, kept for comparison with the last run of the loop.
    const std::string complete = host().output;
    ASSERT_FALSE(complete.empty());
    // Has no upper bound: it ends with the first run in which no allocation was refused.
    for (int fail_at = 0;; ++fail_at) {
      SCOPED_TRACE(::testing::Message() << c.name << " failing allocation " << fail_at);
      host().output.clear();
      remaining = fail_at;
      // With fail_at 2 the hook sees 2, 1 and 0 and refuses the third allocation. The counter is
      // negative from then on, so one run has one failure and later allocations succeed.
      tav::testing::SetAllocationFailureHook([](std::size_t) { return remaining-- == 0; });
      EXPECT_NO_THROW(certmgtRun(&context, fakehost::kRequestId));
      tav::testing::SetAllocationFailureHook(nullptr);
      // The counts run on over the loop, so a repository or list lost in one run would show in the
      // later ones too.
      EXPECT_EQ(store().repositories_deleted, store().repositories_created);
      EXPECT_EQ(host().lists_released, host().lists_handed_out);
      // Not below zero means that the hook did not refuse. A request with 5 allocations ends at 0
      // when fail_at is 5, and must then give the complete answer.
      if (remaining >= 0) {
        EXPECT_EQ(host().output, complete);
        break;
      }
      // Nothing is written when the failure comes before the response exists. Otherwise the answer
      // may differ from the complete one but must begin with the XML declaration.
      if (!host().output.empty()) {
        EXPECT_EQ(host().output.compare(0, kDeclaration.size(), kDeclaration), 0);
      }
    }
  }
}

}  // namespace
}  // namespace zr::certificateManagement
