/*
 * Keeps user names and yescrypt password hashes in a text file of name:hash lines, and makes,
 * checks and changes them. A change locks the directory, loads and parses the file, edits the
 * table in memory and writes a whole new file that is renamed over the old one, all while the lock
 * is held. The same name and hash checks guard parsing, editing and verifying. Functions that can
 * fail return false, and those with an error parameter put the reason there.
 */
#include "platform/host/auth/Credentials.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zr::host::auth {
namespace {

// A view of a literal, so data() is also zero-terminated, as crypt_gensalt_rn needs.
constexpr std::string_view kYescryptPrefix = "$y$";
// Strictly less, because the terminating zero needs room as well.
static_assert(kMaxPasswordBytes < CRYPT_MAX_PASSPHRASE_SIZE, "the library must take every valid password");

bool IsCryptChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$y$" params "$" salt "$" hash, each field non-empty and in the crypt
// alphabet. Anything else in the file is either damage or a hash from
// another scheme, and we accept only what we write.
bool IsYescryptHash(std::string_view hash) noexcept {
  // CRYPT_OUTPUT_SIZE counts the terminating zero, so a hash of that length is already too long.
  // On a shorter text substr returns what there is, and the comparison fails.
  if (hash.size() >= CRYPT_OUTPUT_SIZE || hash.substr(0, kYescryptPrefix.size()) != kYescryptPrefix) {
    return false;
  }
  std::string_view rest = hash.substr(kYescryptPrefix.size());
  // For "$y$j9T$salt$hash" the fields are "j9T", "salt" and "hash". The last one takes everything
  // left, so a further '$' is refused as a character outside the alphabet.
  for (int field = 0; field < 3; ++field) {
    const std::size_t end = field < 2 ? rest.find('$') : rest.size();
    if (end == std::string_view::npos || end == 0) {
      return false;
    }
    for (char c : rest.substr(0, end)) {
      if (!IsCryptChar(c)) {
        return false;
      }
    }
    rest.remove_prefix(field < 2 ? end + 1 : end);
  }
  return true;
}

// The error number is a parameter because callers may have to clean up before they build the text,
// and that can change errno.
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Owns one descriptor, with -1 for none. Copying is disabled because two owners would close the
// same number twice, and by then it may belong to another file.
class tFd {
 public:
  explicit tFd(int fd = -1) noexcept : fd_(fd) {}
  ~tFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  tFd(const tFd&) = delete;
  tFd& operator=(const tFd&) = delete;
  int Get() const noexcept { return fd_; }
  void Reset(int fd) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  // close() reports write-back errors on some file systems; callers that
  // wrote through the descriptor must see them.
  int Close() noexcept {
    const int result = ::close(fd_);
    // Cleared whatever close returned: Linux releases the descriptor even on most errors, and the
    // destructor must not close that number again.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// "/etc/app/users" gives "/etc/app", "/users" gives "/" and a bare "users" gives ".", so the
// result can always be opened as a directory name.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take only part of the data, so the loop goes on with the rest, and a signal before any
// byte was written just repeats the call. On false, part of the data may already be in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The read-modify-write of a change happens under this lock. The lock sits
// on the directory because the file itself is replaced by rename, and a
// lock on the old inode would not stop a second writer.
class tDirectoryLock {
 public:
  // Waits without a time limit until the lock is free. Closing the descriptor releases it, so the
  // caller must keep this object alive until its change is saved. The lock is advisory and holds
  // back only those who take it too.
  bool Acquire(const std::string& path, std::string& error) {
    const std::string directory = DirectoryOf(path);
    fd_.Reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.Get() < 0) {
      error = ErrnoText("cannot open directory", directory, errno);
      return false;
    }
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = ErrnoText("cannot lock directory", directory, errno);
        return false;
      }
    }
    return true;
  }

 private:
  tFd fd_;
};

}  // namespace

bool IsValidUserName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxUserNameBytes) {
    return false;
  }
  for (char c : name) {
    // The range excludes blanks, line ends and, through the unsigned type, bytes from 0x80 up.
    // With ':' excluded as well, a name cannot break the name:hash line format.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == ':') {
      return false;
    }
  }
  return true;
}

// The password reaches the crypt library as a C string, where a zero byte would end it: "abc", a
// zero and "x" would hash just like "abc".
bool IsValidPassword(std::string_view password) noexcept {
  return !password.empty() && password.size() <= kMaxPasswordBytes &&
         password.find('\0') == std::string_view::npos;
}

