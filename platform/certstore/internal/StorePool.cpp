#include "platform/certstore/internal/StorePool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/certstore/internal/ProcessIdentity.h"
#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::internal {
namespace {

// As many as a host's worker threads are likely to have in flight; each
// idle connection holds a file descriptor set and its page cache.
constexpr std::size_t kSharedIdleConnections = 16;

// Constant-initialised and trivially destructible, so it is still readable
// while and after the pool itself is destroyed at unload.
std::atomic<bool> shared_pool_alive{false};

// A connection that came over fork belongs to the parent: closing it here
// could checkpoint or delete the parent's log, so it is let go unclosed.
void Abandon(std::unique_ptr<tCertificateStore>& store) { static_cast<void>(store.release()); }

}  // namespace

tStorePool::tStorePool(std::size_t max_idle) : max_idle_(max_idle == 0 ? 1 : max_idle) {
  idle_.reserve(max_idle_);
}

tStorePool::~tStorePool() {
  const long self = ThisProcess();
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::unique_ptr<tCertificateStore>& store : idle_) {
    if (store->OwnerProcess() != self) {
      Abandon(store);
    }
  }
  idle_.clear();
}

std::unique_ptr<tCertificateStore> tStorePool::Acquire(const std::string& path) {
  // A file's connection serves only while the path names the file it
  // opened; a server's, while its session lasts (asked of the connection).
  tFileIdentity now;
  if (BackendOf(path) == tBackendKind::kSqlite) {
    struct stat file {};
    now.exists = ::stat(path.c_str(), &file) == 0;
    now.device = static_cast<std::uint64_t>(file.st_dev);
    now.inode = static_cast<std::uint64_t>(file.st_ino);
  }
  const long self = ThisProcess();
  std::vector<std::unique_ptr<tCertificateStore>> stale;
  std::unique_ptr<tCertificateStore> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = idle_.size(); i-- > 0;) {
      std::unique_ptr<tCertificateStore>& store = idle_[i];
      if (store->OwnerProcess() != self) {
        Abandon(store);
      } else if (store->Path() != path) {
        continue;
      } else if (!store->StillServes(now)) {
        // The path names another file now, or none, or the server ended
        // the session: this connection serves nobody any more.
        stale.push_back(std::move(store));
      } else if (found == nullptr) {
        found = std::move(store);
      } else {
        continue;
      }
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  stale.clear();  // closed outside the lock
  return found != nullptr ? std::move(found) : tCertificateStore::Open(path);
}

void tStorePool::Release(std::unique_ptr<tCertificateStore> store) noexcept {
  if (store == nullptr) {
    return;
  }
  if (store->OwnerProcess() != ThisProcess()) {
    Abandon(store);
    return;
  }
  if (!store->Idle()) {
    return;  // closing rolls back whatever is open
  }
  std::unique_ptr<tCertificateStore> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() >= max_idle_) {
      evicted = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(store));
  }
}

tStorePool* tStorePool::Shared() {
  struct tShared {
    tShared() { shared_pool_alive = true; }
    ~tShared() { shared_pool_alive = false; }
    tStorePool pool{kSharedIdleConnections};
  };
  static tShared shared;
  return shared_pool_alive ? &shared.pool : nullptr;
}

std::unique_ptr<tCertificateStore> AcquireStore() {
  tStorePool* pool = tStorePool::Shared();
  try {
    const std::string path = DatabasePath();
    return pool != nullptr ? pool->Acquire(path) : tCertificateStore::Open(path);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zr::certstore::internal
