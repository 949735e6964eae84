// zrcertstor-admin migrate --from PATH --to LOCATION: copies every
// certificate of the SQLite store at PATH, with its identifier, type, chain
// and key as stored (still encrypted under its own password), into the
// store at LOCATION, usually a PostgreSQL database several hosts share. One
// transaction: on failure the target is unchanged. Certificates the target
// holds already (by fingerprint) are left out, so the stores of several
// hosts can be merged and a run repeated.


#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/certstore/AdminCommands.h"

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::admin {
namespace {

using internal::tCertificateStore;

std::unique_ptr<tCertificateStore> OpenOrSay(const std::string& location) {
  std::string error;
  std::unique_ptr<tCertificateStore> store =
      tCertificateStore::Open(location, tCertificateStore::tWalFiles::kKeep, &error);
  if (store == nullptr) {
    std::fprintf(stderr, "zrcertstor-admin: cannot open %s: %s\n", internal::DisplayedLocation(location).c_str(),
                 error.c_str());
  }
  return store;
}

}  // namespace

int Migrate(int count, char** arguments) {
  const char* from = nullptr;
  const char* to = nullptr;
  for (int i = 0; i + 1 < count; i += 2) {
    if (std::strcmp(arguments[i], "--from") == 0 && from == nullptr) {
      from = arguments[i + 1];
    } else if (std::strcmp(arguments[i], "--to") == 0 && to == nullptr) {
      to = arguments[i + 1];
    } else {
      from = to = nullptr;
      break;
    }
  }
  if (count != 4 || from == nullptr || to == nullptr) {
    std::fprintf(stderr, "usage: zrcertstor-admin migrate --from SQLITE-FILE --to LOCATION\n");
    return 2;
  }
  // Opening would create an empty store where the source was mistyped.
  struct stat file {};
  if (internal::BackendOf(from) != internal::tBackendKind::kSqlite || ::stat(from, &file) != 0 ||
      !S_ISREG(file.st_mode)) {
    std::fprintf(stderr, "zrcertstor-admin: %s is not an existing store file\n",
                 internal::DisplayedLocation(from).c_str());
    return 1;
  }
  if (std::strcmp(from, to) == 0) {
    std::fprintf(stderr, "zrcertstor-admin: the source and the target are the same store\n");
    return 2;
  }
  std::unique_ptr<tCertificateStore> source = OpenOrSay(from);
  if (source == nullptr) {
    return 1;
  }
  std::unique_ptr<tCertificateStore> target = OpenOrSay(to);
  if (target == nullptr) {
    return 1;
  }
  std::size_t copied = 0;
  std::size_t skipped = 0;
  const std::int32_t status = target->CopyFrom(*source, copied, skipped);
  if (status != kStatusOk) {
    return Fail(status);
  }
  std::printf("copied %zu certificates, %zu already in the target\n", copied, skipped);
  return 0;
}

}  // namespace zr::certstore::admin
