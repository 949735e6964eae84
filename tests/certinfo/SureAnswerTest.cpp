/*
 * Runs AnswerStatusOnly and ReplyAfterWork side by side for several root names and statuses and
 * compares what each leaves in its memory stream.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "certinfo/SureAnswer.h"
#include "service/StatusReply.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLDocument.h"

namespace zr::certificateInfo {
namespace {

using certificateManagement::testing::tMemoryOutputStream;

// The document made without allocating stands in for the status reply, so
// it must be the reply's bytes, type and flush exactly.
TEST(SureAnswerTest, StatusDocumentIsTheStatusReplyByteForByte) {
  // INT32_MIN is the edge case for writing the number: its magnitude, 2147483648, does not fit in
  // an int32_t, so it cannot simply be negated.
  const struct {
    const char* root;
    std::int32_t status;
  } rows[] = {
      {"certificateDetails", certificateManagement::kStatusOutOfMemory},
      {"history", -375201},
      {"status", 1},
      {"certificatePEM", INT32_MIN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root);
    tMemoryOutputStream reply;
    certificateManagement::tXMLDocument response(certificateManagement::tXMLElement(tav::String(row.root)),
                                                 certificateManagement::kXMLVersion,
                                                 certificateManagement::kXMLEncoding);
    certificateManagement::ReplyAfterWork(&reply, response, row.status, [](std::int32_t&) {});
    tMemoryOutputStream stand_in;
    // The result is 0 even where the document reports 1 or -375201, so it does not echo the
    // status.
    EXPECT_EQ(AnswerStatusOnly(stand_in, row.root, row.status), 0);
    EXPECT_EQ(stand_in.Text(), reply.Text());
    EXPECT_EQ(stand_in.MimeType(), reply.MimeType());
    // An assertion that stops the test, because back() on an empty list is undefined.
    ASSERT_FALSE(stand_in.Calls().empty());
    EXPECT_EQ(stand_in.Calls().back().kind, tMemoryOutputStream::tCallKind::kFlush);
  }
}

}  // namespace
}  // namespace zr::certificateInfo
