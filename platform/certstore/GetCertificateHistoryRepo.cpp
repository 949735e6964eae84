/*
 * Gives other plug-ins read access to the history through a C-linkage entry point. The repository
 * holds one store connection for its lifetime, copies each row into the public change type with
 * its free text sanitised, and returns the connection to the shared pool when deleted.
 */
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/CertificateHistoryRepo.h"
#include "platform/certstore/internal/History.h"
#include "platform/certstore/internal/StorePool.h"
#include "platform/certstore/internal/TextSanitizer.h"
#include "platform/certstore/tCertificateRepo.h"

namespace zr::certstore {
namespace {

using internal::tStorePool;

class tCertificateHistoryRepo final : public iCertificateHistoryRepo {
 public:
  explicit tCertificateHistoryRepo(std::unique_ptr<internal::tCertificateStore> store)
      : store_(std::move(store)) {}
  // Hands the connection back for reuse. Without a shared pool store_ keeps it, and the unique_ptr
  // destroys it.
  ~tCertificateHistoryRepo() override {
    if (tStorePool* pool = tStorePool::Shared(); pool != nullptr) {
      pool->Release(std::move(store_));
    }
  }

  std::int32_t ReadChanges(const std::string& since, std::vector<tHistoryChange>& changes) override {
    // The caller's vector may hold an earlier answer; rows are appended, so it must start empty.
    changes.clear();
    const std::int32_t status =
        internal::ForEachHistoryRow(*store_, since, [&changes](const internal::tHistoryRow& row) {
          tHistoryChange change;
          change.sequence = row.seq;
          change.time = internal::SanitizeText(row.time);
          change.action = internal::SanitizeText(row.action);
          change.has_certificate = row.has_certificate;
          // A restore row names no certificate, so the identifier keeps its default value.
          if (row.has_certificate) {
            change.id = ToGuid(row.id);
          }
          change.sha256 = row.fingerprint_hex;
          change.type = row.type;
          // A database written by other software may hold any bytes.
          change.subject_cn = internal::SanitizeText(row.subject_cn);
          change.issuer_cn = internal::SanitizeText(row.issuer_cn);
          change.who = internal::SanitizeText(row.who);
          changes.push_back(std::move(change));
        });
    // Rows collected before a failure are dropped, so a caller cannot take part of the history for
    // all of it.
    if (status != kStatusOk) {
      changes.clear();
    }
    return status;
  }

 private:
  std::unique_ptr<internal::tCertificateStore> store_;
};

}  // namespace
}  // namespace zr::certstore

// The history's export, one of the library's three (see zrcertstor.map).
extern "C" __attribute__((visibility("default"))) std::int32_t GetCertificateHistoryRepo(
    zr::certstore::iCertificateHistoryRepo** repo) {
  return zr::certstore::internal::HandOutRepository<zr::certstore::tCertificateHistoryRepo>(repo);
}
