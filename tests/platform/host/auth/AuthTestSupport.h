/*
 * Shared helpers for the authentication tests: a cheap hashing cost, a builder for Basic
 * authorization values, and a temporary directory that lives as long as its object. Files written
 * through that directory get exact permissions and vanish with it.
 */
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zr::host::auth::testing {

// yescrypt at its lowest work factor: the tests check logic, not cost.
inline constexpr unsigned long kFastCost = 1;

inline std::string Basic(const std::string& user_colon_password) {
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a zero
  // byte: 5 input bytes need 4 * 2 + 1 = 9. The returned count leaves out that zero.
  std::string out(4 * ((user_colon_password.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(user_colon_password.data()),
                                static_cast<int>(user_colon_password.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// A private directory that disappears with the test.
class tTempDir {
 public:
  tTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/host-auth-test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the path is taken from `pattern` afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~tTempDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "cannot remove " << path_;
    }
  }
  // A copy would remove the same directory a second time.
  tTempDir(const tTempDir&) = delete;
  tTempDir& operator=(const tTempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string path = File(name);
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string path_;
};

}  // namespace zr::host::auth::testing