bool HashPassword(std::string_view password, std::string& hash, unsigned long cost) {
  // Cleared first, so that after a failure the caller holds no earlier hash.
  hash.clear();
  if (!IsValidPassword(password)) {
    return false;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes the library draw the salt from the kernel.
  if (crypt_gensalt_rn(kYescryptPrefix.data(), cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return false;
  }
  const std::string text(password);
  // crypt_data is 32 KiB: too large for the stacks of server threads.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(text.c_str(), setting, data.get(), sizeof *data);
  // The library's result must pass the same check that VerifyPassword and ParseCredentials apply,
  // so a hash they would refuse is never returned.
  bool ok = result != nullptr && IsYescryptHash(result);
  if (ok) {
    // The result points into the work area, so it has to be copied before that is wiped.
    hash = result;
  }
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

bool VerifyPassword(std::string_view password, const std::string& hash) {
  if (!IsValidPassword(password) || !IsYescryptHash(hash)) {
    return false;
  }
  const std::string text(password);
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: the library reads parameters and salt from its front,
  // so the right password reproduces the complete string.
  const char* result = crypt_rn(text.c_str(), hash.c_str(), data.get(), sizeof *data);
  bool ok = false;
  if (result != nullptr) {
    const std::size_t length = std::strlen(result);
    // Equal lengths come first because CRYPTO_memcmp reads that many bytes from both sides. Its
    // running time does not tell where the first difference lies.
    ok = length == hash.size() && CRYPTO_memcmp(result, hash.data(), length) == 0;
  }
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

// Adds the user or replaces the hash of an existing one. A bad name or hash leaves the table as it
// was.
bool tCredentials::Set(std::string_view name, std::string_view hash) {
  if (!IsValidUserName(name) || !IsYescryptHash(hash)) {
    return false;
  }
  auto found = users_.find(name);
  if (found != users_.end()) {
    found->second = std::string(hash);
  } else {
    users_.emplace(std::string(name), std::string(hash));
  }
  return true;
}

bool tCredentials::Remove(std::string_view name) {
  auto found = users_.find(name);
  if (found == users_.end()) {
    return false;
  }
  users_.erase(found);
  return true;
}

// The pointer leads into the table itself, so it must not be used after that user is removed.
const std::string* tCredentials::Find(std::string_view name) const {
  auto found = users_.find(name);
  return found == users_.end() ? nullptr : &found->second;
}

bool ParseCredentials(std::string_view text, tCredentials& out, std::string& error) {
  // Filled apart from the result, so a bad line anywhere leaves the caller's table untouched.
  tCredentials parsed;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    // Without a newline end is npos and substr takes the rest, so the last line need not be
    // terminated.
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) {
      continue;
    }
    // No part of the line goes into the message: a hand-edited file may
    // hold a clear password by mistake.
    const std::string where = "line " + std::to_string(line_number) + ": ";
    // The first colon splits the line; another one later falls into the hash, whose alphabet has
    // none, and is refused there.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      error = where + "expected name:hash";
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view hash = line.substr(colon + 1);
    if (!IsValidUserName(name)) {
      error = where + "invalid user name (1 to " + std::to_string(kMaxUserNameBytes) +
              " visible ASCII characters, no ':')";
      return false;
    }
    if (!IsYescryptHash(hash)) {
      error = where + "not a yescrypt hash";
      return false;
    }
    // Set would silently replace the earlier hash, so a repeated name has to be caught before it.
    if (parsed.Find(name) != nullptr) {
      error = where + "user " + std::string(name) + " appears twice";
      return false;
    }
    parsed.Set(name, hash);
  }
  out = std::move(parsed);
  return true;
}

std::string FormatCredentials(const tCredentials& credentials) {
  std::string text;
  for (const auto& [name, hash] : credentials.Users()) {
    text += name;
    text += ':';
    text += hash;
    text += '\n';
  }
  return text;
}

bool LoadCredentials(const std::string& path, tCredentials& out, std::string& error) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
  tFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    error = ErrnoText("cannot open", path, errno);
    return false;
  }
  struct stat info {};
  // Type, mode and size are read from the open descriptor, so they belong to the file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &info) != 0) {
    error = ErrnoText("cannot stat", path, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = path + ": mode " + mode + " lets group or others access it; make it 0600";
    return false;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxCredentialsFileBytes) {
    error = path + ": larger than " + std::to_string(kMaxCredentialsFileBytes) + " bytes";
    return false;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = ErrnoText("cannot read", path, errno);
      return false;
    }
    if (n == 0) {
      break;
    }
    // The file may grow between fstat and here.
    if (text.size() + static_cast<std::size_t>(n) > kMaxCredentialsFileBytes) {
      error = path + ": larger than " + std::to_string(kMaxCredentialsFileBytes) + " bytes";
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!ParseCredentials(text, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool SaveCredentials(const std::string& path, const tCredentials& credentials, std::string& error) {
  const std::string directory = DirectoryOf(path);
  // The temporary file sits beside its target, since rename cannot cross file systems. For
  // "/etc/app/users" the template is "/etc/app/.users.XXXXXX".
  std::string temporary = directory + "/." + BaseNameOf(path) + ".XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  tFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    error = ErrnoText("cannot create a temporary file in", directory, errno);
    return false;
  }
  const std::string text = FormatCredentials(credentials);
  const auto fail = [&](const std::string& what) {
    // Saved before unlink, which may set errno itself.
    const int err = errno;
    ::unlink(temporary.c_str());
    error = ErrnoText(what, temporary, err);
    return false;
  };
  if (::fchmod(fd.Get(), 0600) != 0) {
    return fail("cannot set the mode of");
  }
  // The replacement keeps the owner of the file it replaces: root adding a
  // user to the service's file must not leave the service unable to read it.
  struct stat existing {};
  // For a new file stat fails and the creator stays the owner. The ids are compared first, so that
  // someone rewriting their own file needs no right to change owners.
  if (::stat(path.c_str(), &existing) == 0 &&
      (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
      ::fchown(fd.Get(), existing.st_uid, existing.st_gid) != 0) {
    return fail("cannot give the owner of " + path + " to");
  }
  if (!WriteAll(fd.Get(), text)) {
    return fail("cannot write");
  }
  // The contents must be on disk before the name points to them; otherwise a crash after the
  // rename could leave an incomplete file in place of the old one.
  if (::fsync(fd.Get()) != 0) {
    return fail("cannot sync");
  }
  // Closed before the rename, so an error reported this late still leaves the old file in place.
  if (fd.Close() != 0) {
    return fail("cannot close");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    error = ErrnoText("cannot rename " + temporary + " to", path, err);
    return false;
  }
  // Without this the rename itself may be lost in a crash.
  tFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place by now, so trouble with the directory is not reported as a
  // failed save.
  if (dir.Get() >= 0) {
    ::fsync(dir.Get());
  }
  return true;
}

namespace {

// Takes the lock every change holds and reads the users under it; a missing
// file holds none.
bool LockAndLoad(const std::string& path, tDirectoryLock& lock, tCredentials& credentials,
                 std::string& error) {
  if (!lock.Acquire(path, error)) {
    return false;
  }
  // With no file yet, credentials stays as the caller passed it and the first user can be added.
  // Other reasons for not reaching the file are errors, so it is not mistaken for an empty one.
  if (::access(path.c_str(), F_OK) == 0) {
    return LoadCredentials(path, credentials, error);
  }
  if (errno != ENOENT) {
    error = ErrnoText("cannot reach", path, errno);
    return false;
  }
  return true;
}

bool ChangeUsers(const std::string& path, std::string_view name, std::string_view password,
                 bool allow_existing, std::string& error, unsigned long cost) {
  // Input is checked before the lock is taken, so a bad name or password neither waits nor touches
  // the file.
  if (!IsValidUserName(name)) {
    error = "invalid user name (1 to " + std::to_string(kMaxUserNameBytes) +
            " visible ASCII characters, no ':')";
    return false;
  }
  if (!IsValidPassword(password)) {
    error = "invalid password (1 to " + std::to_string(kMaxPasswordBytes) + " bytes, no NUL)";
    return false;
  }
  // Lives until the function returns, which keeps the lock across loading, the duplicate check and
  // saving. Two callers adding the same name therefore cannot both find it free.
  tDirectoryLock lock;
  tCredentials credentials;
  if (!LockAndLoad(path, lock, credentials, error)) {
    return false;
  }
  if (!allow_existing && credentials.Find(name) != nullptr) {
    error = "user " + std::string(name) + " already exists";
    return false;
  }
  std::string hash;
  if (!HashPassword(password, hash, cost)) {
    error = "hashing the password failed";
    return false;
  }
  // The result needs no test: the name was checked above, and HashPassword returns only hashes
  // that Set accepts.
  credentials.Set(name, hash);
  return SaveCredentials(path, credentials, error);
}

}  // namespace

bool SetUserPassword(const std::string& path, std::string_view name, std::string_view password,
                     std::string& error, unsigned long cost) {
  return ChangeUsers(path, name, password, true, error, cost);
}

bool RemoveUser(const std::string& path, std::string_view name, std::string& error) {
  tDirectoryLock lock;
  tCredentials credentials;
  if (!LockAndLoad(path, lock, credentials, error)) {
    return false;
  }
  // Leaving here skips the save, so the file is not rewritten for an unknown user.
  if (!credentials.Remove(name)) {
    error = path + " holds no user " + std::string(name) + "; nothing changed";
    return false;
  }
  return SaveCredentials(path, credentials, error);
}

bool GenerateRandomPassword(std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static_assert(sizeof kAlphabet - 1 == 64, "one symbol per 6 bits");
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) {
    return false;
  }
  std::string candidate;
  for (unsigned char byte : random) {
    // The low six bits pick the symbol: byte 200 gives 8, which is 'I'. As 256 is a multiple of
    // 64, each symbol is equally likely, and 24 of them carry 144 random bits.
    candidate += kAlphabet[byte & 63];
  }
  OPENSSL_cleanse(random, sizeof random);
  password = std::move(candidate);
  return true;
}

bool AddUserWithRandomPassword(const std::string& path, std::string_view name,
                               std::string& password, std::string& error, unsigned long cost) {
  std::string candidate;
  if (!GenerateRandomPassword(candidate)) {
    error = "no random bytes available";
    return false;
  }
  // Passing false refuses a name that is already present, so an existing user's password is not
  // replaced.
  if (!ChangeUsers(path, name, candidate, false, error, cost)) {
    OPENSSL_cleanse(candidate.data(), candidate.size());
    return false;
  }
  // Handed over only after the file was saved, so on failure the caller's string is unchanged.
  password = std::move(candidate);
  return true;
}

}  // namespace zr::host::auth
