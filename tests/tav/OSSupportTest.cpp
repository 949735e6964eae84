/*
 * Checks the operating-system helpers: load-time initialisation, the real-time kernel probe, the
 * recursive mutex, the run-once guard and the millisecond sleep. Several tests use real threads
 * and signals, so the order of locking, joining and restoring handlers matters. The global mutex
 * and the signal handler belong to the whole process and must be given back as they were found.
 * Looking into the mutex kind ties the code to glibc.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tav/StringBase.h"
#include "tav/osdep/OSSupport.h"

namespace zr::tav::osdep {
namespace {

// A static of default priority, like the handlers' names: the library's own
// load-time objects must already exist when it is constructed.
struct tLoadTimeUser {
  // Runs before main and uses both the global mutex and number parsing, which would fail or give a
  // wrong value if what they rely on were not yet constructed.
  tLoadTimeUser() {
    RecursiveMutex& mutex = GlobalRecursiveMutex();
    mutex.Lock();
    mutex.Unlock();
    parsed = String("42").ToUInt8(10);
  }
  // Starts at 0, so reading 42 later proves that the constructor ran to its end.
  std::uint8_t parsed = 0;
};
tLoadTimeUser g_load_time_user;

TEST(OSSupport, LoadTimeObjectsPrecedeOtherStatics) { EXPECT_EQ(g_load_time_user.parsed, 42); }

// glibc's mutex kind bits (nptl's pthreadP.h): the type in the low two bits
// and the priority-inheritance protocol flag.
constexpr int kMutexTypeMask = 3;
constexpr int kMutexPriorityInheritance = 32;

bool UsesPriorityInheritance(RecursiveMutex& mutex) {
  // The mask leaves either 32 or 0, whatever the type bits hold.
  return (mutex.NativeHandle()->__data.__kind & kMutexPriorityInheritance) != 0;
}

// Owns a unique path for its lifetime. With no content the path names no file, which is how the
// missing case is made.
class tTempFile {
 public:
  explicit tTempFile(const std::optional<std::string>& content) {
    char name[] = "/tmp/tav_realtime_XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's, so `name` must be a
    // writable array and is copied into path_ only afterwards.
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    if (content) {
      std::ofstream(path_, std::ios::binary) << *content;
    } else {
      std::remove(path_.c_str());
    }
  }
  ~tTempFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(OSSupport, RealTimeProbeReadsTheFirstByte) {
  struct Row {
    const char* name;
    std::optional<std::string> content;
    std::uint8_t flag;
  } rows[] = {
      {"missing", std::nullopt, 0}, {"empty", std::string(), 0}, {"0", std::string("0\n"), 0},
      {"1", std::string("1\n"), 1}, {"1 alone", std::string("1"), 1},
      {"other", std::string("x"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tTempFile file(row.content);
    // 7 is neither possible answer, so a probe that left the flag untouched on a missing or empty
    // file would be caught.
    std::uint8_t flag = 7;
    testing::ReadRealTimeFlag(file.path(), &flag);
    EXPECT_EQ(flag, row.flag);
  }

  std::uint8_t expected = 0;
  testing::ReadRealTimeFlag("/sys/kernel/realtime", &expected);
  EXPECT_EQ(IsRealTimeKernel(), expected == 1);
  // Asked again, the answer must not change.
  EXPECT_EQ(IsRealTimeKernel(), expected == 1);
}

TEST(OSSupport, GlobalMutexIsRecursiveAndFollowsTheProbe) {
  RecursiveMutex& mutex = GlobalRecursiveMutex();
  EXPECT_EQ(&mutex, &GlobalRecursiveMutex());
  EXPECT_EQ(UsesPriorityInheritance(mutex), IsRealTimeKernel());

  mutex.Lock();
  EXPECT_TRUE(mutex.TryLock());  // the owner locks again
  mutex.Unlock();
  bool other_got_it = true;
  // Another thread has to try, because the owner would simply succeed again. The join makes its
  // write to `other_got_it` visible here.
  std::thread([&] { other_got_it = mutex.TryLock(); }).join();
  EXPECT_FALSE(other_got_it);  // still held once
  mutex.Unlock();
  std::thread([&] {
    other_got_it = mutex.TryLock();
    // Only the thread that took the mutex may unlock it; ending while holding it would leave the
    // global mutex locked for later tests.
    if (other_got_it) {
      mutex.Unlock();
    }
  }).join();
  EXPECT_TRUE(other_got_it);
}

TEST(OSSupport, MutexProtocolAsAskedFor) {
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit ? "priority inheritance" : "plain");
    // A mutex of its own lets both protocols be tested whatever kernel is running.
    RecursiveMutex mutex(inherit);
    EXPECT_EQ(mutex.NativeHandle()->__data.__kind & kMutexTypeMask, PTHREAD_MUTEX_RECURSIVE);
    EXPECT_EQ(UsesPriorityInheritance(mutex), inherit);
    mutex.Lock();
    mutex.Lock();
    mutex.Unlock();
    mutex.Unlock();
  }
}

// The function run under the guard. It counts its runs and throws while failures_left is above
// zero; being static, both counters carry over between tests and are set before use.
struct tOnceProbe {
  static inline std::atomic<int> runs{0};
  static inline std::atomic<int> failures_left{0};
  static void Run(std::uint8_t* result) {
    ++runs;
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("probe failed");
    }
    // Long enough for the other threads to reach the lock and back off.
    SleepMilliseconds(50);
    *result = 1;
  }
};

TEST(OSSupport, RunOnceRunsTheFunctionOnceAcrossThreads) {
  tOnceProbe::runs = 0;
  std::uint8_t result = 0;
  OnceGuard guard{{0}, {0}, &result, &tOnceProbe::Run};
  std::atomic<bool> start{false};
  // Sized in advance, so the threads write to separate elements and nothing is reallocated under
  // them. Bytes rather than bool, since vector<bool> packs neighbours into shared words.
  std::vector<std::uint8_t> seen(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Holding the threads here until all are created makes them reach RunOnce close together.
      while (!start) {
        std::this_thread::yield();
      }
      RunOnce(guard);
      // `result` is not atomic: a thread returning from RunOnce must already see the finished
      // write.
      seen[i] = result;  // written by whichever thread ran the function
    });
  }
  start = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(tOnceProbe::runs, 1);
  EXPECT_EQ(seen, std::vector<std::uint8_t>(8, 1));
  EXPECT_EQ(guard.lock.load(), 0u);
  RunOnce(guard);
  EXPECT_EQ(tOnceProbe::runs, 1);
}

TEST(OSSupport, RunOnceReleasesTheLockWhenTheFunctionRaises) {
  tOnceProbe::runs = 0;
  tOnceProbe::failures_left = 1;
  std::uint8_t result = 0;
  OnceGuard guard{{0}, {0}, &result, &tOnceProbe::Run};
  EXPECT_THROW(RunOnce(guard), std::runtime_error);
  EXPECT_EQ(guard.lock.load(), 0u);
  EXPECT_EQ(guard.done.load(), 0);
  RunOnce(guard);  // not done yet: runs again, without waiting on a stale lock
  // The run that threw counts too: one failure and one success make 2.
  EXPECT_EQ(tOnceProbe::runs, 2);
  EXPECT_EQ(result, 1);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

TEST(OSSupport, SleepSurvivesSignals) {
  const auto started = std::chrono::steady_clock::now();
  SleepMilliseconds(0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));

  struct sigaction action = {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous = {};
  // Asserted before the thread starts: an early return with a joinable thread would end the
  // program, and so would SIGUSR1 without a handler.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signals = 0;
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Aimed at the sleeping thread, since a signal sent to the process could be delivered to
      // another one.
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  // More than a second, so that both the seconds and the nanoseconds count.
  const auto before = std::chrono::steady_clock::now();
  SleepMilliseconds(1100);
  const auto slept = std::chrono::steady_clock::now() - before;
  // Join before restoring the old action, or a late SIGUSR1 could meet the default one, which
  // terminates the process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(g_signals, 3);
  // The signals come at about 100, 200 and 300 ms; a sleep that gave up at the first would last
  // about 100 ms instead of 1100.
  EXPECT_GE(slept, std::chrono::milliseconds(1100));
}

}  // namespace
}  // namespace zr::tav::osdep
