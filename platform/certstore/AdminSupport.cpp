/*
 * Holds what the admin commands share: the command table, the wording of statuses, identifiers and
 * types, the way to the configured store, and a file writer that replaces its target in one step.
 * A command opens the store through OpenExistingStore, which hands ownership to the caller or
 * gives a reason to print. Store statuses end in Fail, which turns them into a message on stderr
 * and exit status 1.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/certstore/AdminCommands.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/StoreLocation.h"
#include "platform/certstore/tCertificateRepo.h"

namespace zr::certstore::admin {

// Each row joins the command word, its argument summary and its handler. The handlers' own usage
// messages repeat these summaries, so change both together.
const tCommand kCommands[] = {
    {"check", "[--warn DAYS] [--critical DAYS] [--prometheus FILE]", Check},
    {"history", "[--since DATE]", History},
    {"backup", "FILE", Backup},
    {"restore", "FILE", Restore},
    {"show", "{IDENTIFIER}", Show},
    {"export", "{IDENTIFIER} [PEM-FILE]", Export},
    {"migrate", "--from SQLITE-FILE --to LOCATION", Migrate},
};
// Derived from the array, so a new row needs no second edit.
const std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

const char* StatusText(std::int32_t status) {
  switch (status) {
    case kStatusFileUnreadable: return "file missing or unreadable";
    case kStatusFileTooLarge: return "file too large";
    case kStatusNotACertificate: return "not a certificate";
    case kStatusMoreThanOneCertificate: return "more than one certificate in the file";
    case kStatusAlreadyInStore: return "certificate already in the store";
    case kStatusKeyUnreadable: return "private key unreadable";
    case kStatusWrongPassword: return "wrong password";
    case kStatusNoPrivateKey: return "the key file holds no private key";
    case kStatusKeyMismatch: return "the key does not belong to the certificate";
    case kStatusEmptyPassword: return "empty password";
    case kStatusNotFound: return "no certificate with that identifier";
    case kStatusDatabaseError: return "database error";
    case kStatusKeyCostExceeded: return "key derivation cost in the key file too high";
    default: return "internal error";
  }
}

// Returns the exit status so that a command can end with "return Fail(status)".
int Fail(std::int32_t status) {
  std::fprintf(stderr, "zrcertstor-admin: %s (status %d)\n", StatusText(status), status);
  return 1;
}

std::string GuidText(const internal::tIdentifier& id) {
  tav::WideStringBase wide;
  ToGuid(id).ToString(wide);
  std::string text;
  for (const wchar_t* p = wide.Begin(); p != wide.End(); ++p) {
    text += static_cast<char>(*p);  // the text form is ASCII only
  }
  return text;
}

const char* TypeWord(std::int32_t type) {
  switch (type) {
    case certificateManagement::kCertificateTypeTrusted: return "trusted";
    case certificateManagement::kCertificateTypeClient: return "client";
    default: return "unknown";
  }
}

// For SQLite the file must exist first, since opening would create an empty store at a wrong path.
// Other backends have no file to look for and go straight to Open. reason is set only when null is
// returned.
std::unique_ptr<internal::tCertificateStore> OpenExistingStore(std::string& reason) {
  const std::string path = internal::DatabasePath();
  const std::string shown = internal::DisplayedLocation(path);
  struct stat info {};
  if (internal::BackendOf(path) == internal::tBackendKind::kSqlite && ::stat(path.c_str(), &info) != 0) {
    reason = "no store at " + shown;
    return nullptr;
  }
  std::string error;
  std::unique_ptr<internal::tCertificateStore> store =
      internal::tCertificateStore::Open(path, internal::tCertificateStore::tWalFiles::kKeep, &error);
  if (store == nullptr) {
    reason = "cannot open the store at " + shown + ": " + error;
  }
  return store;
}

// Writes a temporary file beside the target and renames it over the target, so readers see the old
// content or the new, never a part. The same directory matters: rename cannot cross file systems.
// On failure the temporary is removed and errno tells the cause.
bool WriteFileAtomically(const std::string& path, const std::string& bytes, unsigned mode) {
  std::vector<char> temporary(path.begin(), path.end());
  for (const char c : std::string(".tmp-XXXXXX")) {
    temporary.push_back(c);
  }
  // mkostemp rewrites the six X in place, so it needs a writable, terminated buffer.
  temporary.push_back('\0');
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // mkostemp creates the file for its owner only; fchmod sets the wanted mode exactly, unaffected
  // by the umask.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    // write may take fewer bytes than offered, so the loop goes on from done. An interrupted call
    // is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    done += ok ? static_cast<std::size_t>(n) : 0;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  // close stands first so that the descriptor is released after a failed write too.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.data(), path.c_str()) == 0) {
    return true;
  }
  // If ok still holds, rename failed and errno has its reason; after a failed write or sync the
  // value saved before close counts. unlink may change errno, so it is restored afterwards.
  const int failure = ok ? errno : saved;
  ::unlink(temporary.data());
  errno = failure;
  return false;
}

}  // namespace zr::certstore::admin
