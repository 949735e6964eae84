// The counting allocator: the global operator new and the utility library's
// hook, over per-thread counters.

#include "tests/fault/FaultPlatform.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "tav/Allocation.h"

namespace fault {
namespace {

// Per thread, so a sanitizer's or the test framework's threads are not counted.
thread_local bool t_quiet = false;
thread_local std::uint64_t t_countdown = 0;  // 0: disarmed
thread_local std::uint64_t t_counted = 0;
thread_local bool t_failed = false;
std::atomic<std::int64_t> g_live{0};

// True when this allocation is the one to fail.
bool CountAndDecide() {
  if (t_quiet) {
    return false;
  }
  ++t_counted;
  if (t_countdown == 0) {
    return false;
  }
  if (--t_countdown == 0) {
    t_failed = true;
    return true;
  }
  return false;
}

bool LibraryHook(std::size_t) { return CountAndDecide(); }

void* Allocate(std::size_t size) {
  if (CountAndDecide()) {
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    g_live.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

// Out of line, so the compiler does not pair free() with operator new.
[[gnu::noinline]] void Release(void* block) {
  if (block != nullptr) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
  }
}

}  // namespace

void Arm(std::uint64_t n) {
  zr::tav::testing::SetAllocationFailureHook(&LibraryHook);
  t_countdown = n;
  t_counted = 0;
  t_failed = false;
}

void Disarm() {
  t_countdown = 0;
  t_counted = 0;
}

std::uint64_t Counted() { return t_counted; }
bool Failed() { return t_failed; }
std::int64_t LiveBlocks() { return g_live.load(std::memory_order_relaxed); }

tQuiet::tQuiet() : previous_(t_quiet) { t_quiet = true; }
tQuiet::~tQuiet() { t_quiet = previous_; }

tCounted::tCounted() : previous_(t_quiet) { t_quiet = false; }
tCounted::~tCounted() { t_quiet = previous_; }

}  // namespace fault

void* operator new(std::size_t size) {
  void* block = fault::Allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return fault::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return fault::Allocate(size);
}
void operator delete(void* block) noexcept { fault::Release(block); }
void operator delete[](void* block) noexcept { fault::Release(block); }
void operator delete(void* block, std::size_t) noexcept { fault::Release(block); }
void operator delete[](void* block, std::size_t) noexcept { fault::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { fault::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { fault::Release(block); }
