#pragma once

// The details plug-in's store for the fault sweeps: the real store library
// on a database of its own, filled with certificates the openssl command
// made at test time, behind GetCertificateDetailsRepo and
// GetCertificateHistoryRepo of this process. Those hand out the library's
// repositories wrapped so that the library works with faults suspended (or
// counted too, see below) and the plug-in's callback (the visitor of
// ForEachDetails) is counted, and count the repositories in the request's
// store capture.

#include <string>
#include <vector>

#include "tests/fault/FaultPlatform.h"

namespace fault {

// Makes the store once per process and points ZRCERTSTOR_DATABASE at it: a
// root, a leaf it issued, a client certificate with its key and chain, and
// a certificate added and removed again, so the history holds both
// actions. Then the requests every sweep of the details plug-in serves,
// over the identifiers the store gave. Empty, with the step that failed in
// `failed`, when making the store failed.
std::vector<tNamedRequest> DetailsRequestCases(std::string& failed);

// When on, the library's own allocations are counted and failed as well.
// Its pool then keeps or closes a connection depending on where the failure
// fell, so the blocks alive after a request no longer tell a leak.
void FailLibraryAllocations(bool on);

}  // namespace fault
