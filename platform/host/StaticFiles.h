#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr::host {

// The files of one directory, served read-only at `/`. Only regular files
// whose real path lies inside the directory are handed out: a segment that
// starts with '.' (`..` and hidden files and directories alike) is refused
// before the file system is asked, and a symbolic link that leads out of
// the directory is refused after it is resolved.
class tStaticFiles {
 public:
  struct tFile {
    int fd = -1;  // open for reading; the caller owns it
    std::uint64_t size = 0;
    const char* mime_type = nullptr;  // static storage
  };

  // Resolves `directory` once; false with a reason when it is not one.
  bool Load(const std::string& directory, std::string& error);
  bool Loaded() const noexcept { return !root_.empty(); }

  // `path` is the request target's path as sent (percent-encoded). A path
  // ending in '/' names that directory's index.html. Returns 0 with `file`
  // set, or the HTTP status to answer (404 for anything not served, so the
  // answer never tells a missing file from a refused one).
  unsigned Open(std::string_view path, tFile& file) const;

  // The content type sent for a file name, by its extension.
  static const char* MimeType(std::string_view name) noexcept;

 private:
  std::string root_;  // real path, no trailing '/'
};

}  // namespace zr::host
