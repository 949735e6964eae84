#pragma once

namespace zr::certstore::internal {

// This process's identifier. The pool asks for it on every acquire and
// release to tell a connection that came over fork from one of its own, so
// it is asked of the system once and again only in a child of fork, not
// with a system call each time.
long ThisProcess() noexcept;

}  // namespace zr::certstore::internal
