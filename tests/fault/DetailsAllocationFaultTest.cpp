// Every allocation of the details plug-in's requests fails in turn, over the
// real store. The plug-in promises an answer to every request: at each n the
// undisturbed answer, or a whole document of type text/xml whose root carries
// a non-zero status and no success header (never a cut document, never status
// 0 over part of the data, never nothing), with every block of memory and
// every repository given back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certinfo/EntryPoints.h"
#include "tests/fault/DetailsFaultStore.h"
#include "tests/fault/FaultSweep.h"

namespace {

std::string g_store_failure;

const std::vector<fault::tNamedRequest>& Cases() {
  static const std::vector<fault::tNamedRequest> cases = fault::DetailsRequestCases(g_store_failure);
  return cases;
}

class DetailsAllocationFaultTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { certinfoInit(); }
  void TearDown() override {
    fault::FailLibraryAllocations(false);
    certinfoFinalize();
  }
};

void Sweep(std::size_t index, bool check_blocks) {
  ASSERT_EQ(Cases().size(), 8u) << "making the store failed at " << g_store_failure;
  const fault::tNamedRequest& c = Cases()[index];
  SCOPED_TRACE(c.label);
  const fault::tSweep sweep = fault::SweepAllocations(c.request, certinfoRun);
  ASSERT_FALSE(sweep.reference.output.empty());
  EXPECT_TRUE(sweep.completed_as_reference);
  const auto show = [&](const std::vector<std::uint64_t>& ns) {
    return fault::ShowAnswers(c.request, certinfoRun, ns);
  };
  if (check_blocks) {
    EXPECT_TRUE(sweep.leaked.empty()) << "memory leaked when these allocations failed:" << show(sweep.leaked);
  }
  EXPECT_TRUE(sweep.unbalanced.empty()) << "a repository was kept:" << show(sweep.unbalanced);
  EXPECT_TRUE(sweep.unanswered.empty()) << sweep.unanswered.size() << " requests unanswered, first at "
                                        << sweep.unanswered.front();
  EXPECT_TRUE(sweep.cut_short.empty()) << sweep.cut_short.size() << " answers cut short:" << show(sweep.cut_short);
  EXPECT_TRUE(sweep.wrong_status.empty()) << "answered as a success:" << show(sweep.wrong_status);
}

TEST_P(DetailsAllocationFaultTest, EveryAllocationFailingInTurn) { Sweep(GetParam(), true); }

// The store's own allocations failing as well: the answers keep their
// promise. Leaks are left to the sanitizer build's leak check at exit, as the
// store's pool moves blocks between requests.
TEST_P(DetailsAllocationFaultTest, StoreAllocationsFailingToo) {
  fault::FailLibraryAllocations(true);
  Sweep(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Requests, DetailsAllocationFaultTest, ::testing::Range<std::size_t>(0, 8));

}  // namespace
