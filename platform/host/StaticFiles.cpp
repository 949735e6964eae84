/*
 * Turns the path of a request into an open descriptor for a regular file below one root directory.
 * Load has to succeed first: it stores the resolved root, and while that is empty Open answers
 * 404. Open checks the decoded text, lets the file system resolve links, compares the outcome with
 * the root and only then opens it. The content type comes from the resolved name, so a link gets
 * the type of its target.
 */
#include "platform/host/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/host/TextCodec.h"

namespace zr::host {
namespace {

constexpr unsigned kNotFound = 404;

// realpath into a std::string; empty when the path does not resolve.
std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// "..", and also the hidden files of a directory kept under version control
// or edited in place (.git, .htpasswd, .index.html.swp): none of them is
// part of a page.
bool HasDotSegment(std::string_view path) {
  // At the top of each pass start is the first byte of a segment. "/a/.git/x" stops at index 3,
  // while "/a.b" passes because its dot is inside a segment.
  std::size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '.') {
      return true;
    }
    const std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool tStaticFiles::Load(const std::string& directory, std::string& error) {
  std::string real = RealPath(directory);
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory: " + directory;
    return false;
  }
  // Open expects the separator right after the root, so the root must not end in one. A lone "/"
  // stays, since an empty root means not loaded.
  while (real.size() > 1 && real.back() == '/') {
    real.pop_back();
  }
  root_ = std::move(real);
  return true;
}

unsigned tStaticFiles::Open(std::string_view path, tFile& file) const {
  if (root_.empty() || path.empty() || path[0] != '/') {
    return kNotFound;
  }
  // Decoding precedes the checks so that "%2e%2e" is seen as "..". It happens once: "%252e"
  // becomes the literal text "%2e".
  std::string decoded = PercentDecode(path, false);
  // A zero byte would end the name early; a backslash is no separator here
  // but has no business in a web page's file names either.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos ||
      HasDotSegment(decoded)) {
    return kNotFound;
  }
  if (decoded.back() == '/') {
    decoded += "index.html";
  }
  const std::string real = RealPath(root_ + decoded);
  // The byte after the prefix matters: with root "/srv/web", "/srv/website/a.js" matches all 8
  // bytes but has 's' at index 8 and is refused. An unresolved path is empty and fails the size
  // test.
  if (real.size() <= root_.size() + 1 || real.compare(0, root_.size(), root_) != 0 ||
      real[root_.size()] != '/') {
    return kNotFound;
  }
  // The links are already resolved, so O_NOFOLLOW refuses a last component that became a link
  // since. O_NONBLOCK keeps a FIFO from holding up the open.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return kNotFound;
  }
  // Asking the descriptor, not the path, describes the file really opened, even if the name now
  // leads elsewhere.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNotFound;
  }
  file.fd = fd;
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mime_type = MimeType(real);
  return 0;
}

const char* tStaticFiles::MimeType(std::string_view name) noexcept {
  struct tType {
    const char* extension;
    const char* mime_type;
  };
  static constexpr tType kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = name.substr(dot);
    for (const tType& type : kTypes) {
      if (EqualsIgnoringAsciiCase(extension, type.extension)) {
        return type.mime_type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace zr::host
