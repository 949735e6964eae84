/*
 * Two repository classes answer certificate and history queries from the single DetailsStore, and
 * the two exported functions create them on request. The repositories hold no data of their own,
 * so a change to the script shows at once in those already handed out. Each operation logs its
 * name before it can raise, which lets Raised recognise a call that ended in an exception.
 */
#include "tests/support/fakestore/FakeDetailsStore.h"

#include <algorithm>
#include <cstddef>

namespace fakestore {
namespace {

using zr::certstore::iCertificateDetailsRepo;
using zr::certstore::iCertificateHistoryRepo;
using zr::certstore::tCertificateDetails;
using zr::certstore::tHistoryChange;

// The store's "not found" and "database error" statuses.
constexpr std::int32_t kNotFound = -390111;
constexpr std::int32_t kDatabaseError = -390112;

DetailsStore& store() { return DetailsStore::Instance(); }

class DetailsRepository final : public iCertificateDetailsRepo {
 public:
  DetailsRepository() { ++store().repositories_created; }
  // The counter rises when the caller deletes the repository through its interface pointer;
  // comparing it with repositories_created exposes a leak.
  ~DetailsRepository() override { ++store().repositories_deleted; }

  std::int32_t GetDetails(const zr::tav::Guid& id, tCertificateDetails& details) override {
    store().calls.push_back("GetDetails");
    store().MaybeRaise("GetDetails");
    const int found = store().Find(id);
    if (found < 0) {
      return kNotFound;
    }
    // The details are copied even when details_result is a failure, so a caller can receive both
    // data and an error.
    details = store().certificates[static_cast<std::size_t>(found)];
    return store().details_result;
  }
  std::int32_t ForEachDetails(const std::function<void(const tCertificateDetails&)>& visit) override {
    store().calls.push_back("ForEachDetails");
    const std::size_t count = store().certificates.size();
    // A negative visited means all, and a value beyond the count is capped. With three
    // certificates, 2 visits the first two and 5 visits all three.
    const std::size_t visited =
        store().visited < 0 ? count : std::min(count, static_cast<std::size_t>(store().visited));
    for (std::size_t i = 0; i < visited; ++i) {
      visit(store().certificates[i]);
    }
    store().MaybeRaise("ForEachDetails");
    // A walk cut short never reports success: it returns for_each_result if that is nonzero,
    // otherwise kDatabaseError.
    return visited == count ? store().for_each_result
                            : store().for_each_result != 0 ? store().for_each_result : kDatabaseError;
  }
  std::int32_t GetPem(const zr::tav::Guid& id, std::string& pem) override {
    store().calls.push_back("GetPem");
    store().MaybeRaise("GetPem");
    const int found = store().Find(id);
    if (found < 0) {
      return kNotFound;
    }
    const auto index = static_cast<std::size_t>(found);
    pem = index < store().pems.size() ? store().pems[index] : std::string();
    return store().pem_result;
  }
};

class HistoryRepository final : public iCertificateHistoryRepo {
 public:
  HistoryRepository() { ++store().repositories_created; }
  ~HistoryRepository() override { ++store().repositories_deleted; }

  std::int32_t ReadChanges(const std::string& since, std::vector<tHistoryChange>& changes) override {
    store().calls.push_back("ReadChanges(" + since + ")");
    // Cleared before any raise or scripted failure, so the caller's old entries are gone in those
    // cases too.
    changes.clear();
    store().MaybeRaise("ReadChanges");
    if (store().history_result != 0) {
      return store().history_result;
    }
    for (const tHistoryChange& change : store().changes) {
      // Times are compared as text and the bound is inclusive, so the order is right only when
      // both sides use the same fixed-width format.
      if (change.time >= since) {
        changes.push_back(change);
      }
    }
    return 0;
  }
};

}  // namespace

DetailsStore& DetailsStore::Instance() {
  static DetailsStore instance;
  return instance;
}

// The counters restart too, so a repository deleted after this call is counted in the new tally;
// delete repositories first.
void DetailsStore::Reset() { *this = DetailsStore(); }

bool DetailsStore::Raised(const std::string& operation) const {
  return raise && raise_in == operation && WasCalled(calls, operation);
}

void DetailsStore::MaybeRaise(const char* operation) const {
  // An empty raise is skipped, since calling an empty std::function would itself throw.
  if (raise && raise_in == operation) {
    raise();
  }
}

// With duplicate ids the first certificate wins.
int DetailsStore::Find(const zr::tav::Guid& id) const {
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    if (certificates[i].id == id) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace fakestore

extern "C" std::int32_t GetCertificateDetailsRepo(zr::certstore::iCertificateDetailsRepo** repo) {
  // A refusal gives null and an error status, and counts no repository as created. On success the
  // caller owns the new object.
  if (!fakestore::DetailsStore::Instance().has_details_repository) {
    *repo = nullptr;
    return fakestore::kDatabaseError;
  }
  *repo = new fakestore::DetailsRepository();
  return 0;
}

extern "C" std::int32_t GetCertificateHistoryRepo(zr::certstore::iCertificateHistoryRepo** repo) {
  if (!fakestore::DetailsStore::Instance().has_history_repository) {
    *repo = nullptr;
    return fakestore::kDatabaseError;
  }
  *repo = new fakestore::HistoryRepository();
  return 0;
}
