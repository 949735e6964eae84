#pragma once

#include <string>

namespace zr::host::internal {

// Makes `user` the answer of wshostRequestUser on this thread while the scope
// lives; an empty name (no login) answers null. Scopes do not nest: the plug-in
// call they wrap runs to its end on this thread.
class tRequestUserScope {
 public:
  explicit tRequestUserScope(const std::string& user) noexcept;
  ~tRequestUserScope();
  tRequestUserScope(const tRequestUserScope&) = delete;
  tRequestUserScope& operator=(const tRequestUserScope&) = delete;
};

}  // namespace zr::host::internal
