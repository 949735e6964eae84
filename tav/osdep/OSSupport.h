#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zr::tav::osdep {

// Sleeps `milliseconds` on the monotonic clock, sleeping on for the remaining
// time when a signal interrupts it; 0 returns at once.
void SleepMilliseconds(std::uint32_t milliseconds);

// A once-guard: RunOnce calls `function(result)` at most once in the process.
// Meant for static records, which are constant-initialised and so usable from
// other load-time initialisers:
//   OnceGuard guard{{0}, {0}, &result, &Compute};
struct OnceGuard {
  std::atomic<std::uint64_t> lock;  // 0: free; bit 0 set: held
  std::atomic<std::uint8_t> done;
  std::uint8_t* result;
  void (*function)(std::uint8_t* result);
};

// Runs the guard's function unless it has run, and returns only after it has
// finished, also in the threads that did not run it. Waiting threads sleep
// with a back-off of 0, 1, 2, ... up to 100 ms per attempt instead of
// spinning. If the function raises, the lock is released, the guard stays not
// done and the exception passes on.
void RunOnce(OnceGuard& guard);

// Whether /sys/kernel/realtime starts with the character 1. Read once per
// process (at load, by the global mutex); later calls return the cached flag.
bool IsRealTimeKernel();

// A recursive mutex: the owner may lock it again and unlocks it as often.
class RecursiveMutex {
 public:
  // With priority inheritance (PTHREAD_PRIO_INHERIT) when asked for.
  explicit RecursiveMutex(bool priority_inheritance);
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() noexcept;
  bool TryLock() noexcept;
  void Unlock() noexcept;
  pthread_mutex_t* NativeHandle() noexcept { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// The process-wide recursive mutex, created when the library is loaded, with
// priority inheritance on a real-time kernel, and destroyed when it is
// unloaded. The library itself never locks it.
//
// Load-time order of the library's process-wide objects: this mutex (whose
// creation runs the real-time probe), then the "C" locale of StringToInteger.
// Both are constructed with init_priority 101 and 102, ahead of every static
// of default priority in the same binary (the handlers' names and the other
// subsystems' statics), and destroyed in the reverse order at unload. A static
// that must be constructed after them uses the default priority or one above
// 102. Both live in one object file with ClassicCType, which StringToInteger
// references, so linking the static library always pulls them in.
RecursiveMutex& GlobalRecursiveMutex() noexcept;

namespace testing {
// The probe on another file: sets *result to 1 if the first byte of `path`
// is '1', else 0. The process-wide probe reads only /sys/kernel/realtime.
void ReadRealTimeFlag(const char* path, std::uint8_t* result) noexcept;
}  // namespace testing

}  // namespace zr::tav::osdep
