/*
 * Checks the library's exception classes: their texts, error codes, inheritance and the raise site
 * they carry. A table throws one class after another and catches it through the common base, type
 * traits then pin the class tree, and the last test sends an exception through the raising helper
 * to read back file, line and message from both the caught object and a copy. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <type_traits>

#include "tav/Exception.h"
#include "tav/Exception2.h"

namespace zr::tav {
namespace {

TEST(Exception, DefaultHasNoLocation) {
  const exception::Exception error;
  EXPECT_STREQ(error.what(), "unspecified exception");
  EXPECT_EQ(error.GetErrorCode(), -1);
  EXPECT_EQ(error.GetLine(), 0);
  EXPECT_EQ(error.GetFile(), nullptr);
}

TEST(Exception, TextsAndCodesOfEachClass) {
  struct Row {
    const char* name;
    // A function can throw the row's concrete type, whereas a stored base-class value would be
    // sliced and lose its text and type.
    std::function<void()> raise;
    const char* what;
    std::int32_t code;  // 0: not fixed for the class
  } rows[] = {
      {"OutOfRange", [] { throw exception::OutOfRange(); }, "Out of range", -1967362041},
      {"OutOfRange2", [] { throw exception::OutOfRange2(String("detail")); },
       "Out of range: detail", -1967362041},
      {"InvalidArgument", [] { throw exception::InvalidArgument(); }, "Invalid argument(s)",
       -1967362033},
      {"InvalidArgument2", [] { throw exception::InvalidArgument2(String("x")); },
       "Invalid argument(s): x", 0},
      {"UnableToConvert", [] { throw exception::UnableToConvert(); }, "Unable to convert.",
       -1967361996},
      {"BadGuidString", [] { throw exception::BadGuidString(); }, "Badly formatted Guid string.",
       -1967361998},
      {"InvalidLocale", [] { throw exception::InvalidLocale(); }, "Invalid locale", -1967362012},
      {"InvalidOperation", [] { throw exception::InvalidOperation(); }, "Invalid operation", 0},
      {"BufferOverflow", [] { throw exception::BufferOverflow(); }, "Buffer overflowed", 0},
      {"DeserializationError", [] { throw exception::DeserializationError(); },
       "Failed to deserialize", 0},
      {"BoundExceeded", [] { throw exception::BoundExceeded(); },
       "A request was made that would exceed the bounds", 0},
      {"BoundExceeded2", [] { throw exception::BoundExceeded2(String("y")); },
       "A request was made that would exceed the bounds: y", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
      // Reached only when raise() returns normally; without it a row that throws nothing would
      // pass.
      ADD_FAILURE() << "nothing raised";
    } catch (const exception::Exception& error) {
      EXPECT_STREQ(error.what(), row.what);
      if (row.code != 0) {
        EXPECT_EQ(error.GetErrorCode(), row.code);
      } else {
        // With no fixed code, any nonzero one will do: InvalidOperation may carry whatever it
        // likes except 0, while OutOfRange must give exactly -1967362041.
        EXPECT_NE(error.GetErrorCode(), 0);
      }
    }
  }
}

TEST(Exception, ClassTree) {
  using namespace exception;
  // The inner parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments.
  EXPECT_TRUE((std::is_base_of_v<std::exception, Exception>));
  EXPECT_TRUE((std::is_base_of_v<OutOfRange, OutOfRange2>));
  EXPECT_TRUE((std::is_base_of_v<InvalidArgument, InvalidArgument2>));
  EXPECT_TRUE((std::is_base_of_v<BoundExceeded, BoundExceeded2>));
  EXPECT_TRUE((std::is_base_of_v<Exception, osdep::PosixError>));
  EXPECT_TRUE((std::is_base_of_v<osdep::OSException, osdep::PosixError>));
  EXPECT_TRUE((std::is_base_of_v<Exception, osdep::NotResolvedException>));
  // Siblings must stay unrelated, or a handler for OutOfRange would also take InvalidArgument.
  EXPECT_FALSE((std::is_base_of_v<OutOfRange, InvalidArgument>));
}

TEST(Exception, RaiseStampsTheSiteAndCopiesKeepTheMessage) {
  try {
    exception::Raise(exception::OutOfRange2(String("first")), "Origin.cpp", 42);
  } catch (const exception::OutOfRange& error) {
    EXPECT_STREQ(error.GetFile(), "Origin.cpp");
    EXPECT_EQ(error.GetLine(), 42);
    EXPECT_STREQ(error.what(), "Out of range: first");
    // Raise must throw the object as its own type: had it been sliced to the base, this reference
    // cast would throw std::bad_cast and fail the test.
    const auto& detailed = dynamic_cast<const exception::OutOfRange2&>(error);
    const exception::OutOfRange2 copy(detailed);
    EXPECT_STREQ(copy.what(), "Out of range: first");
    // On char pointers EXPECT_NE compares addresses, so equal text in two buffers passes.
    EXPECT_NE(copy.what(), detailed.what());  // its own message
    EXPECT_EQ(copy.GetLine(), 42);
  }
}

}  // namespace
}  // namespace zr::tav
