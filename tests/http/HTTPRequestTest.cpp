/*
 * Tests tHTTPRequest directly against the fake host, without an entry point around it.
 * Constructing a request already reads REMOTE_ADDR, so a test that needs an address has to set it
 * first, and one that counts later calls has to clear the record. Variables are read by asking for
 * the size and then for the data, and the tests check how host results and odd lengths are mapped
 * on that path. Form streams are created on first use and then shared by field name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/HTTPRequest.h"
#include "tav/Exception.h"
#include "tests/support/fakehost/FakeHost.h"

namespace zr::certificateManagement {
namespace {

using Calls = std::vector<std::string>;

class HTTPRequestTest : public ::testing::Test {
 protected:
  // The fake host is one shared instance, so it is cleared before and after each test.
  void SetUp() override { host().Reset(); }
  void TearDown() override { host().Reset(); }
  static fakehost::Host& host() { return fakehost::Host::Instance(); }
};

TEST_F(HTTPRequestTest, ReadsTheRemoteAddressAtConstruction) {
  host().variables["REMOTE_ADDR"] = fakehost::MakeItem("10.1.2.3");
  tHTTPRequest request(7);
  // The address has eight characters and the host counts the closing zero, so nine bytes are read
  // after the size query.
  EXPECT_EQ(host().CallTexts(),
            (Calls{"ReadRequestVariable(REMOTE_ADDR, size)", "ReadRequestVariable(REMOTE_ADDR, 9)"}));
  EXPECT_TRUE(host().AllCallsFor(7));
  EXPECT_EQ(request.GetRemoteAddress().GetFamily(), tav::IPAddress::kIPv4);
  const std::uint8_t expected[] = {10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(request.GetRemoteAddress().Bytes(), expected, 4), 0);
}

TEST_F(HTTPRequestTest, AnAbsentRemoteAddressLeavesTheDefault) {
  tHTTPRequest request(7);
  // The failed size query ends the attempt: no read follows, and construction still succeeds.
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadRequestVariable(REMOTE_ADDR, size)"}));
  EXPECT_EQ(request.GetRemoteAddress().GetFamily(), tav::IPAddress::kNone);
}

TEST_F(HTTPRequestTest, AMalformedRemoteAddressFailsConstruction) {
  // The last part exceeds 255. Unlike an absent address, one that cannot be parsed is an error.
  host().variables["REMOTE_ADDR"] = fakehost::MakeItem("10.1.2.300");
  EXPECT_THROW(tHTTPRequest(7), tav::exception::InvalidArgument);
}

TEST_F(HTTPRequestTest, DestructionCallsNoHostFunction) {
  {
    tHTTPRequest request(7);
    // Drops the calls made by the constructor, so that whatever is recorded afterwards comes from
    // the destructor.
    host().calls.clear();
  }
  EXPECT_TRUE(host().calls.empty());
}

TEST_F(HTTPRequestTest, RequestVariableIntoABufferMapsHostResults) {
  // 67201 counts as success, -67303 becomes -375201, and other results pass through, including the
  // positive 67202.
  struct Case {
    std::int32_t host_result;
    std::int32_t status;
  } cases[] = {
      {0, 0}, {67201, 0}, {-67303, -375201}, {-1, -1}, {67202, 67202},
  };
  tHTTPRequest request(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_result);
    fakehost::Item item = fakehost::MakeItem("x");
    item.size_result = c.host_result;
    // This case takes the variable away instead of scripting a result, so the fake host's own
    // answer for a missing variable is what gets mapped.
    if (c.host_result == -67303) {
      host().variables.erase("V");
    } else {
      host().variables["V"] = item;
    }
    std::uint32_t length = 0;
    EXPECT_EQ(request.GetRequestVariable("V", nullptr, &length), c.status);
  }
}

TEST_F(HTTPRequestTest, RequestVariableRejectsNullArgumentsWithoutAHostCall) {
  tHTTPRequest request(7);
  host().calls.clear();
  std::uint32_t length = 5;
  char buffer[4];
  // A null buffer is accepted as a size query when the length is 0, as in the test above, but not
  // with a length of 5.
  EXPECT_EQ(request.GetRequestVariable("V", nullptr, &length), -375201);
  EXPECT_EQ(request.GetRequestVariable(nullptr, buffer, &length), -375201);
  EXPECT_EQ(request.GetRequestVariable("V", buffer, nullptr), -375201);
  EXPECT_TRUE(host().calls.empty());
}

TEST_F(HTTPRequestTest, RequestVariableIntoAnArrayIsZeroTerminatedTwice) {
  // The array gets the nine bytes the host announced plus one, ten in all. With 8 delivered, the
  // byte at index 7, the "3", is cleared as the supposed closing zero. With 11 delivered, both
  // zeros still have to land inside the ten bytes.
  struct Case {
    const char* what;
    std::uint32_t delivered;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"text and its zero", 9, {'1', '0', '.', '1', '.', '2', '.', '3', 0, 0}},
      // The host's length counts the zero, so the byte before it is cleared.
      {"one short", 8, {'1', '0', '.', '1', '.', '2', '.', 0, 0, 0}},
      {"nothing delivered", 0, std::vector<std::uint8_t>(10, 0)},
      // A host reporting more than the buffer held must not make the plug-in
      // write outside the array.
      {"beyond the buffer", 11, {'1', '0', '.', '1', '.', '2', '.', '3', 0, 0}},
  };
  tHTTPRequest request(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehost::Item item = fakehost::MakeItem("10.1.2.3");
    item.delivered = c.delivered;
    if (c.delivered == 0) {
      // The host delivers nothing at all.
      item.data.clear();
      // Clearing the data must not shrink the announced size, or the array would not have its ten
      // bytes.
      item.size = 9;
    }
    host().variables["V"] = item;
    tav::ByteArray value;
    // The array is not empty beforehand, so the comparison also shows that old content is replaced
    // and not appended to.
    value.Append(0xAA);
    ASSERT_EQ(request.GetRequestVariable("V", value), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(value.begin(), value.end()), c.expected);
  }
}

TEST_F(HTTPRequestTest, RequestVariableIntoAnArrayHandsOnAFailedSizeQuery) {
  tHTTPRequest request(7);
  tav::ByteArray value;
  EXPECT_EQ(request.GetRequestVariable("MISSING", value), -375201);
  // After the failed size query no storage was set up, and the array is as fresh as before.
  EXPECT_EQ(value.Data(), nullptr);
}

TEST_F(HTTPRequestTest, FormStreamsAreSharedAcrossLetterCase) {
  tHTTPRequest request(7);
  iInputStream* first = request.GetFormInputStream("request");
  // Equal pointers prove that the stream is reused, not merely one that behaves alike.
  EXPECT_EQ(request.GetFormInputStream("request"), first);
  EXPECT_EQ(request.GetFormInputStream("REQUEST"), first);
  EXPECT_NE(request.GetFormInputStream("other"), first);

  // The stream reads the field under the name it was created with.
  host().calls.clear();
  std::int32_t status = 0;
  // Asking for the size makes the stream call the host, which reveals the name it holds:
  // "request", from the first lookup, and not "Request".
  request.GetFormInputStream("Request")->GetSize(&status);
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadFormData(request, size)"}));
}

TEST_F(HTTPRequestTest, OutOfMemoryForAFormStreamGivesTheNullStream) {
  tHTTPRequest request(7);
  // The request is built first, so that the failing allocation is the one for the stream. The hook
  // has to be removed again before the lookup that is expected to succeed.
  tav::testing::SetAllocationFailureHook([](std::size_t) { return true; });
  iInputStream* stream = request.GetFormInputStream("request");
  tav::testing::SetAllocationFailureHook(nullptr);
  std::int32_t status = 0;
  EXPECT_EQ(stream->GetSize(&status), 0u);
  EXPECT_EQ(status, -375201);
  // Nothing was stored: memory being back, the field gets a real stream.
  EXPECT_NE(request.GetFormInputStream("request"), stream);
}

}  // namespace
}  // namespace zr::certificateManagement
