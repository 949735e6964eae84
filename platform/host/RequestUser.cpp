#include "platform/host/RequestUser.h"

#include "platform/host/internal/RequestUser.h"

namespace zr::host::internal {
namespace {

// A plug-in's call runs on one thread from start to end, and everything it
// calls (the store included) runs there too, so the thread is the request.
thread_local const char* request_user = nullptr;

}  // namespace

tRequestUserScope::tRequestUserScope(const std::string& user) noexcept {
  request_user = user.empty() ? nullptr : user.c_str();
}

tRequestUserScope::~tRequestUserScope() { request_user = nullptr; }

}  // namespace zr::host::internal

extern "C" const char* wshostRequestUser(void) { return zr::host::internal::request_user; }
