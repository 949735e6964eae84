/*
 * Wraps the platform's malloc, realloc and free so that a failed allocation surfaces as
 * std::bad_alloc or, from TryReallocate, as null. The allocating calls share one atomic hook that
 * can force them to fail.
 */
#include "tav/Allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zr::tav {
namespace {
std::atomic<testing::AllocationFailureHook> g_failure_hook{nullptr};

bool InjectedFailure(std::size_t size) {
  testing::AllocationFailureHook hook = g_failure_hook.load(std::memory_order_relaxed);
  return hook != nullptr && hook(size);
}
}  // namespace

void* AllocateOrThrow(std::size_t size) {
  void* block = InjectedFailure(size) ? nullptr : std::malloc(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* ReallocateOrThrow(void* block, std::size_t size) {
  // Size 0 bypasses the hook, and a null from realloc is then returned instead of raised.
  if (size != 0 && InjectedFailure(size)) {
    throw std::bad_alloc();
  }
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) {
    throw std::bad_alloc();
  }
  return moved;
}

void* TryReallocate(void* block, std::size_t size) noexcept {
  // Asked before realloc, so a forced failure leaves the old block untouched.
  if (InjectedFailure(size)) {
    return nullptr;
  }
  return std::realloc(block, size);
}

void FreeIfSet(void* block) noexcept {
  if (block != nullptr) {
    std::free(block);
  }
}

namespace testing {
void SetAllocationFailureHook(AllocationFailureHook hook) noexcept {
  g_failure_hook.store(hook, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace zr::tav
