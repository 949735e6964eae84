#pragma once

#include <cstdint>

#include "tav/StringBase.h"

namespace zr::certificateManagement {

// The plug-in's own copy of one file the host received with a multipart
// request, so that nothing refers into the host's list once it is given back.
class tUploadedFile {
 public:
  tUploadedFile() = default;
  tUploadedFile(const tav::String& path, const tav::String& name, const tav::String& field_name,
                std::uint32_t number)
      : path_(path), name_(name), field_name_(field_name), number_(number) {}

  // Where the host stored the file; what the certificate store receives.
  const tav::String& GetPath() const noexcept { return path_; }
  // The client's file name, matched case-insensitively against the upload's
  // request document.
  const tav::String& GetName() const noexcept { return name_; }
  const tav::String& GetFieldName() const noexcept { return field_name_; }
  std::uint32_t GetNumber() const noexcept { return number_; }

 private:
  tav::String path_;
  tav::String name_;
  tav::String field_name_;
  std::uint32_t number_ = 0;
};

}  // namespace zr::certificateManagement
