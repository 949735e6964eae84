#pragma once

// Every allocation on a request's path failing in turn: the n-th for each n
// until the request completes without reaching it.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fault/FaultPlatform.h"

namespace fault {

// What the sweep of one request showed, as the allocations n at which each
// kind of fault appeared. An answer counts as the undisturbed one when its
// bytes, type and headers all are.
struct tSweep {
  // The undisturbed answer; the sweep runs only when there is one.
  tCapture reference;
  // The run that reached no failing allocation answered as undisturbed.
  bool completed_as_reference = false;
  std::vector<std::uint64_t> leaked;      // operator new blocks left behind
  std::vector<std::uint64_t> unbalanced;  // a repository or an upload list kept
  std::vector<std::uint64_t> unanswered;  // nothing written
  std::vector<std::uint64_t> cut_short;   // not a document with a status
  // A document with status 0, not text/xml, or with a header of a success.
  std::vector<std::uint64_t> wrong_status;
};

// The plug-in behind `run` must be initialised. Runs the request twice
// undisturbed first: the first run also makes the one-time allocations.
// Memory is compared as the count of live blocks before and after each run.
tSweep SweepAllocations(const tRequest& request, tRun run);

// The answers given when each of `failing` failed, for a failure message.
std::string ShowAnswers(const tRequest& request, tRun run,
                        const std::vector<std::uint64_t>& failing);

}  // namespace fault
