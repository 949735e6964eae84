// Every allocation on a request's path fails in turn, the n-th for each n
// until the request completes without reaching it. The plug-in must then give
// back everything it took (memory, the repository, the upload list) and answer
// with a well-formed document carrying a non-zero status, or not at all; an
// answer identical to the undisturbed one means the failure was absorbed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/EntryPoints.h"
#include "tests/fault/FaultPlatform.h"

namespace {

using fault::tRequest;

// What one run produced, in plain values: everything the run allocated is
// gone by the time the live blocks are compared.
struct tOutcome {
  bool answered = false;
  bool same_as_reference = false;
  bool well_formed = false;
  long status = 0;
  bool balanced = false;
  bool text_xml = false;
};

// n: the allocation to fail, 0 for none.
tOutcome Attempt(const tRequest& request, const std::string& reference, std::uint64_t n,
                 bool& failed, std::string* output) {
  fault::tStoreCapture store;
  fault::Arm(n);
  fault::tCapture capture = fault::Serve(request, store);
  failed = fault::Failed();
  fault::Disarm();

  tOutcome outcome;
  outcome.balanced = store.repositories_created == store.repositories_deleted &&
                     capture.lists_handed_out == capture.lists_released;
  outcome.answered = !capture.output.empty();
  outcome.same_as_reference = capture.output == reference;
  outcome.text_xml = capture.mime_type == "text/xml";
  if (output != nullptr) {
    *output = capture.output;
  }
  const fault::tAnswer answer = fault::ReadAnswer(capture);
  outcome.well_formed = answer.well_formed;
  outcome.status = answer.status;
  return outcome;
}

class AllocationFaultTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { certmgtInit(); }
  void TearDown() override { certmgtFinalize(); }
};

void Sweep(std::size_t index, bool require_whole_answers) {
  static const std::vector<fault::tNamedRequest> cases = fault::RequestCases();
  const fault::tNamedRequest& c = cases[index];
  SCOPED_TRACE(c.label);
  bool failed = false;
  std::string reference;
  // Twice undisturbed: the first run also makes the one-time allocations.
  Attempt(c.request, "", 0, failed, &reference);
  const tOutcome undisturbed = Attempt(c.request, "", 0, failed, &reference);
  ASSERT_TRUE(undisturbed.answered && undisturbed.well_formed);

  std::vector<std::uint64_t> leaked, unbalanced, cut_short, wrong_status;
  for (std::uint64_t n = 1;; ++n) {
    const std::int64_t live_before = fault::LiveBlocks();
    const tOutcome outcome = Attempt(c.request, reference, n, failed, nullptr);
    const std::int64_t live_after = fault::LiveBlocks();
    if (!failed) {
      // The request completed without reaching the n-th allocation.
      EXPECT_TRUE(outcome.same_as_reference);
      break;
    }
    if (live_after != live_before) leaked.push_back(n);
    if (!outcome.balanced) unbalanced.push_back(n);
    if (outcome.answered && !outcome.same_as_reference) {
      if (!outcome.well_formed) cut_short.push_back(n);
      else if (outcome.status == 0 || !outcome.text_xml) wrong_status.push_back(n);
    }
  }
  const auto show = [&](const std::vector<std::uint64_t>& ns) {
    std::string text;
    for (const std::uint64_t n : ns) {
      std::string output;
      Attempt(c.request, reference, n, failed, &output);
      text += "\nallocation " + std::to_string(n) + ":\n" + output;
      if (text.size() > 2000) break;
    }
    return text;
  };
  EXPECT_TRUE(leaked.empty()) << "memory leaked when these allocations failed:" << show(leaked);
  EXPECT_TRUE(unbalanced.empty()) << "a repository or upload list was kept:" << show(unbalanced);
  EXPECT_TRUE(wrong_status.empty()) << "answered as a success:" << show(wrong_status);
  if (require_whole_answers) {
    EXPECT_TRUE(cut_short.empty()) << cut_short.size() << " answers cut short:" << show(cut_short);
  }
}

TEST_P(AllocationFaultTest, EveryAllocationFailingInTurn) { Sweep(GetParam(), false); }

// A failure while the writer escaped an attribute would leave the host with
// the part already written, which may already say status="0" (the listing of
// a store whose names hold markup).
TEST_P(AllocationFaultTest, AnswersAreNeverCutShort) { Sweep(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Requests, AllocationFaultTest, ::testing::Range<std::size_t>(0, 5));

}  // namespace
