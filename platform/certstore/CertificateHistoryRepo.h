#pragma once

// The store's history of changes for readers in other processes' plug-ins.
// Read only: the history is written by the store itself, in the transaction
// of each change, and nothing offers to change or delete it.

#include <cstdint>
#include <string>
#include <vector>

#include "tav/Guid.h"

namespace zr::certstore {

// Every text is UTF-8 and holds only characters XML 1.0 allows.
struct tHistoryChange {
  std::int64_t sequence = 0;  // the order of recording
  std::string time;           // ISO 8601 UTC, 2026-12-24T03:10:00Z
  std::string action;         // "add", "remove" or "restore"
  bool has_certificate = false;  // false for a restore
  tav::Guid id;
  std::string sha256;  // upper-case hex pairs joined by ":"
  std::int32_t type = 0;  // 1 trusted, 2 client
  std::string subject_cn;
  std::string issuer_cn;
  std::string who;
};

// One connection to the store for one thread at a time. Returns kStatusOk or
// a status of CertStoreStatus.h and raises only std::bad_alloc.
class iCertificateHistoryRepo {
 public:
  virtual ~iCertificateHistoryRepo() = default;
  // The changes recorded at or after `since` (ISO 8601 UTC, compared as
  // text; empty for all), oldest first, from one snapshot. `changes` is
  // empty after a failure.
  virtual std::int32_t ReadChanges(const std::string& since, std::vector<tHistoryChange>& changes) = 0;
};

}  // namespace zr::certstore

// A repository owned by the caller (delete it), or a status and null when
// the database cannot be opened.
extern "C" std::int32_t GetCertificateHistoryRepo(zr::certstore::iCertificateHistoryRepo** repo);
