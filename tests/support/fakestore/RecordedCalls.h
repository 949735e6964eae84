#pragma once

#include <string>
#include <vector>

namespace fakestore {

// The fake stores record each call as the operation's name, with its
// arguments in parentheses when it has any: whether `operation` is among
// `calls`, with or without arguments.
inline bool WasCalled(const std::vector<std::string>& calls, const std::string& operation) {
  for (const std::string& call : calls) {
    if (call == operation || call.rfind(operation + "(", 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace fakestore
