// zrcertstor-admin backup and restore.

#include <cstdio>
#include <string>

#include "platform/certstore/AdminCommands.h"
#include "platform/certstore/internal/ActingUser.h"
#include "platform/certstore/internal/StoreBackup.h"

namespace zr::certstore::admin {

// Each command takes one non-empty file name, passes it with the database path to an internal
// routine, and reports the outcome as its exit status: 0 for success, 1 for a failure explained on
// standard error, 2 for wrong arguments. The argument count is tested first, so argv[0] is read
// only when it exists.
int Backup(int argc, char** argv) {
  if (argc != 1 || argv[0][0] == '\0') {
    std::fprintf(stderr, "usage: zrcertstor-admin backup FILE\n");
    return 2;
  }
  std::string reason;
  if (!internal::BackupStore(internal::DatabasePath(), argv[0], reason)) {
    std::fprintf(stderr, "zrcertstor-admin: backup failed: %s\n", reason.c_str());
    return 1;
  }
  return 0;
}

int Restore(int argc, char** argv) {
  if (argc != 1 || argv[0][0] == '\0') {
    std::fprintf(stderr, "usage: zrcertstor-admin restore FILE\n");
    return 2;
  }
  std::string reason;
  // A restore also hands over the acting user, which a backup does not need.
  if (!internal::RestoreStore(internal::DatabasePath(), argv[0], internal::ActingUser(), reason)) {
    std::fprintf(stderr, "zrcertstor-admin: restore refused, the store is unchanged: %s\n", reason.c_str());
    return 1;
  }
  return 0;
}

}  // namespace zr::certstore::admin
