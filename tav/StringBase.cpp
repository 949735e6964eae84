/*
 * Raises the offset error out of line, because OutOfRange2 itself holds a String.
 */
#include "tav/StringBase.h"

#include "tav/Exception2.h"

namespace zr::tav::internal {

void RaiseStringOffsetOutOfRange(const char* file, std::int32_t line) {
  exception::Raise(exception::OutOfRange2(String("String offset out of range")), file, line);
}

}  // namespace zr::tav::internal
