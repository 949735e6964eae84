#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "service/WebService.h"
#include "tests/support/fakehost/PluginRun.h"
#include "tests/support/fakehost/RequestTest.h"

namespace zr::certificateManagement {
namespace {

using fakehost::StatusOnly;

// Answers with a fixed status and writes nothing, so a test sees which
// handler the dispatch chose.
class NamedHandler : public iRequestHandler {
 public:
  NamedHandler(tav::String name, std::int32_t status) : name_(std::move(name)), status_(status) {}
  const tav::String& GetHandlerName() const override { return name_; }
  std::int32_t Handle(tHTTPRequest&) override {
    ++handled;
    return status_;
  }
  int handled = 0;

 private:
  tav::String name_;
  std::int32_t status_;
};

using WebServiceTest = fakehost::RequestTest;

TEST_F(WebServiceTest, TheFirstRegisteredHandlerWhoseNameMatchesHandles) {
  NamedHandler alpha(tav::String("alpha"), 1);
  NamedHandler shadowed(tav::String("ALPHA"), 2);
  NamedHandler beta(tav::String("beta"), 3);
  // Compared as a zero-terminated text: what follows an inner zero is unseen.
  NamedHandler gamma(tav::String("gamma\0delta", 11), 4);
  tWebService service;
  for (NamedHandler* handler : {&alpha, &shadowed, &beta, &gamma}) {
    service.RegisterHandler(handler);
  }
  struct Case {
    const wchar_t* name;
    std::int32_t status;
  } cases[] = {
      {L"alpha", 1},   {L"aLPHA", 1},          {L"Beta", 3},  {L"gamma", 4},
      {L"alph", -201380}, {L"alphaa", -201380}, {L"gammadelta", -201380}, {L"", -201380},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name);
    fakehost::Context context(c.name);
    EXPECT_EQ(service.Dispatch(&context, *request_), c.status);
  }
  EXPECT_EQ(shadowed.handled, 0);
}

// The status handed back is the unknown-handler status, not the writer's.
TEST_F(WebServiceTest, AnUnknownNameGivesItsStatusWhateverTheFlushGives) {
  tWebService service;
  host().body = fakehost::MakeItem("<foo/>");
  host().flush_result = -3;
  fakehost::Context context(L"anything");
  EXPECT_EQ(service.Dispatch(&context, *request_), -201380);
  EXPECT_EQ(host().output, StatusOnly("foo", -201380));
}

}  // namespace
}  // namespace zr::certificateManagement
