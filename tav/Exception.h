#pragma once

#include <cstdint>
#include <exception>

namespace zr::tav::exception {

// Root of the library's exception family. Every exception thrown by a raising
// site carries that site's source file and line (see ZR_TAV_RAISE); one that
// was only constructed has line 0 and no file. Nothing formats the location
// into what(): it is data for whoever catches the exception.
class Exception : public std::exception {
 public:
  Exception() noexcept = default;
  ~Exception() override = default;

  const char* what() const noexcept override;
  virtual std::int32_t GetErrorCode() const noexcept;

  std::int32_t GetLine() const noexcept { return line_; }
  const char* GetFile() const noexcept { return file_; }
  void SetLocation(const char* file, std::int32_t line) noexcept {
    file_ = file;
    line_ = line;
  }

 private:
  std::int32_t line_ = 0;
  const char* file_ = nullptr;
};

#define ZR_TAV_DECLARE_EXCEPTION(Name, Base)                 \
  class Name : public Base {                                 \
   public:                                                   \
    Name() noexcept = default;                               \
    const char* what() const noexcept override;              \
    std::int32_t GetErrorCode() const noexcept override;     \
  }

ZR_TAV_DECLARE_EXCEPTION(OutOfRange, Exception);
ZR_TAV_DECLARE_EXCEPTION(InvalidArgument, Exception);
ZR_TAV_DECLARE_EXCEPTION(UnableToConvert, Exception);
ZR_TAV_DECLARE_EXCEPTION(BadGuidString, Exception);
ZR_TAV_DECLARE_EXCEPTION(InvalidLocale, Exception);
ZR_TAV_DECLARE_EXCEPTION(InvalidOperation, Exception);
ZR_TAV_DECLARE_EXCEPTION(BufferOverflow, Exception);
ZR_TAV_DECLARE_EXCEPTION(DeserializationError, Exception);
ZR_TAV_DECLARE_EXCEPTION(BoundExceeded, Exception);
ZR_TAV_DECLARE_EXCEPTION(InvalidSequence, Exception);
ZR_TAV_DECLARE_EXCEPTION(NotImplemented, Exception);

// The classes with a detail text (OutOfRange2 and its siblings) hold a
// StringBase and live in tav/Exception2.h.

// Error codes of the classes this system raises.
inline constexpr std::int32_t kUnspecifiedErrorCode = -1;
inline constexpr std::int32_t kOutOfRangeErrorCode = -1967362041;       // 0x8ABC7007
inline constexpr std::int32_t kInvalidArgumentErrorCode = -1967362033;  // 0x8ABC700F
inline constexpr std::int32_t kUnableToConvertErrorCode = -1967361996;  // 0x8ABC7034
inline constexpr std::int32_t kBadGuidStringErrorCode = -1967361998;    // 0x8ABC7032
inline constexpr std::int32_t kInvalidLocaleErrorCode = -1967362012;    // 0x8ABC7024

// Stamps the raising site on the exception and throws it by value.
template <class E>
[[noreturn]] void Raise(E error, const char* file, std::int32_t line) {
  error.SetLocation(file, line);
  throw error;
}

}  // namespace zr::tav::exception

namespace zr::tav::osdep {

ZR_TAV_DECLARE_EXCEPTION(OSException, ::zr::tav::exception::Exception);
ZR_TAV_DECLARE_EXCEPTION(PosixError, OSException);
ZR_TAV_DECLARE_EXCEPTION(NotResolvedException, ::zr::tav::exception::Exception);

}  // namespace zr::tav::osdep

#undef ZR_TAV_DECLARE_EXCEPTION

// Every raising site of the library goes through this macro, so each
// exception names the file and line it was raised from.
#define ZR_TAV_RAISE(error) ::zr::tav::exception::Raise((error), __FILE__, __LINE__)
