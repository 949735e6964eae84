#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tav/Exception2.h"
#include "tav/StringBase.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

using test::tFailAllocations;

std::string Text(const String& s) { return std::string(s.CStr(), s.Length()); }

// All bytes of a literal, zero bytes included.
template <std::size_t N>
String Bytes(const char (&text)[N]) {
  return String(text, static_cast<std::uint32_t>(N - 1));
}

// A string of `length` x's whose capacity is exactly `capacity`.
String WithCapacity(std::uint32_t length, std::uint32_t capacity) {
  String s(length, 'x');
  s.Reserve(capacity);
  return s;
}

TEST(StringLayout, ThreePointersTheHostReads) {
  String s("abc");
  s.Reserve(10);
  char* const* fields = reinterpret_cast<char* const*>(&s);
  EXPECT_EQ(sizeof(String), 3 * sizeof(char*));
  EXPECT_EQ(fields[0], s.CStr());
  EXPECT_EQ(fields[1], s.CStr() + 3);
  EXPECT_EQ(fields[2], s.CStr() + 10);
  EXPECT_EQ(*fields[1], '\0');

  WideStringBase w;
  w.Append(L"xy");
  wchar_t* const* wide = reinterpret_cast<wchar_t* const*>(&w);
  EXPECT_EQ(sizeof(WideStringBase), 3 * sizeof(wchar_t*));
  EXPECT_EQ(wide[0], w.CStr());
  EXPECT_EQ(wide[1], w.CStr() + 2);
  EXPECT_EQ(wide[2], w.CStr() + w.Capacity());
}

TEST(StringConstruction, EveryConstructorFitsExactly) {
  const char with_zero[] = {'a', '\0', 'b'};
  String wide_source("hello");
  wide_source.Reserve(40);
  struct Row {
    const char* name;
    std::function<String()> make;
    std::string text;
  } rows[] = {
      {"default", [] { return String(); }, ""},
      {"null text", [] { return String(static_cast<const char*>(nullptr)); }, ""},
      {"text", [] { return String("abc"); }, "abc"},
      {"counted, zero inside", [&] { return String(with_zero, 3); }, std::string(with_zero, 3)},
      {"range", [&] { return String(with_zero, with_zero + 3); }, std::string(with_zero, 3)},
      {"repeated", [] { return String(4, 'z'); }, "zzzz"},
      {"repeated none", [] { return String(0, 'z'); }, ""},
      // A copy's capacity is its length, whatever the source's capacity.
      {"copy", [&] { return String(wide_source); }, "hello"},
      {"from offset to end", [&] { return String(wide_source, 1); }, "ello"},
      {"counted from offset", [&] { return String(wide_source, 1, 2); }, "el"},
      {"count past the end", [&] { return String(wide_source, 1, 10); }, "ello"},
      {"offset at the end", [&] { return String(wide_source, 5, 1); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const String s = row.make();
    EXPECT_EQ(Text(s), row.text);
    EXPECT_EQ(s.Capacity(), s.Length());
    ASSERT_NE(s.CStr(), nullptr);
    EXPECT_EQ(s.CStr()[s.Length()], '\0');
    EXPECT_EQ(s.IsEmpty(), row.text.empty());
  }
}

TEST(StringConstruction, OffsetPlusCountIsAChecked32BitSum) {
  const String source("hello");
  const auto error = test::Raised<exception::OutOfRange>([&] { String(source, 2, 0xFFFFFFFEu); });
  ASSERT_TRUE(error);
  test::ExpectRaisedFrom(*error, "SafeInteger.h");
  // npos itself means "to the end", not a count.
  EXPECT_EQ(Text(String(source, 2, npos)), "llo");
}

TEST(StringAssign, KeepsTheBlockOnlyWithinTwiceTheLength) {
  struct Row {
    std::uint32_t capacity;
    std::uint32_t count;
    bool kept;
  } rows[] = {
      {6, 3, true},   // the largest block kept for 3 characters
      {7, 3, false},  // the smallest one shrunk to 4 bytes
      {3, 3, true},
      {2, 3, false},  // grown
      {0, 0, true},
      {1, 0, false},  // an empty text keeps only an empty block
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "capacity " << row.capacity << ", assign " << row.count);
    String s = WithCapacity(0, row.capacity);
    const char* block = s.CStr();
    const std::string text(row.count, 'a');
    s.Assign(text.data(), row.count);
    EXPECT_EQ(Text(s), text);
    EXPECT_EQ(s.Capacity(), row.kept ? row.capacity : row.count);
    if (row.kept) {
      EXPECT_EQ(s.CStr(), block);
    }
  }
}

TEST(StringAssign, NullSelfAndOwnCharacters) {
  String s("abc");
  s.Assign(static_cast<const char*>(nullptr));
  EXPECT_EQ(Text(s), "");
  EXPECT_EQ(s.Capacity(), 0u);

  String self("abc");
  const char* block = self.CStr();
  self = self;
  self.Assign(self.CStr(), 1);  // the own begin pointer: nothing changes
  EXPECT_EQ(Text(self), "abc");
  EXPECT_EQ(self.CStr(), block);

  String tail("abcdefgh");  // capacity 8 is more than twice 2: shrinks
  tail.Assign(tail.CStr() + 6, 2);
  EXPECT_EQ(Text(tail), "gh");
  EXPECT_EQ(tail.Capacity(), 2u);

  String middle("abcdef");  // capacity 6 is at most twice 3: stays
  middle.Assign(middle.CStr() + 2, 3);
  EXPECT_EQ(Text(middle), "cde");
  EXPECT_EQ(middle.Capacity(), 6u);
}

TEST(StringReserve, GrowsExactlyAndNeverShrinks) {
  String s("abc");
  s.Reserve(10);
  EXPECT_EQ(s.Capacity(), 10u);
  EXPECT_EQ(Text(s), "abc");
  s.Reserve(2);
  EXPECT_EQ(s.Capacity(), 10u);
  s.Reserve(10);
  EXPECT_EQ(s.Capacity(), 10u);
}

TEST(StringAppend, GrowsToTwiceTheNeededLength) {
  struct Row {
    std::uint32_t length;
    std::uint32_t capacity;
    std::uint32_t appended;
    std::uint32_t expected_capacity;
  } rows[] = {
      {0, 0, 1, 2},   // one character into an empty string
      {2, 2, 1, 6},   // needed 3
      {3, 6, 3, 6},   // fits exactly: no growth
      {3, 6, 4, 14},  // needed 7
      {5, 5, 0, 5},   // nothing appended
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.length << "/" << row.capacity << " + "
                                    << row.appended);
    String s = WithCapacity(row.length, row.capacity);
    const std::string piece(row.appended, 'b');
    s.Append(piece.data(), row.appended);
    EXPECT_EQ(Text(s), std::string(row.length, 'x') + piece);
    EXPECT_EQ(s.Capacity(), row.expected_capacity);
  }
}

