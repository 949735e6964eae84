#include "platform/host/UploadDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace zr::host {

tUploadDirectory::~tUploadDirectory() {
  if (!path_.empty()) {
    ::rmdir(path_.c_str());
  }
}

bool tUploadDirectory::Create(const std::string& parent, std::string& error) {
  std::string pattern = parent.empty() ? std::string("/tmp") : parent;
  while (pattern.size() > 1 && pattern.back() == '/') {
    pattern.pop_back();
  }
  pattern += "/wshost-uploads-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp creates the directory with mode 0700 whatever the umask says
  // about group and others, which is the privacy the uploads need.
  if (::mkdtemp(buffer.data()) == nullptr) {
    error = "cannot create the upload directory under " + parent + ": " + std::strerror(errno);
    return false;
  }
  path_ = buffer.data();
  if (::chmod(path_.c_str(), 0700) != 0) {
    error = "cannot restrict the upload directory: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

bool tUploadDirectory::NewFile(std::string file_name, std::string field_name,
                               tUploadedFile& file) const {
  std::string pattern = path_ + "/upload-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // mkostemp already uses 0600; being explicit keeps a changed libc honest.
  ::fchmod(fd, 0600);
  file = tUploadedFile(buffer.data(), fd, std::move(file_name), std::move(field_name));
  return true;
}

}  // namespace zr::host
