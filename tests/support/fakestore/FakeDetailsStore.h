#pragma once

// A scriptable stand-in for the store's details and history exports:
// defines GetCertificateDetailsRepo and GetCertificateHistoryRepo. Tests
// give it certificates, their PEM texts and recorded changes, script the
// operations' statuses and exceptions, and check the calls made and that
// every repository handed out was deleted. One store per process.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/certstore/CertificateDetailsRepo.h"
#include "platform/certstore/CertificateHistoryRepo.h"
#include "tests/support/fakestore/RecordedCalls.h"

namespace fakestore {

class DetailsStore {
 public:
  static DetailsStore& Instance();
  void Reset();

  // Script. A certificate is found by its details' id; `pems` run beside
  // `certificates` (a missing one is empty).
  bool has_details_repository = true;
  bool has_history_repository = true;
  std::vector<zr::certstore::tCertificateDetails> certificates;
  std::vector<std::string> pems;
  std::vector<zr::certstore::tHistoryChange> changes;  // oldest first
  // What a found certificate's operation returns: GetDetails, GetPem.
  std::int32_t details_result = 0;
  std::int32_t pem_result = 0;
  // ForEachDetails visits the first `visited` certificates (all when
  // negative), then returns for_each_result.
  int visited = -1;
  std::int32_t for_each_result = 0;
  // ReadChanges hands out the changes at or after `since` on 0.
  std::int32_t history_result = 0;
  // When set, the operation of that name ("GetDetails", "ForEachDetails"
  // after its visits, "GetPem", "ReadChanges") calls `raise`.
  std::string raise_in;
  std::function<void()> raise;

  // Captured: operation names, with the "since" asked for in parentheses.
  int repositories_created = 0;
  int repositories_deleted = 0;
  std::vector<std::string> calls;

  // True when `operation` was called and raised.
  bool Raised(const std::string& operation) const;
  // Internal to the fake's repositories.
  void MaybeRaise(const char* operation) const;
  // The index of the certificate with `id`, or -1.
  int Find(const zr::tav::Guid& id) const;
};

}  // namespace fakestore
