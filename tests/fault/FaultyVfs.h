#pragma once

// A SQLite VFS that wraps the default one and fails the n-th file-system step
// after Arm(n): opening, reading, writing, truncating, syncing, sizing,
// locking, mapping shared memory or deleting. Registered as the default VFS,
// so every connection of the process goes through it.

#include <cstdint>
#include <string>

namespace faultyvfs {

void Install();
// 0 disarms. Steps are counted process-wide.
void Arm(std::uint64_t n);
bool Failed();
// The step that was failed, such as "xWrite main"; empty when none.
std::string FailedStep();

}  // namespace faultyvfs
