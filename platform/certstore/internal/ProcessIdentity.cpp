#include "platform/certstore/internal/ProcessIdentity.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zr::certstore::internal {
namespace {

// Zero until asked, and again in a child of fork. Constant-initialised, so
// it can be read at any point of loading or unloading.
std::atomic<long> known_process{0};

void ForgetProcess() noexcept { known_process.store(0, std::memory_order_relaxed); }

}  // namespace

long ThisProcess() noexcept {
  long process = known_process.load(std::memory_order_relaxed);
  if (process == 0) {
    // Registered before the first identifier is kept, so no child of a fork
    // can inherit one without the handler to forget it. glibc removes the
    // handler when the library is unloaded.
    static const int registered = ::pthread_atfork(nullptr, nullptr, &ForgetProcess);
    static_cast<void>(registered);
    process = static_cast<long>(::getpid());
    known_process.store(process, std::memory_order_relaxed);
  }
  return process;
}

}  // namespace zr::certstore::internal
