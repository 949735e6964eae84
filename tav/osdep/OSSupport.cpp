#include "tav/osdep/OSSupport.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <type_traits>

#include "tav/osdep/internal/ClassicLocale.h"

namespace zr::tav::osdep {

static_assert(std::is_standard_layout_v<OnceGuard> && offsetof(OnceGuard, lock) == 0 &&
                  sizeof(OnceGuard::lock) == 8 && offsetof(OnceGuard, done) == 8 &&
                  offsetof(OnceGuard, result) == 16 && offsetof(OnceGuard, function) == 24,
              "once-guard record: lock word, done flag, result pointer, function");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the lock word is changed by locked compare-and-swap, never by a hidden lock");

void SleepMilliseconds(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    return;
  }
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // clock_nanosleep reports its error as the result, not in errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

void RunOnce(OnceGuard& guard) {
  if (guard.done.load(std::memory_order_acquire) != 0) {
    return;
  }
  std::uint32_t attempt = 0;
  // Setting bit 0 and looking at the old value: the lock is ours if it was 0.
  while (guard.lock.fetch_or(1, std::memory_order_acquire) != 0) {
    SleepMilliseconds(attempt);
    if (attempt < 100) {
      ++attempt;
    }
  }
  struct Release {
    std::atomic<std::uint64_t>& lock;
    ~Release() { lock.store(0, std::memory_order_release); }
  } release{guard.lock};
  // Another thread may have run the function while this one waited.
  if (guard.done.load(std::memory_order_relaxed) == 0) {
    guard.function(guard.result);
    guard.done.store(1, std::memory_order_release);
  }
}

namespace testing {
void ReadRealTimeFlag(const char* path, std::uint8_t* result) noexcept {
  *result = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char first = 0;
  const ssize_t got = read(fd, &first, 1);
  close(fd);
  if (got == 1 && first == '1') {
    *result = 1;
  }
}
}  // namespace testing

namespace {

void ProbeRealTimeKernel(std::uint8_t* result) {
  testing::ReadRealTimeFlag("/sys/kernel/realtime", result);
}

// Constant-initialised, so the probe can run from a load-time constructor.
std::uint8_t g_real_time_kernel = 0;
OnceGuard g_real_time_probe{{0}, {0}, &g_real_time_kernel, &ProbeRealTimeKernel};

}  // namespace

bool IsRealTimeKernel() {
  RunOnce(g_real_time_probe);
  return g_real_time_kernel != 0;
}

RecursiveMutex::RecursiveMutex(bool priority_inheritance) {
  // With valid attributes these calls cannot fail on Linux; glibc supports
  // priority-inheritance mutexes on every kernel it runs on.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  if (priority_inheritance) {
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  }
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&mutex_); }

void RecursiveMutex::Lock() noexcept { pthread_mutex_lock(&mutex_); }
bool RecursiveMutex::TryLock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
void RecursiveMutex::Unlock() noexcept { pthread_mutex_unlock(&mutex_); }

namespace {

struct MutexHolder {
  RecursiveMutex* mutex;
};

MutexHolder* g_global_mutex = nullptr;

// The load-time objects. Their priorities put them ahead of every static of
// default priority in the binary, in this order; destruction at unload runs in
// the reverse order of construction.
class GlobalMutexOwner {
 public:
  GlobalMutexOwner() {
    MutexHolder* holder = new MutexHolder{nullptr};
    holder->mutex = new RecursiveMutex(IsRealTimeKernel());
    g_global_mutex = holder;
  }
  ~GlobalMutexOwner() {
    MutexHolder* holder = g_global_mutex;
    g_global_mutex = nullptr;
    delete holder->mutex;
    delete holder;
  }
  GlobalMutexOwner(const GlobalMutexOwner&) = delete;
  GlobalMutexOwner& operator=(const GlobalMutexOwner&) = delete;
};

struct ClassicLocaleAtLoad {
  ClassicLocaleAtLoad() { internal::ClassicCType(); }
};

__attribute__((init_priority(101))) GlobalMutexOwner g_global_mutex_owner;
__attribute__((init_priority(102))) ClassicLocaleAtLoad g_classic_locale_at_load;

}  // namespace

RecursiveMutex& GlobalRecursiveMutex() noexcept { return *g_global_mutex->mutex; }

namespace internal {
namespace {
struct ClassicLocale {
  ClassicLocale() : locale("C"), ctype(std::use_facet<std::ctype<char>>(locale)) {}
  std::locale locale;
  const std::ctype<char>& ctype;
};
}  // namespace

const std::ctype<char>& ClassicCType() {
  static const ClassicLocale classic;
  return classic.ctype;
}
}  // namespace internal

}  // namespace zr::tav::osdep
