#pragma once

#include <string>

#include "platform/host/HostRequest.h"

namespace zr::host {

// A private directory (mode 0700) for the files of multipart uploads,
// created at start and removed at stop. File names come from mkostemp, never
// from what a client sent.
class tUploadDirectory {
 public:
  tUploadDirectory() = default;
  ~tUploadDirectory();
  tUploadDirectory(const tUploadDirectory&) = delete;
  tUploadDirectory& operator=(const tUploadDirectory&) = delete;

  // Creates a fresh directory under `parent`; false with a reason.
  bool Create(const std::string& parent, std::string& error);
  const std::string& Path() const noexcept { return path_; }

  // A new empty file of mode 0600; false with errno set.
  bool NewFile(std::string file_name, std::string field_name, tUploadedFile& file) const;

 private:
  std::string path_;
};

}  // namespace zr::host
