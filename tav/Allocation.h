#pragma once

#include <cstddef>

namespace zr::tav {

// Every string and array block comes from the platform's allocator through
// these three, so a block from one of them may be resized or freed by another.

// malloc(size); throws std::bad_alloc on a null result.
void* AllocateOrThrow(std::size_t size);

// realloc(block, size); throws std::bad_alloc on a null result with a
// non-zero size, in which case the old block stays valid and the caller's.
void* ReallocateOrThrow(void* block, std::size_t size);

// free(block) unless block is null.
void FreeIfSet(void* block) noexcept;

// realloc(block, size) that returns null instead of throwing; for growth that
// has a fallback when the preferred size cannot be had.
void* TryReallocate(void* block, std::size_t size) noexcept;

namespace testing {
// Test seam for fault injection: when set, called before every
// AllocateOrThrow and ReallocateOrThrow; returning true makes that call fail
// as if the allocator had returned null. Not for production use.
using AllocationFailureHook = bool (*)(std::size_t size);
void SetAllocationFailureHook(AllocationFailureHook hook) noexcept;
}  // namespace testing

}  // namespace zr::tav
