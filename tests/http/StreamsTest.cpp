/*
 * Tests the streams a request gives access to: the posted body, a form field and the output, which
 * pass their work on to the fake host, and the null input stream, which fails by itself. A test
 * scripts the host's item or results first and then uses the stream; the host's call record shows
 * what was asked for and with which length. ReadAll() is the combined path, a size query followed
 * by a read into the array, and its tests cover a failure at either step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HTTPRequest.h"
#include "http/NullInputStream.h"
#include "tests/support/fakehost/RequestTest.h"

namespace zr::certificateManagement {
namespace {

using fakehost::Calls;

class StreamsTest : public fakehost::RequestTest {
 protected:
  iInputStream& Body() { return *request_->GetPostInputStream(); }
  iInputStream& Field() { return *request_->GetFormInputStream("request"); }
  iOutputStream& Out() { return *request_->GetOutputStream(); }
};

// What the two host-backed input streams make of each host result. The body
// passes an absent item on; a form field turns it into "no data", and a read
// of a field that did not fit (67201) is a failure.
TEST_F(StreamsTest, InputStreamsMapHostResults) {
  // A field size status of 99 means that GetSize() left the caller's variable alone on success,
  // whereas the body stores 0. Callers of the field stream therefore have to set the status before
  // the call.
  struct Case {
    std::int32_t host_result;
    std::int32_t body_size_status;
    std::int32_t body_read;
    std::int32_t field_size_status;  // the status starts at 99
    std::int32_t field_read;
  } cases[] = {
      {0, 0, 0, 99, 0},
      {67201, 0, 0, 99, 67201},
      {-67303, -67303, -67303, -200467, -200467},
      {-5, -5, -5, -5, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_result);
    fakehost::Item item = fakehost::MakeItem("<a/>");
    item.size_result = c.host_result;
    item.read_result = c.host_result;
    host().body = item;
    host().form_fields["request"] = item;

    std::int32_t status = 99;
    // The size is handed on even when the result is a failure, so it means nothing without the
    // status.
    EXPECT_EQ(Body().GetSize(&status), 5u);
    EXPECT_EQ(status, c.body_size_status);
    status = 99;
    EXPECT_EQ(Field().GetSize(&status), 5u);
    EXPECT_EQ(status, c.field_size_status);

    char buffer[5];
    EXPECT_EQ(Body().Read(buffer, sizeof buffer), c.body_read);
    EXPECT_EQ(Field().Read(buffer, sizeof buffer), c.field_read);
  }
}

TEST_F(StreamsTest, AbsentItemsReportSizeZero) {
  std::int32_t status = 0;
  EXPECT_EQ(Field().GetSize(&status), 0u);
  // The same absence is reported differently: the field gives its own "no data" code, while the
  // body gives the host's.
  EXPECT_EQ(status, -200467);
  EXPECT_EQ(Body().GetSize(&status), 0u);
  EXPECT_EQ(status, -67303);
}

TEST_F(StreamsTest, ReadsPassTheCapacityAndRejectANullBuffer) {
  host().body = fakehost::MakeItem("<a/>");
  host().form_fields["request"] = fakehost::MakeItem("<b/>");
  // Five bytes hold the four characters and the closing zero, which the host delivers too, so the
  // buffer can be compared as a C string.
  char buffer[5] = {};
  EXPECT_EQ(Body().Read(buffer, 5), 0);
  EXPECT_STREQ(buffer, "<a/>");
  EXPECT_EQ(Field().Read(buffer, 5), 0);
  EXPECT_STREQ(buffer, "<b/>");
  EXPECT_EQ(Body().Read(nullptr, 5), -375201);
  EXPECT_EQ(Field().Read(nullptr, 5), -375201);
  // The two reads with a null buffer left no trace, so they were refused before the host was
  // called.
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadPostData(5)", "ReadFormData(request, 5)"}));
  EXPECT_TRUE(host().AllCallsFor(kTestRequestId));
}

TEST_F(StreamsTest, ReadAllFillsTheArrayWithTheWholeData) {
  host().body = fakehost::MakeItem("<a/>");
  tav::ByteArray data;
  data.Append('x');
  ASSERT_EQ(Body().ReadAll(data), 0);
  // The explicit length of 5 keeps the closing zero in the comparison: it belongs to the data, and
  // the earlier "x" has to be gone.
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("<a/>", 5));
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadPostData(size)", "ReadPostData(5)"}));
}

TEST_F(StreamsTest, ReadAllLeavesTheArrayOnAFailedSize) {
  tav::ByteArray data;
  data.Append('x');
  EXPECT_EQ(Field().ReadAll(data), -200467);
  // The array may be touched only once the size is known to be good, so its old content survives
  // the failure.
  ASSERT_EQ(data.Count(), 1u);
  EXPECT_EQ(data[0], 'x');
}

TEST_F(StreamsTest, ReadAllOfSizeZeroIntoAFreshArrayFails) {
  // The item exists but has size 0, unlike an absent one. A fresh array has no storage to offer,
  // and the result is the code that Read() gives for a null buffer, with no read reaching the
  // host.
  fakehost::Item item;
  item.size = 0;
  host().form_fields["request"] = item;
  tav::ByteArray data;
  EXPECT_EQ(Field().ReadAll(data), -375201);
  EXPECT_EQ(host().CallTexts(), (Calls{"ReadFormData(request, size)"}));
}

TEST_F(StreamsTest, OutputStreamWritesEveryFormToTheHost) {
  tav::ByteArray bytes;
  bytes.Append('b');
  EXPECT_EQ(Out().SetMimeType("text/xml"), 0);
  EXPECT_EQ(Out().Write("ab", 2), 0);
  EXPECT_EQ(Out().Write(bytes), 0);
  EXPECT_EQ(Out().Write(tav::String("cd")), 0);
  EXPECT_EQ(Out().Write("ef"), 0);
  // An empty string still passes a pointer with length 0, while an empty array passes null with
  // length 0. Both go to the host and count as success.
  EXPECT_EQ(Out().Write(tav::String()), 0);
  EXPECT_EQ(Out().Write(tav::ByteArray()), 0);
  EXPECT_EQ(Out().Flush(), 0);
  // CallTexts() shows a write without its arguments, so the raw texts are collected to see pointer
  // and length.
  std::vector<std::string> texts;
  for (const fakehost::Call& call : host().calls) {
    texts.push_back(call.text);
  }
  EXPECT_EQ(texts, (Calls{"SetHTTPResponseMimeType(text/xml)", "WriteOutput(data, 2)",
                          "WriteOutput(data, 1)", "WriteOutput(data, 2)", "WriteOutput(data, 2)",
                          "WriteOutput(data, 0)", "WriteOutput(null, 0)", "FlushOutput"}));
  EXPECT_EQ(host().output, "abbcdef");
  EXPECT_EQ(host().mime_type, "text/xml");
  EXPECT_TRUE(host().AllCallsFor(kTestRequestId));
}

TEST_F(StreamsTest, OutputStreamTextsReachTheHostWithTheirExactLength) {
  // Short texts are measured without strlen: every length either side of
  // that path, from the empty text to one of several kilobytes.
  std::string expected;
  Calls expected_calls;
  for (const std::size_t length : {0, 1, 2, 3, 4, 5, 8, 4096}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    for (std::size_t i = 0; i < length; ++i) {
      // A repeating alphabet instead of one letter makes lost or shifted bytes visible in the
      // collected output.
      text[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(Out().Write(text.c_str()), 0);
    expected += text;
    expected_calls.push_back("WriteOutput(data, " + std::to_string(length) + ")");
  }
  std::vector<std::string> texts;
  for (const fakehost::Call& call : host().calls) {
    texts.push_back(call.text);
  }
  EXPECT_EQ(texts, expected_calls);
  EXPECT_EQ(host().output, expected);
}

TEST_F(StreamsTest, OutputStreamRejectsNullPointersWithoutAHostCall) {
  EXPECT_EQ(Out().SetMimeType(nullptr), -375201);
  // A null pointer is refused here, although an empty array may hand null to the host with length
  // 0.
  EXPECT_EQ(Out().Write(nullptr, 3), -375201);
  // The cast picks the overload for C strings, which would have to measure the text and so must
  // check the pointer first.
  EXPECT_EQ(Out().Write(static_cast<const char*>(nullptr)), -375201);
  EXPECT_TRUE(host().calls.empty());
}

TEST_F(StreamsTest, OutputStreamHandsHostResultsOn) {
  host().write_result = -7;
  // 67201 is returned as it is, whereas the body's input stream turns the same result into 0.
  host().flush_result = 67201;
  host().mime_result = -9;
  EXPECT_EQ(Out().SetMimeType("text/xml"), -9);
  EXPECT_EQ(Out().Write("a"), -7);
  EXPECT_EQ(Out().Write(tav::String("a")), -7);
  EXPECT_EQ(Out().Flush(), 67201);
}

TEST(NullInputStreamTest, FailsEveryOperationAndTouchesNothing) {
  tNullInputStream stream;
  std::int32_t status = 0;
  EXPECT_EQ(stream.GetSize(&status), 0u);
  EXPECT_EQ(status, -375201);
  char buffer[2] = {'a', 'b'};
  EXPECT_EQ(stream.Read(buffer, 2), -375201);
  // Neither the buffer nor the array may change, so a caller that falls back to this stream keeps
  // its data and learns of the failure from the code.
  EXPECT_EQ(buffer[0], 'a');
  tav::ByteArray data;
  data.Append('x');
  EXPECT_EQ(stream.ReadAll(data), -375201);
  EXPECT_EQ(data.Count(), 1u);
}

}  // namespace
}  // namespace zr::certificateManagement