TEST(StringAppend, VariantsAndSelf) {
  String s("ab");
  s.Append(static_cast<const char*>(nullptr));
  s.Append(static_cast<const char*>(nullptr), 3);
  EXPECT_EQ(Text(s), "ab");
  s.Append("cd").Append(2, '!').Append(String("xyz"), 1, 1).Append(String("uv"), 0, npos);
  EXPECT_EQ(Text(s), "abcd!!yuv");
  s.Append(String("12"), 1, 5);  // never more than the rest of the source
  EXPECT_EQ(Text(s), "abcd!!yuv2");

  String self("abc");  // capacity 3: the appended text moves with the block
  self.Append(self);
  EXPECT_EQ(Text(self), "abcabc");
  self.Append(self.CStr() + 1, 2);
  EXPECT_EQ(Text(self), "abcabcbc");
}

// The first growth attempt is a plain realloc to twice the needed length; when
// it fails, or when the doubled size does not fit 32 bits, the string takes
// an exact fit. These rows fail every attempt they see, so nothing huge is
// allocated: the recorded sizes show which attempts were made.
TEST(StringAppend, FallsBackToAnExactFit) {
  struct Row {
    const char* name;
    std::uint32_t length;
    std::uint32_t appended;
    std::vector<std::size_t> sizes;
  } rows[] = {
      {"needed 4", 3, 1, {9, 5}},
      {"needed 2^31 - 1: doubled is the last size that fits", 0, 0x7FFFFFFFu,
       {0xFFFFFFFFu, 0x80000000u}},
      {"needed 2^31: no doubling", 0, 0x80000000u, {0x80000001u}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    String s(row.length, 'x');
    const char* block = s.CStr();
    tFailAllocations failures(0, 100);
    EXPECT_THROW(s.Append(row.appended, 'y'), std::bad_alloc);
    EXPECT_EQ(failures.Sizes(), row.sizes);
    EXPECT_EQ(s.CStr(), block);
    EXPECT_EQ(s.Length(), row.length);
    EXPECT_EQ(s.Capacity(), row.length);
  }

  String s("abc");
  {
    tFailAllocations failures(0);  // only the doubled attempt fails
    s.Append("d");
  }
  EXPECT_EQ(Text(s), "abcd");
  EXPECT_EQ(s.Capacity(), 4u);
}

TEST(StringAppend, LengthsBeyond32BitsRaise) {
  String one("x");
  const auto sum = test::Raised<exception::OutOfRange>([&] { one.Append(0xFFFFFFFFu, 'y'); });
  ASSERT_TRUE(sum);
  test::ExpectRaisedFrom(*sum, "SafeInteger.h");
  EXPECT_EQ(Text(one), "x");

  // Needed 0xFFFFFFFF fits, its block of 2^32 bytes does not.
  String empty;
  const auto block = test::Raised<exception::OutOfRange>([&] { empty.Append(0xFFFFFFFFu, 'y'); });
  ASSERT_TRUE(block);
  EXPECT_EQ(block->GetLine(), sum->GetLine());
  EXPECT_EQ(empty.Capacity(), 0u);
}

TEST(WideStringAppend, DoublesOnlyWhileTheByteSizeFits) {
  struct Row {
    const char* name;
    std::uint32_t appended;
    std::vector<std::size_t> sizes;
  } rows[] = {
      {"2 x needed + 1 = 0x3FFFFFFF units: doubled", 0x1FFFFFFFu, {0xFFFFFFFCu, 0x80000000u}},
      {"one more: exact fit only", 0x20000000u, {0x80000004u}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WideStringBase w;
    tFailAllocations failures(0, 100);
    EXPECT_THROW(w.Append(row.appended, L'y'), std::bad_alloc);
    EXPECT_EQ(failures.Sizes(), row.sizes);
    EXPECT_EQ(w.Length(), 0u);
  }
  // The exact fit of 0x3FFFFFFF units needs 2^32 bytes.
  WideStringBase w;
  const auto error = test::Raised<exception::OutOfRange>([&] { w.Append(0x3FFFFFFFu, L'y'); });
  ASSERT_TRUE(error);
  test::ExpectRaisedFrom(*error, "SafeInteger.h");

  WideStringBase grown;
  grown.Append(L"abc").Append(1, L'd');
  EXPECT_EQ(grown.Length(), 4u);
  EXPECT_EQ(grown.Capacity(), 6u);
  EXPECT_EQ(std::wcscmp(grown.CStr(), L"abcd"), 0);
  grown.Assign(L"xy");  // capacity 6 > 2 x 2: shrinks
  EXPECT_EQ(grown.Capacity(), 2u);
  grown.Assign(static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(grown.Length(), 0u);
  EXPECT_EQ(grown.CStr()[0], L'\0');
}

TEST(StringSubString, ReturnsTheRestOrRaisesPastTheEnd) {
  const String s("hello");
  EXPECT_EQ(Text(s.SubString(1, 3)), "ell");
  EXPECT_EQ(Text(s.SubString(1)), "ello");
  EXPECT_EQ(Text(s.SubString(3, 10)), "lo");
  EXPECT_EQ(Text(s.SubString(5)), "");

  const auto error = test::Raised<exception::OutOfRange2>([&] { s.SubString(6); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Out of range: String offset out of range");
  EXPECT_EQ(error->GetErrorCode(), -1967362041);
  test::ExpectRaisedFrom(*error, "StringBase.h");

  // One raise, caught through every base of its class.
  const std::function<void()> raise = [&] { s.SubString(6); };
  EXPECT_THROW(raise(), exception::OutOfRange);
  EXPECT_THROW(raise(), exception::Exception);
  EXPECT_THROW(raise(), std::exception);
}

TEST(StringSearch, IsExact) {
  const String empty;
  const String text("abcabc");
  const String address("fe80::1%eth0");
  struct Row {
    const char* name;
    std::uint32_t found;
    std::uint32_t expected;
  } rows[] = {
      {"empty in empty", empty.Find(String()), npos},
      {"empty sub at from", text.Find(String(), 2), 2},
      {"empty sub from the end", text.Find(String(), 6), npos},
      {"first", text.Find(String("bc")), 1},
      {"after from", text.Find(String("bc"), 2), 4},
      {"longer than the rest", text.Find(String("bca"), 4), npos},
      {"case matters", String("Status").Find(String("status")), npos},
      {"character", text.Find('c', 3), 5},
      {"character from the end", text.Find('a', 6), npos},
      {"character in empty", empty.Find('a'), npos},
      {"last of a set", text.FindLastOf(String("ab")), 4},
      {"last of a set below from", text.FindLastOf(String("c"), 4), 2},
      {"last of a set at 0", text.FindLastOf(String("a"), 0), 0},
      {"last of a set, none", text.FindLastOf(String("xyz")), npos},
      {"last of a set in empty", empty.FindLastOf(String("a")), npos},
      {"zone separator", address.ReverseFind('%'), 7},
      {"reverse from", text.ReverseFind('b', 3), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.found, row.expected);
  }
}

TEST(StringCompare, IgnoresLetterCaseAndOrdersHighBytesAfterAscii) {
  struct Row {
    String a;
    String b;
    std::int32_t expected;
  } rows[] = {
      {Bytes("certID"), Bytes("CERTID"), 0},
      {Bytes("a"), Bytes("B"), 'A' - 'B'},  // lower case before the following capital
      {Bytes("abc"), Bytes("ABCD"), -1},     // a prefix in other case, by length
      {Bytes(""), Bytes(""), 0},
      {Bytes("a\0b"), Bytes("a\0c"), 'B' - 'C'},  // zero bytes compared too
      {Bytes("\xC3\xA9"), Bytes("z"), 0xC3 - 'Z'},  // 0x80 to 0xFE after ASCII
      {Bytes("\xFE"), Bytes("\x80"), 0xFE - 0x80},
      {Bytes("\x80"), Bytes("\x7F"), 0x80 - 0x7F},
      {Bytes("\xFF"), Bytes("\x01"), -1 - 1},  // 0xFF before every other byte
      {Bytes("\xFF"), Bytes("\0"), -1},        // even before a zero byte
      {Bytes("\xFF"), Bytes("\xC3"), -1 - 0xC3},
  };
  // The case mapping is the process locale's; a UTF-8 locale maps no single
  // byte above 0x7F, so the order is the same there.
  for (const char* name : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(name);
    test::tScopedLocale locale(name);
    if (!locale.ok()) {
      GTEST_SKIP() << name << " is not installed";
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(Text(row.a)) + " vs " +
                   ::testing::PrintToString(Text(row.b)));
      EXPECT_EQ(row.a.Compare(row.b), row.expected);
      EXPECT_EQ(row.b.Compare(row.a), -row.expected);
      EXPECT_EQ(row.a == row.b, row.expected == 0);
      EXPECT_EQ(row.a != row.b, row.expected != 0);
      EXPECT_EQ(row.a < row.b, row.expected < 0);
      EXPECT_EQ(row.b < row.a, row.expected > 0);
    }
  }
}

TEST(StringCompare, WithAZeroTerminatedText) {
  struct Row {
    String a;
    const char* b;
    std::int32_t expected;
  } rows[] = {
      {"certificateGetInfo", "CERTIFICATEgetinfo", 0},
      {Bytes("ab\0c"), "ab", 0},  // stops at the string's zero byte
      {"abc", "ab", 'C'},
      {"ab", "abc", -'C'},
      {"", nullptr, 0},
      {"a", nullptr, 'A'},
      {"\xFF", "", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(Text(row.a)));
    EXPECT_EQ(row.a.Compare(row.b), row.expected);
    EXPECT_EQ(row.a == row.b, row.expected == 0);
    EXPECT_EQ(row.a != row.b, row.expected != 0);
  }
}

// Fails the n-th allocation of each operation for every n in turn: the
// string keeps its text, length, capacity and block, and the run that reaches
// no failure gives the result of an undisturbed run.
TEST(StringFailure, AFailedAllocationLeavesTheStringUnchanged) {
  struct Row {
    const char* name;
    std::uint32_t length;
    std::uint32_t capacity;
    std::function<void(String&)> operation;
  } rows[] = {
      {"assign, grows", 2, 2, [](String& s) { s.Assign("abcdef"); }},
      {"assign, shrinks", 2, 10, [](String& s) { s.Assign("a"); }},
      {"assign, own tail", 8, 20, [](String& s) { s.Assign(s.CStr() + 6, 2); }},
      {"copy assignment", 1, 1, [](String& s) { s = String("abcdef"); }},
      {"reserve", 3, 3, [](String& s) { s.Reserve(30); }},
      {"append", 3, 3, [](String& s) { s.Append("defg"); }},
      {"append self", 3, 3, [](String& s) { s.Append(s); }},
      {"append repeated", 3, 3, [](String& s) { s.Append(5, '-'); }},
      {"substring", 6, 6, [](String& s) { s = s.SubString(1, 3); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    String expected = WithCapacity(row.length, row.capacity);
    row.operation(expected);
    for (std::size_t n = 0;; ++n) {
      SCOPED_TRACE(::testing::Message() << "failing allocation " << n);
      String s = WithCapacity(row.length, row.capacity);
      const char* block = s.CStr();
      tFailAllocations failures(n);
      try {
        row.operation(s);
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(s.CStr(), block);
        EXPECT_EQ(Text(s), std::string(row.length, 'x'));
        EXPECT_EQ(s.Capacity(), row.capacity);
        continue;
      }
      EXPECT_EQ(Text(s), Text(expected));
      if (!failures.Reached()) {
        EXPECT_EQ(s.Capacity(), expected.Capacity());
        break;
      }
    }
  }
}

}  // namespace
}  // namespace zr::tav
