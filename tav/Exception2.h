#pragma once

#include "tav/Exception.h"
#include "tav/StringBase.h"

namespace zr::tav::exception {

// The exceptions whose what() is a fixed prefix followed by a detail text.
// Each owns its message; copying the exception copies it.

class OutOfRange2 : public OutOfRange {
 public:
  explicit OutOfRange2(const String& detail);
  const char* what() const noexcept override;

 private:
  String message_;
};

class InvalidArgument2 : public InvalidArgument {
 public:
  explicit InvalidArgument2(const String& detail);
  const char* what() const noexcept override;

 private:
  String message_;
};

class BoundExceeded2 : public BoundExceeded {
 public:
  explicit BoundExceeded2(const String& detail);
  const char* what() const noexcept override;

 private:
  String message_;
};

}  // namespace zr::tav::exception
