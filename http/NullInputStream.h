#pragma once

#include <cstdint>

#include "http/iInputStream.h"

namespace zr::certificateManagement {

// Stands in for a form-field stream that could not be created: it has no data
// and every operation fails with -375201, so a reader sees an empty input.
class tNullInputStream final : public iInputStream {
 public:
  std::uint32_t GetSize(std::int32_t* status) override;
  std::int32_t Read(char* buffer, std::uint32_t length) override;
  std::int32_t ReadAll(tav::ByteArray& data) override;
};

}  // namespace zr::certificateManagement
