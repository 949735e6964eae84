#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore::internal {

// Idle connections kept for later repositories of this process. A request
// that opened its own connection paid for the file checks, SQLite's schema
// parse and the write-ahead log's setup every time; a kept one costs a
// stat of the path. A connection is handed out again only for the same path
// while that path still names the file it holds, and only in the process
// that opened it: connections inherited over fork are never used or closed.
// Thread-safe.
class tStorePool {
 public:
  // Reserves room for `max_idle` connections, so giving one back never
  // allocates.
  explicit tStorePool(std::size_t max_idle);
  // Closes the idle connections of this process.
  ~tStorePool();
  tStorePool(const tStorePool&) = delete;
  tStorePool& operator=(const tStorePool&) = delete;

  // A kept connection, else tCertificateStore::Open(path). Null on failure.
  std::unique_ptr<tCertificateStore> Acquire(const std::string& path);
  // Keeps `store` for reuse, or closes it when the connection is in a
  // transaction; a full pool closes its oldest connection instead.
  void Release(std::unique_ptr<tCertificateStore> store) noexcept;

  // The process-wide pool of the library; null once it has been destroyed
  // at unload, after which repositories open and close their own.
  static tStorePool* Shared();

 private:
  const std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<tCertificateStore>> idle_;  // most recent last
};

// A connection to the database DatabasePath() names, from the shared pool
// while it exists. Null when the database cannot be opened; raises
// std::bad_alloc.
std::unique_ptr<tCertificateStore> AcquireStore();

// What each of the library's exports does: a repository of type Repo over a
// connection from AcquireStore, or a status and a null *repo.
template <typename Repo, typename Interface>
std::int32_t HandOutRepository(Interface** repo) {
  if (repo == nullptr) {
    return kStatusInternalError;
  }
  *repo = nullptr;
  std::unique_ptr<tCertificateStore> store = AcquireStore();
  if (store == nullptr) {
    return kStatusDatabaseError;
  }
  *repo = new Repo(std::move(store));
  return kStatusOk;
}

}  // namespace zr::certstore::internal
