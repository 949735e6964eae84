// Every allocation on a request's path fails in turn, the n-th for each n
// until the request completes without reaching it. The plug-in must then give
// back everything it took (memory, the repository, the upload list) and answer
// with a well-formed document carrying a non-zero status, or not at all; an
// answer identical to the undisturbed one means the failure was absorbed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/EntryPoints.h"
#include "tests/fault/FaultListingStore.h"
#include "tests/fault/FaultSweep.h"

namespace {

class AllocationFaultTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { certmgtInit(); }
  void TearDown() override { certmgtFinalize(); }
};

void Sweep(std::size_t index, bool require_whole_answers) {
  static const std::vector<fault::tNamedRequest> cases = fault::RequestCases();
  const fault::tNamedRequest& c = cases[index];
  SCOPED_TRACE(c.label);
  const fault::tSweep sweep = fault::SweepAllocations(c.request, certmgtRun);
  ASSERT_TRUE(fault::ReadAnswer(sweep.reference).well_formed);
  EXPECT_TRUE(sweep.completed_as_reference);
  const auto show = [&](const std::vector<std::uint64_t>& ns) {
    return fault::ShowAnswers(c.request, certmgtRun, ns);
  };
  EXPECT_TRUE(sweep.leaked.empty()) << "memory leaked when these allocations failed:" << show(sweep.leaked);
  EXPECT_TRUE(sweep.unbalanced.empty()) << "a repository or upload list was kept:" << show(sweep.unbalanced);
  EXPECT_TRUE(sweep.wrong_status.empty()) << "answered as a success:" << show(sweep.wrong_status);
  if (require_whole_answers) {
    EXPECT_TRUE(sweep.cut_short.empty()) << sweep.cut_short.size() << " answers cut short:" << show(sweep.cut_short);
  }
}

TEST_P(AllocationFaultTest, EveryAllocationFailingInTurn) { Sweep(GetParam(), false); }

// A failure while the writer escaped an attribute would leave the host with
// the part already written, which may already say status="0" (the listing of
// a store whose names hold markup).
TEST_P(AllocationFaultTest, AnswersAreNeverCutShort) { Sweep(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Requests, AllocationFaultTest, ::testing::Range<std::size_t>(0, 5));

}  // namespace
