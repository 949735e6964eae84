#pragma once

#include <cstdint>
#include <string>

#include "http/HostInterface.h"

namespace zr::host {

// Where a plug-in is mounted: requests under `path_prefix`/<name> reach the
// plug-in loaded from `library`, whose entry points are `entry_prefix`Init,
// ...Run, ...Pause, ...Resume and ...Finalize.
struct tMount {
  std::string path_prefix;  // starts with '/', no trailing '/'
  std::string library;
  std::string entry_prefix;
};

// Parses PREFIX=LIBRARY:ENTRYPREFIX. The library path may hold ':'; the
// entry prefix is what follows the last one. Returns false with a reason.
bool ParseMount(const std::string& text, tMount& mount, std::string& error);

// One loaded plug-in. Init runs once after loading, Finalize once before
// unloading; the host never overlaps them with Run.
class tPluginModule {
 public:
  explicit tPluginModule(tMount mount);
  ~tPluginModule();
  tPluginModule(const tPluginModule&) = delete;
  tPluginModule& operator=(const tPluginModule&) = delete;

  // dlopen and resolve all five entry points; false with a reason.
  bool Load(std::string& error);
  // Both return false with a reason when the plug-in raised.
  bool Initialize(std::string& error);
  void Finalize();
  // Unloads; the plug-in must be finalized.
  void Unload();

  // Raises whatever the plug-in lets escape; the caller stops it.
  void Run(RequestContext* context, std::int32_t request) const { run_(context, request); }

  const tMount& Mount() const noexcept { return mount_; }

 private:
  using tVoidEntry = void (*)();
  using tRunEntry = void (*)(RequestContext*, std::int32_t);

  tMount mount_;
  void* handle_ = nullptr;
  tVoidEntry init_ = nullptr;
  tRunEntry run_ = nullptr;
  tVoidEntry pause_ = nullptr;
  tVoidEntry resume_ = nullptr;
  tVoidEntry finalize_ = nullptr;
  bool initialized_ = false;
};

}  // namespace zr::host
