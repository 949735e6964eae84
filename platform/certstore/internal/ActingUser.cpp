/*
 * Finds the name a change is recorded under, asking the host program first and falling back to the
 * process's own user. The host function is looked up at run time, so the same library also works
 * in a program that does not export it.
 */
#include "platform/certstore/internal/ActingUser.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/host/RequestUser.h"

namespace zr::certstore::internal {
namespace {

zr::host::tRequestUserFunction HostRequestUser() {
  // Resolved once: the executable, the only place the host exports it from,
  // is there before any library is loaded.
  static const zr::host::tRequestUserFunction function = [] {
    // Gives null where no loaded object exports the symbol; ActingUser then skips the host.
    void* symbol = ::dlsym(RTLD_DEFAULT, zr::host::kRequestUserSymbol);
    return reinterpret_cast<zr::host::tRequestUserFunction>(symbol);
  }();
  return function;
}

std::string ProcessUser() {
  const uid_t uid = ::getuid();
  // sysconf may answer -1 for no fixed limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

}  // namespace

std::string ActingUser() {
  if (const zr::host::tRequestUserFunction host = HostRequestUser(); host != nullptr) {
    // Asked on every call, since the answer depends on the request; only the process user below is
    // cached.
    if (const char* user = host(); user != nullptr) {
      return user;
    }
  }
  static const std::string process_user = ProcessUser();
  return process_user;
}

}  // namespace zr::certstore::internal
