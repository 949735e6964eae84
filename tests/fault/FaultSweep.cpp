/*
 * Serves one request again and again, each time with a different allocation set to fail, and sorts
 * the runs by what went wrong. SweepAllocations takes a reference answer from undisturbed runs,
 * then calls Attempt with n rising from 1; Attempt arms the allocator, serves the request and
 * boils the result down to plain values. ShowAnswers repeats chosen runs to quote their answers.
 * The allocator's state is shared, so Attempt disarms it before judging the answer.
 */
#include "tests/fault/FaultSweep.h"

#include <utility>

namespace fault {
namespace {

// What one run produced, in plain values: everything the run allocated is
// gone by the time the live blocks are compared.
struct tOutcome {
  bool failed = false;  // the armed allocation was reached
  bool answered = false;
  bool same_as_reference = false;
  bool well_formed = false;
  long status = 0;
  bool balanced = false;
  bool text_xml = false;
  bool headers = false;
};

bool SameAnswer(const tCapture& a, const tCapture& b) {
  return a.output == b.output && a.mime_type == b.mime_type && a.headers == b.headers;
}

// n: the allocation to fail, 0 for none.
tOutcome Attempt(const tRequest& request, tRun run, const tCapture* reference, std::uint64_t n,
                 tCapture* kept) {
  tStoreCapture store;
  Arm(n);
  tCapture capture = Serve(request, store, run);
  tOutcome outcome;
  outcome.failed = Failed();
  // Disarmed before the checks below, so that an allocation n the request never reached cannot
  // fail in the sweep's own code.
  Disarm();
  outcome.balanced = store.repositories_created == store.repositories_deleted &&
                     capture.lists_handed_out == capture.lists_released;
  outcome.answered = !capture.output.empty();
  outcome.same_as_reference = reference != nullptr && SameAnswer(capture, *reference);
  outcome.text_xml = capture.mime_type == "text/xml";
  outcome.headers = !capture.headers.empty();
  const tAnswer answer = ReadAnswer(capture);
  outcome.well_formed = answer.well_formed;
  outcome.status = answer.status;
  // Moved out last, because every check above still reads the capture.
  if (kept != nullptr) {
    *kept = std::move(capture);
  }
  return outcome;
}

}  // namespace

tSweep SweepAllocations(const tRequest& request, tRun run) {
  tSweep sweep;
  tCapture& reference = sweep.reference;
  Attempt(request, run, nullptr, 0, &reference);
  Attempt(request, run, nullptr, 0, &reference);
  if (reference.output.empty()) {
    return sweep;
  }
  // A request with 3 allocations gets four runs: n = 1, 2 and 3 fail, and n = 4 is not reached,
  // which ends the loop.
  for (std::uint64_t n = 1;; ++n) {
    const std::int64_t live_before = LiveBlocks();
    const tOutcome outcome = Attempt(request, run, &reference, n, nullptr);
    const std::int64_t live_after = LiveBlocks();
    if (!outcome.failed) {
      sweep.completed_as_reference = outcome.same_as_reference;
      break;
    }
    // The lists grow only after live_after is taken, so their own blocks never count as a leak.
    if (live_after != live_before) sweep.leaked.push_back(n);
    if (!outcome.balanced) sweep.unbalanced.push_back(n);
    if (!outcome.answered) {
      sweep.unanswered.push_back(n);
    } else if (!outcome.same_as_reference) {
      if (!outcome.well_formed) sweep.cut_short.push_back(n);
      else if (outcome.status == 0 || !outcome.text_xml || outcome.headers) sweep.wrong_status.push_back(n);
    }
  }
  return sweep;
}

std::string ShowAnswers(const tRequest& request, tRun run,
                        const std::vector<std::uint64_t>& failing) {
  std::string text;
  for (const std::uint64_t n : failing) {
    tCapture capture;
    Attempt(request, run, nullptr, n, &capture);
    text += "\nallocation " + std::to_string(n) + " (" + capture.mime_type + "):\n" + capture.output;
    // Tested after appending, so the answer that passes 2000 characters is still shown whole.
    if (text.size() > 2000) break;
  }
  return text;
}

}  // namespace fault
