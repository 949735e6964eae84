/*
 * Tests the credentials code from single hashes up to the file that holds them. Hashes are made
 * and verified first, then text of name:hash lines is parsed, then files are loaded subject to
 * their type, size and permissions, and finally users are added or changed in a file. A rule
 * running through the tests is that a refusal leaves existing data, in memory or on disk, as it
 * was. Files live in a tTempDir per test, and hashing uses kFastCost to stay quick.
 */
#include "platform/host/auth/Credentials.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/platform/host/auth/AuthTestSupport.h"

namespace zr::host::auth {
namespace {

using testing::kFastCost;

// Uses EXPECT because the fatal ASSERT macros need a function that returns void; a failure is
// recorded and whatever is in `hash` is returned.
std::string FastHash(const std::string& password) {
  std::string hash;
  EXPECT_TRUE(HashPassword(password, hash, kFastCost));
  return hash;
}

// Lists the names in a directory in whatever order the system gives. A directory that cannot be
// opened looks like an empty one.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(dir);
  }
  return names;
}

TEST(PasswordHash, VerifiesOnlyTheSamePassword) {
  const std::string hash = FastHash("correct horse");
  ASSERT_EQ(hash.compare(0, 3, "$y$"), 0) << hash;
  EXPECT_NE(FastHash("correct horse"), hash) << "every hash has its own salt";
  // The row with length 15 is "correct horse" (13 bytes), a zero byte and an "x": a comparison
  // that stopped at the zero byte would accept it.
  struct {
    std::string password, hash;
    bool ok;
  } cases[] = {
      {"correct horse", hash, true},
      {"correct hors", hash, false},
      {"correct horse ", hash, false},
      {"", hash, false},
      {std::string("correct horse\0x", 15), hash, false},
      {"correct horse", hash.substr(0, hash.size() - 1), false},
      {"correct horse", "$1$abc$def", false},  // another scheme is never accepted
      {"correct horse", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + c.hash);
    EXPECT_EQ(VerifyPassword(c.password, c.hash), c.ok);
  }
  std::string out = "untouched";
  // One byte over the limit is refused and the output is cleared, so no old value can pass for a
  // hash. Exactly kMaxPasswordBytes is still accepted.
  EXPECT_FALSE(HashPassword(std::string(kMaxPasswordBytes + 1, 'a'), out, kFastCost));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(HashPassword(std::string(kMaxPasswordBytes, 'a'), out, kFastCost));
}

