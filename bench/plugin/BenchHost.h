#pragma once

// The host side of an in-process request, chosen when the benchmark is
// linked: the fake host of the tests, or the host's own exported functions
// over one of its request objects, as wshost runs a plug-in.

#include <cstddef>

namespace plugin_bench {

class tBenchHost {
 public:
  // The handler the request is routed to.
  explicit tBenchHost(const wchar_t* handler_name);
  ~tBenchHost();
  tBenchHost(const tBenchHost&) = delete;
  tBenchHost& operator=(const tBenchHost&) = delete;

  // One request through certmgtRun; the answer of the last one is kept.
  void Run();
  std::size_t AnswerSize() const;

 private:
  struct tState;
  tState* state_;
};

}  // namespace plugin_bench
