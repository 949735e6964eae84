/*
 * Supplies the texts and error codes of the exception family. Plain classes get a literal and a
 * constant from one macro; the classes with a detail text build their message once, in the
 * constructor, and what() only hands out its buffer. Those leave GetErrorCode alone, so a catcher
 * sees the code of the class they derive from.
 */
#include "tav/Exception.h"

#include "tav/Exception2.h"

namespace zr::tav::exception {

const char* Exception::what() const noexcept { return "unspecified exception"; }
std::int32_t Exception::GetErrorCode() const noexcept { return kUnspecifiedErrorCode; }

// Text must outlive the exception, since what() returns the bare pointer; string literals do.
#define ZR_TAV_DEFINE_EXCEPTION(Class, Text, Code)                              \
  const char* Class::what() const noexcept { return Text; }                     \
  std::int32_t Class::GetErrorCode() const noexcept { return Code; }

// Codes the system never raises are not fixed by any caller; these classes
// report the generic failure code so that a catcher still gets a non-zero one.
inline constexpr std::int32_t kGenericFailure = -2147467259;  // 0x80004005

ZR_TAV_DEFINE_EXCEPTION(OutOfRange, "Out of range", kOutOfRangeErrorCode)
ZR_TAV_DEFINE_EXCEPTION(InvalidArgument, "Invalid argument(s)", kInvalidArgumentErrorCode)
ZR_TAV_DEFINE_EXCEPTION(UnableToConvert, "Unable to convert.", kUnableToConvertErrorCode)
ZR_TAV_DEFINE_EXCEPTION(BadGuidString, "Badly formatted Guid string.", kBadGuidStringErrorCode)
ZR_TAV_DEFINE_EXCEPTION(InvalidLocale, "Invalid locale", kInvalidLocaleErrorCode)
ZR_TAV_DEFINE_EXCEPTION(InvalidOperation, "Invalid operation", kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(BufferOverflow, "Buffer overflowed", kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(DeserializationError, "Failed to deserialize", kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(BoundExceeded, "A request was made that would exceed the bounds",
                        kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(InvalidSequence, "Invalid sequence", kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(NotImplemented, "Not implemented", kGenericFailure)

OutOfRange2::OutOfRange2(const String& detail) : message_("Out of range: ") {
  // Append may allocate, so building this exception can itself raise std::bad_alloc, which then
  // reaches the catcher instead.
  message_.Append(detail);
}
// The pointer belongs to message_ and is valid only as long as this exception object.
const char* OutOfRange2::what() const noexcept { return message_.CStr(); }

InvalidArgument2::InvalidArgument2(const String& detail) : message_("Invalid argument(s): ") {
  message_.Append(detail);
}
const char* InvalidArgument2::what() const noexcept { return message_.CStr(); }

BoundExceeded2::BoundExceeded2(const String& detail)
    : message_("A request was made that would exceed the bounds: ") {
  // The code stays kGenericFailure, inherited from BoundExceeded.
  message_.Append(detail);
}
const char* BoundExceeded2::what() const noexcept { return message_.CStr(); }

}  // namespace zr::tav::exception

namespace zr::tav::osdep {
using ::zr::tav::exception::kGenericFailure;
// The macro pastes the code's name into this namespace, hence the using-declaration above.
ZR_TAV_DEFINE_EXCEPTION(OSException, "Operating system error", kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(PosixError, "POSIX error", kGenericFailure)
ZR_TAV_DEFINE_EXCEPTION(NotResolvedException, "Not resolved", kGenericFailure)
}  // namespace zr::tav::osdep
