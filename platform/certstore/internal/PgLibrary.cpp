#include "platform/certstore/internal/PgLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

namespace zr::certstore::internal {

bool LoadPgLibrary(const char* soname, tPgLibrary& library, std::string& error) {
  // Never closed: connections and results of it may live until exit.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string("the PostgreSQL client library cannot be loaded: ") + (why != nullptr ? why : soname);
    return false;
  }
  tPgLibrary found;
  bool complete = true;
#define ZRCERTSTOR_PQ_FIND(name)                                                       \
  found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, #name));         \
  if (found.name == nullptr && complete) {                                             \
    complete = false;                                                                  \
    error = std::string("the PostgreSQL client library ") + soname + " lacks " #name; \
  }
  ZRCERTSTOR_PQ_FUNCTIONS(ZRCERTSTOR_PQ_FIND)
#undef ZRCERTSTOR_PQ_FIND
  if (complete) {
    library = found;
  }
  return complete;
}

namespace {

struct tLoaded {
  tLoaded() { ok = LoadPgLibrary("libpq.so.5", library, error); }
  tPgLibrary library;
  std::string error;
  bool ok = false;
};

// Never destroyed: a connection closed while the process exits still
// reaches it.
const tLoaded& Loaded() {
  static const tLoaded* const loaded = new tLoaded;
  return *loaded;
}

}  // namespace

const tPgLibrary* PgLibrary(std::string* error) {
  const tLoaded& loaded = Loaded();
  if (!loaded.ok && error != nullptr) {
    *error = loaded.error;
  }
  return loaded.ok ? &loaded.library : nullptr;
}

const tPgLibrary& Pq() {
  const tPgLibrary* library = PgLibrary();
  if (library == nullptr) {
    std::abort();  // a connection exists only where the library was loaded
  }
  return *library;
}

}  // namespace zr::certstore::internal
