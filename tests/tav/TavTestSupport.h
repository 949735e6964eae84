#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tav/Allocation.h"
#include "tav/Exception.h"

namespace zr::tav::test {

// The part of a path after its last slash.
inline std::string BaseName(const char* path) {
  const std::string text = path == nullptr ? "" : path;
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Checks that `error` names the source file `base_name` and a line of it that
// raises: the named line of the file (read from the path the exception
// carries) contains a raise. The line numbers are the sources' own, so tests
// compare them between rows rather than with literals.
inline void ExpectRaisedFrom(const exception::Exception& error, const std::string& base_name) {
  ASSERT_NE(error.GetFile(), nullptr);
  EXPECT_EQ(BaseName(error.GetFile()), base_name);
  ASSERT_GT(error.GetLine(), 0);
  std::ifstream source(error.GetFile());
  ASSERT_TRUE(source.good()) << error.GetFile();
  std::string line;
  for (std::int32_t i = 0; i < error.GetLine() && std::getline(source, line); ++i) {
  }
  std::string lower = line;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_NE(lower.find("raise"), std::string::npos) << error.GetFile() << ":" << error.GetLine()
                                                    << ": " << line;
}

// Runs `operation` and returns a copy of the exception of type E it raises,
// or nothing if it raises nothing.
template <class E, class Operation>
std::optional<E> Raised(Operation&& operation) {
  try {
    operation();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

// While alive, makes the library's allocation attempts number first ..
// first + count - 1 (zero-based, counted from construction) fail as if the
// allocator had returned null, and records the size of every attempt. The hook
// is process-wide: one instance at a time, on one thread.
class tFailAllocations {
 public:
  explicit tFailAllocations(std::size_t first = SIZE_MAX, std::size_t count = 1) {
    State() = {first, count, {}};
    testing::SetAllocationFailureHook(&Hook);
  }
  ~tFailAllocations() { testing::SetAllocationFailureHook(nullptr); }
  tFailAllocations(const tFailAllocations&) = delete;
  tFailAllocations& operator=(const tFailAllocations&) = delete;

  const std::vector<std::size_t>& Sizes() const { return State().sizes; }
  // Whether an attempt that was to fail was reached.
  bool Reached() const { return State().sizes.size() > State().first; }

 private:
  struct tState {
    std::size_t first;
    std::size_t count;
    std::vector<std::size_t> sizes;
  };
  static tState& State() {
    static tState state;
    return state;
  }
  static bool Hook(std::size_t size) {
    tState& state = State();
    const std::size_t index = state.sizes.size();
    state.sizes.push_back(size);
    return index >= state.first && index - state.first < state.count;
  }
};

// Sets the process locale (all categories) for the lifetime of the object and
// restores "C" afterwards. Skips the test when the locale is not installed.
class tScopedLocale {
 public:
  explicit tScopedLocale(const char* name) : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
  ~tScopedLocale() { std::setlocale(LC_ALL, "C"); }
  tScopedLocale(const tScopedLocale&) = delete;
  tScopedLocale& operator=(const tScopedLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace zr::tav::test
