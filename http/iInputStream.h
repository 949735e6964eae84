#pragma once

#include <cstdint>

#include "tav/DynamicArray.h"

namespace zr::certificateManagement {

// Bytes of a request body or of one form field. Implementations keep no read
// position: every call asks the source anew.
class iInputStream {
 public:
  virtual ~iInputStream() = default;

  // Size of the data in bytes, counting the terminating zero byte the host
  // adds; a failure is stored in *status.
  virtual std::uint32_t GetSize(std::int32_t* status) = 0;
  // Fills `buffer`, whose capacity is `length`; 0 on success.
  virtual std::int32_t Read(char* buffer, std::uint32_t length) = 0;
  // Replaces the content of `data` with the whole data; 0 on success.
  virtual std::int32_t ReadAll(tav::ByteArray& data) = 0;
};

}  // namespace zr::certificateManagement
