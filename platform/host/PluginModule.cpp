/*
 * Turns a mount argument into its three parts and carries the shared library it names from dlopen
 * to dlclose. Load must succeed before Initialize or Run, since the entry pointers are null until
 * then. Initialize records that Init returned, and Finalize acts on that record alone. The
 * destructor runs Finalize, then Unload, and each does nothing when its work is already done.
 */
#include "platform/host/PluginModule.h"

#include <dlfcn.h>

#include <exception>
#include <utility>

namespace zr::host {
namespace {

// Plain ASCII ranges keep the answer independent of the locale. Empty text and a leading digit
// fail, so "App_2" passes and "2App" does not.
bool IsEntryPrefix(const std::string& text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
    return false;
  }
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseMount(const std::string& text, tMount& mount, std::string& error) {
  // The first '=' and the last ':' split the text, so "/app/=/opt/a:b.so:App" gives "/app",
  // "/opt/a:b.so" and "App". A last ':' that stands before the '=' leaves no entry prefix and is
  // refused.
  const std::size_t equals = text.find('=');
  const std::size_t colon = text.rfind(':');
  if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
    error = "expected PREFIX=LIBRARY:ENTRYPREFIX";
    return false;
  }
  std::string prefix = text.substr(0, equals);
  // The first character is kept, so "//" shrinks to "/" and is refused below.
  while (prefix.size() > 1 && prefix.back() == '/') {
    prefix.pop_back();
  }
  if (prefix.empty() || prefix[0] != '/' || prefix == "/") {
    error = "the path prefix must start with '/' and name at least one segment";
    return false;
  }
  // From here on a refusal leaves mount partly or wholly filled.
  mount.path_prefix = std::move(prefix);
  mount.library = text.substr(equals + 1, colon - equals - 1);
  mount.entry_prefix = text.substr(colon + 1);
  if (mount.library.empty()) {
    error = "no library path";
    return false;
  }
  if (!IsEntryPrefix(mount.entry_prefix)) {
    error = "the entry-point prefix must be a C identifier";
    return false;
  }
  return true;
}

tPluginModule::tPluginModule(tMount mount) : mount_(std::move(mount)) {}

tPluginModule::~tPluginModule() {
  Finalize();
  Unload();
}

bool tPluginModule::Load(std::string& error) {
  // RTLD_LOCAL: two plug-ins must not resolve each other's symbols.
  // RTLD_NODELETE: what a plug-in or its libraries leave registered with
  // longer-lived ones (an OpenSSL provider the store keeps loaded, handlers
  // of other libraries) must not point into unmapped memory after Unload, so
  // the mapping stays until the process exits.
  handle_ = dlopen(mount_.library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "dlopen failed";
    return false;
  }
  const auto resolve = [&](const char* suffix, void*& target) {
    const std::string name = mount_.entry_prefix + suffix;
    dlerror();
    target = dlsym(handle_, name.c_str());
    if (target == nullptr) {
      error = "entry point " + name + " not found in " + mount_.library;
      return false;
    }
    return true;
  };
  // Locals hold the addresses until all five are found, so a failed Load leaves the entry pointers
  // as they were.
  void* init = nullptr;
  void* run = nullptr;
  void* pause = nullptr;
  void* resume = nullptr;
  void* finalize = nullptr;
  if (!resolve("Init", init) || !resolve("Run", run) || !resolve("Pause", pause) ||
      !resolve("Resume", resume) || !resolve("Finalize", finalize)) {
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  init_ = reinterpret_cast<tVoidEntry>(init);
  run_ = reinterpret_cast<tRunEntry>(run);
  pause_ = reinterpret_cast<tVoidEntry>(pause);
  resume_ = reinterpret_cast<tVoidEntry>(resume);
  finalize_ = reinterpret_cast<tVoidEntry>(finalize);
  return true;
}

bool tPluginModule::Initialize(std::string& error) {
  try {
    init_();
  } catch (const std::exception& e) {
    error = std::string("the plug-in's Init raised: ") + e.what();
    return false;
  } catch (...) {
    error = "the plug-in's Init raised";
    return false;
  }
  // Reached only when Init returned, so a plug-in whose Init raised is not finalized.
  initialized_ = true;
  return true;
}

void tPluginModule::Finalize() {
  if (!initialized_) {
    return;
  }
  // Cleared before the call, so Finalize is not tried a second time even when it raises.
  initialized_ = false;
  try {
    finalize_();
  } catch (...) {
    // Stopping goes on: the process is about to unload the plug-in anyway.
  }
}

void tPluginModule::Unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace zr::host