TEST(ParseCredentials, RefusesMalformedFilesWhole) {
  const std::string hash = FastHash("x");
  // Exactly the longest permitted name; the table appends one more "n" to cross the limit.
  const std::string name64(kMaxUserNameBytes, 'n');
  // The first bad line refuses the whole text, and the message gives its number counted from 1. A
  // carriage return or a trailing space counts as part of the hash and so spoils it.
  struct {
    const char* what;
    std::string text;
    bool ok;
    std::size_t users;
    std::string error;
  } cases[] = {
      {"empty", "", true, 0, ""},
      {"two users, blank lines", "a:" + hash + "\n\nb:" + hash + "\n\n", true, 2, ""},
      {"no final newline", "a:" + hash, true, 1, ""},
      {"longest name", name64 + ":" + hash + "\n", true, 1, ""},
      {"name too long", name64 + "n:" + hash + "\n", false, 0, "line 1: invalid user name"},
      {"no colon", "a:" + hash + "\nsecret\n", false, 0, "line 2: expected name:hash"},
      {"empty name", ":" + hash + "\n", false, 0, "line 1: invalid user name"},
      {"clear password", "a:hunter2\n", false, 0, "line 1: not a yescrypt hash"},
      {"cut hash", "a:" + hash.substr(0, 10) + "\n", false, 0, "line 1: not a yescrypt hash"},
      {"CRLF", "a:" + hash + "\r\n", false, 0, "line 1: not a yescrypt hash"},
      {"trailing space", "a:" + hash + " \n", false, 0, "line 1: not a yescrypt hash"},
      {"repeated user", "a:" + hash + "\na:" + hash + "\n", false, 0, "line 2: user a appears twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tCredentials out;
    // An entry already present shows both outcomes: success replaces the whole set, so "kept"
    // disappears, while failure leaves it there.
    ASSERT_TRUE(out.Set("kept", hash));
    std::string error;
    EXPECT_EQ(ParseCredentials(c.text, out, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.Size(), c.users);
      EXPECT_EQ(out.Find("kept"), nullptr);
    } else {
      // Compares only the beginning, so the message may go on after the expected text.
      EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
      EXPECT_NE(out.Find("kept"), nullptr) << "left unchanged";
      EXPECT_EQ(error.find("hunter2"), std::string::npos) << "no file content in messages";
    }
  }
}

TEST(LoadCredentials, RefusesFilesOthersCanReachAndThingsThatAreNotFiles) {
  testing::tTempDir dir;
  const std::string text = "a:" + FastHash("x") + "\n";
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("directory").c_str(), 0700), 0);
  // Each refused mode adds a single permission bit to 0600. The size rows consist of newlines
  // only, which parse as no users, so the size limit alone decides between them.
  struct {
    const char* what;
    std::string path;
    bool ok;
  } cases[] = {
      {"0600", dir.Write("private", text, 0600), true},
      {"0400", dir.Write("read-only", text, 0400), true},
      {"group may read", dir.Write("group", text, 0640), false},
      {"others may read", dir.Write("others", text, 0604), false},
      {"others may write", dir.Write("writable", text, 0602), false},
      {"too large", dir.Write("large", std::string(kMaxCredentialsFileBytes + 1, '\n'), 0600), false},
      {"largest accepted", dir.Write("largest", std::string(kMaxCredentialsFileBytes, '\n'), 0600), true},
      {"missing", dir.File("missing"), false},
      {"a FIFO does not block", dir.File("fifo"), false},
      {"a directory", dir.File("directory"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tCredentials out;
    std::string error;
    EXPECT_EQ(LoadCredentials(c.path, out, error), c.ok) << error;
  }
}

TEST(SetUserPassword, TheReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user takes root";
  }
  testing::tTempDir dir;
  const std::string path = dir.File("users");
  std::string error;
  ASSERT_TRUE(SetUserPassword(path, "alice", "one", error, kFastCost)) << error;
  // The service's user, as the package sets it; root then adds a user.
  constexpr uid_t kServiceUser = 64999;
  constexpr gid_t kServiceGroup = 64998;
  // chown takes plain numbers, so no accounts with these identifiers have to exist.
  ASSERT_EQ(::chown(path.c_str(), kServiceUser, kServiceGroup), 0);
  ASSERT_TRUE(SetUserPassword(path, "bob", "two", error, kFastCost)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Root made the second change, yet the file must still belong to the service's user, or a
  // service running as that user could not open it with mode 0600.
  EXPECT_EQ(info.st_uid, kServiceUser);
  EXPECT_EQ(info.st_gid, kServiceGroup);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SetUserPassword, CreatesPrivateFileAndReplacesOnlyTheNamedUser) {
  testing::tTempDir dir;
  const std::string path = dir.File("users");
  std::string error;
  ASSERT_TRUE(SetUserPassword(path, "alice", "one", error, kFastCost)) << error;
  ASSERT_TRUE(SetUserPassword(path, "bob", "two", error, kFastCost)) << error;
  // A second password for alice replaces the first instead of adding a line, hence the two users
  // expected below.
  ASSERT_TRUE(SetUserPassword(path, "alice", "three", error, kFastCost)) << error;

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"users"}) << "no temporary file left";
  tCredentials users;
  ASSERT_TRUE(LoadCredentials(path, users, error)) << error;
  // Fatal on purpose: the lookups below are dereferenced without a check for null.
  ASSERT_EQ(users.Size(), 2u);
  EXPECT_TRUE(VerifyPassword("three", *users.Find("alice")));
  EXPECT_TRUE(VerifyPassword("two", *users.Find("bob")));

  // Refusals leave the file as it was.
  std::string password = "unchanged";
  // The calls run while the array is being initialised, in the order written; the loop afterwards
  // only looks at their results.
  struct {
    const char* what;
    bool ok;
  } refusals[] = {
      {"invalid name", SetUserPassword(path, "al ice", "x", error, kFastCost)},
      {"empty password", SetUserPassword(path, "alice", "", error, kFastCost)},
      {"random password for an existing user",
       AddUserWithRandomPassword(path, "bob", password, error, kFastCost)},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(r.ok);
  }
  // The refused call for bob must not hand out a password that was never stored.
  EXPECT_EQ(password, "unchanged");
  tCredentials after;
  ASSERT_TRUE(LoadCredentials(path, after, error)) << error;
  EXPECT_EQ(after.Users(), users.Users());

  ASSERT_TRUE(AddUserWithRandomPassword(path, "carol", password, error, kFastCost)) << error;
  EXPECT_EQ(password.size(), 24u);
  ASSERT_TRUE(LoadCredentials(path, after, error)) << error;
  // The password handed back is the one whose hash was stored, so the caller can pass it on to the
  // user.
  EXPECT_TRUE(VerifyPassword(password, *after.Find("carol")));
}

TEST(SetUserPassword, NeverOverwritesAFileItCannotParse) {
  testing::tTempDir dir;
  const std::string path = dir.Write("users", "alice:not-a-hash\n");
  std::string error;
  EXPECT_FALSE(SetUserPassword(path, "bob", "x", error, kFastCost));
  // The message names the line in the existing file that stopped the change, not the new user.
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  std::ifstream in(path);
  // The file must be identical to the original text: rewriting it without the unreadable line
  // would lose alice.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alice:not-a-hash\n");
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"users"});
}

}  // namespace
}  // namespace zr::host::auth
