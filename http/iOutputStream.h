#pragma once

#include <cstdint>

#include "tav/DynamicArray.h"
#include "tav/StringBase.h"

namespace zr::certificateManagement {

// The bytes of a response body. Every operation returns 0 on success.
class iOutputStream {
 public:
  virtual ~iOutputStream() = default;

  virtual std::int32_t SetMimeType(const char* mime_type) = 0;
  virtual std::int32_t Write(const void* data, std::uint32_t length) = 0;
  virtual std::int32_t Write(const tav::ByteArray& data) = 0;
  virtual std::int32_t Write(const tav::String& text) = 0;
  virtual std::int32_t Write(const char* text) = 0;
  // Asks the receiver to send what it holds.
  virtual std::int32_t Flush() = 0;
};

}  // namespace zr::certificateManagement
