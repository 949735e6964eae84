/*
 * Runs checked 32-bit arithmetic and checked integer casts at their limits from one table of
 * closures. The loop runs each closure under test::Raised, so a row ends either in a 64-bit result
 * or in a caught OutOfRange. Raising rows record their source line in a map keyed by check, and
 * the assertions after the loop read that map, so they hold only once the loop has met every kind
 * of check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "tav/NumericCast.h"
#include "tav/SafeInteger.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

// Key of the line map as well as the expected outcome; kNone rows never enter the map. A further
// enumerator with raising rows would change the expected map size of 4.
enum class Check { kNone, kSum, kProduct, kDoubling, kCast };

// Each row is one boundary: the last value that fits or the first that does
// not. Every raising row must name the same line as the other rows of its
// check, and a line of its own per check.
TEST(CheckedArithmetic, RaisesAtTheFirstValueThatDoesNotFit) {
  struct Row {
    const char* name;
    // Deferred so that a raise happens inside test::Raised and not while the table is being built.
    std::function<std::uint64_t()> compute;
    Check raises;
    // Signed results are widened with their sign: -2^31 is expected as 0xFFFFFFFF80000000. Raising
    // rows leave the 0, which is not compared.
    std::uint64_t result = 0;
  } rows[] = {
      {"0xFFFFFFFF + 0", [] { return (SafeInteger(0xFFFFFFFFu) + 0).Get(); }, Check::kNone,
       0xFFFFFFFFu},
      {"0xFFFFFFFF + 1", [] { return (SafeInteger(0xFFFFFFFFu) + 1).Get(); }, Check::kSum},
      {"0x80000000 + 0x7FFFFFFF", [] { return (SafeInteger(0x80000000u) + 0x7FFFFFFFu).Get(); },
       Check::kNone, 0xFFFFFFFFu},
      {"1 + 0xFFFFFFFF", [] { return (SafeInteger(1) + 0xFFFFFFFFu).Get(); }, Check::kSum},
      {"0x3FFFFFFF x 4", [] { return SafeInteger(0x3FFFFFFFu).TimesElementSize(4).Get(); },
       Check::kNone, 0xFFFFFFFCu},
      {"0x40000000 x 4", [] { return SafeInteger(0x40000000u).TimesElementSize(4).Get(); },
       Check::kProduct},
      {"0x1FFFFFFF x 8", [] { return SafeInteger(0x1FFFFFFFu).TimesElementSize(8).Get(); },
       Check::kNone, 0xFFFFFFF8u},
      {"0x20000000 x 8", [] { return SafeInteger(0x20000000u).TimesElementSize(8).Get(); },
       Check::kProduct},
      {"53687091 x 80", [] { return SafeInteger(53687091u).TimesElementSize(80).Get(); },
       Check::kNone, 4294967280u},
      {"53687092 x 80", [] { return SafeInteger(53687092u).TimesElementSize(80).Get(); },
       Check::kProduct},
      {"2 x 0x7FFFFFFF", [] { return SafeInteger(0x7FFFFFFFu).Doubled().Get(); }, Check::kNone,
       0xFFFFFFFEu},
      {"2 x 0x80000000", [] { return SafeInteger(0x80000000u).Doubled().Get(); },
       Check::kDoubling},
      {"u32 of 4294967295",
       [] { return NumericCast<std::uint32_t>(std::uint64_t{4294967295u}); }, Check::kNone,
       4294967295u},
      {"u32 of 4294967296",
       [] { return NumericCast<std::uint32_t>(std::uint64_t{4294967296u}); }, Check::kCast},
      {"u32 of a negative difference",
       [] { return NumericCast<std::uint32_t>(std::int64_t{-1}); }, Check::kCast},
      {"i32 of -2^31",
       [] { return static_cast<std::uint64_t>(NumericCast<std::int32_t>(-2147483648LL)); },
       Check::kNone, static_cast<std::uint64_t>(std::int64_t{-2147483648LL})},
      {"i32 of -2^31 - 1", [] { return std::uint64_t(NumericCast<std::int32_t>(-2147483649LL)); },
       Check::kCast},
      {"i32 of 2^31 - 1", [] { return std::uint64_t(NumericCast<std::int32_t>(2147483647LL)); },
       Check::kNone, 2147483647u},
      {"i32 of 2^31", [] { return std::uint64_t(NumericCast<std::int32_t>(2147483648LL)); },
       Check::kCast},
  };
  std::map<Check, std::int32_t> lines;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stays empty when compute raises, and an empty optional equals no number, not even 0.
    std::optional<std::uint64_t> result;
    const auto error = test::Raised<exception::OutOfRange>([&] { result = row.compute(); });
    if (row.raises == Check::kNone) {
      ASSERT_FALSE(error);
      EXPECT_EQ(result, row.result);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), -1967362041);
    test::ExpectRaisedFrom(*error, row.raises == Check::kCast ? "NumericCast.h" : "SafeInteger.h");
    // The first row of a check stores its line; emplace leaves that entry alone for later rows, so
    // "1 + 0xFFFFFFFF" is compared with the line from "0xFFFFFFFF + 1".
    const auto [known, inserted] = lines.emplace(row.raises, error->GetLine());
    if (!inserted) {
      EXPECT_EQ(error->GetLine(), known->second);
    }
  }
  EXPECT_EQ(lines.size(), 4u);
  // kCast is left out of these comparisons: it is raised in another header, where an equal line
  // number would mean nothing.
  EXPECT_NE(lines[Check::kSum], lines[Check::kProduct]);
  EXPECT_NE(lines[Check::kSum], lines[Check::kDoubling]);
  EXPECT_NE(lines[Check::kProduct], lines[Check::kDoubling]);
}

}  // namespace
}  // namespace zr::tav
