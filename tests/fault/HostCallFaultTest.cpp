// Each host call of a request fails in turn. A failed read must end in an
// error answer (or the undisturbed one, where the plug-in does not need what
// it asked for); a failed write or flush may spoil the answer but nothing
// else. On every path the repository and the upload list go back, and no
// memory stays behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/EntryPoints.h"
#include "tests/fault/FaultListingStore.h"
#include "tests/fault/FaultPlatform.h"

namespace {

struct tHostFault {
  const char* label;
  std::int32_t result;
};

// The host's own out-of-memory code, and an arbitrary failure it hands on.
const tHostFault kFaults[] = {{"host out of memory", -67304}, {"other failure", -1}};

bool IsRead(const std::string& call) {
  return call == "ReadPostData" || call == "ReadFormData" || call == "ReadUploadedFilesList";
}

class HostCallFaultTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { certmgtInit(); }
  void TearDown() override { certmgtFinalize(); }
};

TEST_P(HostCallFaultTest, EveryHostCallFailingInTurn) {
  static const std::vector<fault::tNamedRequest> cases = fault::RequestCases();
  const fault::tNamedRequest& c = cases[GetParam()];
  SCOPED_TRACE(c.label);
  fault::tStoreCapture reference_store;
  const fault::tCapture reference = fault::Serve(c.request, reference_store, certmgtRun);
  ASSERT_TRUE(fault::ReadAnswer(reference).well_formed);

  for (const tHostFault& kind : kFaults) {
    SCOPED_TRACE(kind.label);
    for (int k = 1; k <= static_cast<int>(reference.calls.size()); ++k) {
      fault::tRequest request = c.request;
      request.fail_call = k;
      request.fail_result = kind.result;
      const std::int64_t live_before = fault::LiveBlocks();
      {
        fault::tStoreCapture store;
        const fault::tCapture capture = fault::Serve(request, store, certmgtRun);
        SCOPED_TRACE("call " + std::to_string(k) + " (" + capture.failed_call + ") failed");
        EXPECT_EQ(store.repositories_created, store.repositories_deleted);
        EXPECT_EQ(capture.lists_handed_out, capture.lists_released);
        if (capture.failed_call == "ReadRequestVariable") {
          // The client's address is only kept, never needed.
          EXPECT_EQ(capture.output, reference.output);
        } else if (IsRead(capture.failed_call) && capture.output != reference.output) {
          const fault::tAnswer answer = fault::ReadAnswer(capture);
          EXPECT_TRUE(answer.well_formed) << capture.output;
          EXPECT_NE(answer.status, 0) << capture.output;
        }
      }
      EXPECT_EQ(fault::LiveBlocks(), live_before) << "blocks leaked when call " << k << " failed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, HostCallFaultTest, ::testing::Range<std::size_t>(0, 5));

}  // namespace
