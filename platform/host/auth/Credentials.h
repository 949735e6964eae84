#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zr::host::auth {

// Largest accepted lengths. A user name travels in every Authorization
// header; a password is bounded so that a client cannot make one hash cost
// more than any other.
inline constexpr std::size_t kMaxUserNameBytes = 64;
// The hashing library refuses longer passphrases (its limit counts the
// terminating NUL).
inline constexpr std::size_t kMaxPasswordBytes = 511;
// A credentials file beyond this size is refused rather than read whole.
inline constexpr std::size_t kMaxCredentialsFileBytes = 1024 * 1024;

// Visible ASCII (0x21 to 0x7E) except ':', which separates the name from the
// password in Basic credentials and from the hash in the file.
bool IsValidUserName(std::string_view name) noexcept;
// Non-empty, at most kMaxPasswordBytes, no NUL byte (the hash function
// takes a C string and would silently cut it there).
bool IsValidPassword(std::string_view password) noexcept;

// yescrypt with a fresh random salt. `cost` is yescrypt's work factor as
// the hashing library counts it: 0 takes its default (about 25 ms on the
// machines we run on), 1 to 11 choose explicitly. Returns false, leaving
// `hash` empty, when the password is invalid or the library fails.
bool HashPassword(std::string_view password, std::string& hash, unsigned long cost = 0);

// True when `password` hashes to `hash` under the hash's own salt and
// parameters. The final comparison takes the same time wherever the two
// differ.
bool VerifyPassword(std::string_view password, const std::string& hash);

// The users of one credentials file, by name, each with its stored hash.
// A plain value: callers share it read-only between threads.
class tCredentials {
 public:
  // Adds or replaces; false when the name is invalid or the hash is not a
  // yescrypt hash (the object is then unchanged).
  bool Set(std::string_view name, std::string_view hash);
  bool Remove(std::string_view name);
  // Null when the user is unknown.
  const std::string* Find(std::string_view name) const;
  bool Empty() const noexcept { return users_.empty(); }
  std::size_t Size() const noexcept { return users_.size(); }
  const std::map<std::string, std::string, std::less<>>& Users() const noexcept { return users_; }

 private:
  std::map<std::string, std::string, std::less<>> users_;
};

// Parses the text of a credentials file: one "name:hash" per line, empty
// lines ignored. Returns false, with the first offending line named in
// `error`, on any malformed line or a repeated name; `out` is then left
// unchanged.
bool ParseCredentials(std::string_view text, tCredentials& out, std::string& error);
std::string FormatCredentials(const tCredentials& credentials);

// Reads a credentials file. Refuses, with a reason in `error`, a path that
// is not a regular file, a file that grants its group or others any access,
// a file larger than kMaxCredentialsFileBytes, and malformed contents. `out`
// is unchanged on failure.
bool LoadCredentials(const std::string& path, tCredentials& out, std::string& error);

// Writes the whole file anew: a private temporary file in the same
// directory, mode 0600, synced, then renamed over `path`, so a reader sees
// the old file or the new one and never a part. On failure the old file is
// untouched and no temporary file is left behind.
bool SaveCredentials(const std::string& path, const tCredentials& credentials, std::string& error);

// Adds the user or changes the password, under an exclusive lock on the
// file's directory so that two concurrent changes cannot lose each other.
// A missing file is created. `password` is hashed here and never stored.
bool SetUserPassword(const std::string& path, std::string_view name, std::string_view password,
                     std::string& error, unsigned long cost = 0);

// Removes the user under the same lock, so that a running host no longer
// lets it in. False, with the reason, when the file cannot be read or
// written or holds no such user.
bool RemoveUser(const std::string& path, std::string_view name, std::string& error);

// 24 symbols from a 64-symbol alphabet that needs no quoting in a shell or
// a URL: 144 random bits from OpenSSL's generator. False when it has no
// entropy; `password` is then unchanged.
bool GenerateRandomPassword(std::string& password);

// For a first start: adds `name` with a random password and hands the
// password back once, for the caller to show. Refuses an existing user
// rather than resetting a password someone may be relying on.
bool AddUserWithRandomPassword(const std::string& path, std::string_view name,
                               std::string& password, std::string& error, unsigned long cost = 0);

}  // namespace zr::host::auth
