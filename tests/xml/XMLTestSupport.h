#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "tav/Allocation.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement::testing {

// The whole tree as one text, every field visible (also the text beside
// children that the writer drops), for comparing trees by value.
inline void DumpInto(const tXMLElement& element, std::string& out) {
  out += '<';
  out.append(element.GetName().CStr(), element.GetName().Length());
  for (const auto& [name, value] : element.GetAttributes()) {
    out += ' ';
    out.append(name.CStr(), name.Length());
    out += "=[";
    out.append(value.CStr(), value.Length());
    out += ']';
  }
  out += ">[";
  out.append(element.GetText().CStr(), element.GetText().Length());
  out += ']';
  for (const tXMLElement& child : element.GetChildren()) {
    DumpInto(child, out);
  }
  out += "</>";
}

inline std::string Dump(const tXMLElement& element) {
  std::string out;
  DumpInto(element, out);
  return out;
}

// Runs `work` on a thread of its own with a stack of `stack_bytes`, as a host
// may give its request threads, and waits for it. A stack overflow kills the
// test; an exception is handed back to the caller.
inline void RunOnSmallStack(const std::function<void()>& work,
                            std::size_t stack_bytes = 256 * 1024) {
  struct tJob {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } job{&work, nullptr};
  auto run = [](void* argument) -> void* {
    auto* job = static_cast<tJob*>(argument);
    try {
      (*job->work)();
    } catch (...) {
      job->failure = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, run, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    throw std::runtime_error("cannot start a thread");
  }
  pthread_join(thread, nullptr);
  if (job.failure != nullptr) {
    std::rethrow_exception(job.failure);
  }
}

// While alive, makes the n-th (zero-based) throwing allocation of the
// utility library fail, and counts the attempts. Not thread-safe, as the hook
// is process-wide.
class tFailNthAllocation {
 public:
  explicit tFailNthAllocation(std::size_t n) {
    Target() = n;
    Count() = 0;
    tav::testing::SetAllocationFailureHook(&Hook);
  }
  ~tFailNthAllocation() { tav::testing::SetAllocationFailureHook(nullptr); }
  tFailNthAllocation(const tFailNthAllocation&) = delete;
  tFailNthAllocation& operator=(const tFailNthAllocation&) = delete;

  // Whether the chosen allocation was reached, that is, a failure injected.
  bool Reached() const { return Count() > Target(); }

 private:
  static std::size_t& Target() {
    static std::size_t target = 0;
    return target;
  }
  static std::size_t& Count() {
    static std::size_t count = 0;
    return count;
  }
  static bool Hook(std::size_t) { return Count()++ == Target(); }
};

}  // namespace zr::certificateManagement::testing
