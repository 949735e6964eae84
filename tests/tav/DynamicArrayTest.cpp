#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "tav/DynamicArray.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

using test::tFailAllocations;

// Counts its constructions and destructions, and can be told to raise from
// the n-th copy (LLVM's Constructable, with a failure switch).
class tCounted {
 public:
  explicit tCounted(int value) : value_(value) { ++alive; }
  tCounted(const tCounted& other) : value_(other.value_) {
    if (copies_until_failure >= 0 && copies_until_failure-- == 0) {
      throw std::runtime_error("copy failed");
    }
    ++copies;
    ++alive;
  }
  tCounted& operator=(const tCounted&) = delete;
  ~tCounted() { --alive; }

  int value() const { return value_; }

  static void Reset() {
    alive = 0;
    copies = 0;
    copies_until_failure = -1;
  }
  static inline int alive = 0;
  static inline int copies = 0;
  // -1: never; n: the copy after n more succeeded copies raises.
  static inline int copies_until_failure = -1;

 private:
  int value_;
};

class DynamicArrayCounted : public ::testing::Test {
 protected:
  void SetUp() override { tCounted::Reset(); }
  void TearDown() override { EXPECT_EQ(tCounted::alive, 0); }

  static std::vector<int> Values(const DynamicArray<tCounted>& array) {
    std::vector<int> values;
    for (const tCounted& element : array) {
      values.push_back(element.value());
    }
    return values;
  }
};

TEST_F(DynamicArrayCounted, GrowsTo2cPlus1AndCopiesIntoTheNewBlock) {
  DynamicArray<tCounted> array;
  EXPECT_EQ(array.Capacity(), 0u);
  EXPECT_EQ(array.Data(), nullptr);
  const std::uint32_t capacities[] = {1, 3, 3, 7, 7, 7, 7, 15};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const tCounted value(i);
    array.Append(value);
    EXPECT_EQ(array.Count(), static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(array.Capacity(), capacities[i]);
  }
  EXPECT_EQ(Values(array), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // 8 appended, plus the 1 + 3 + 7 moved at the growths to 3, 7 and 15.
  EXPECT_EQ(tCounted::copies, 8 + 1 + 3 + 7);
  EXPECT_EQ(tCounted::alive, 8);

  // An element of the full array itself can be appended.
  DynamicArray<tCounted> full;
  full.Append(tCounted(5));
  full.Append(full[0]);
  EXPECT_EQ(Values(full), (std::vector<int>{5, 5}));
}

// The growth of a full array of three makes four copies: the three elements,
// then the new one. Whichever raises, the array keeps its block and elements
// and every copy made is destroyed.
TEST_F(DynamicArrayCounted, ACopyThatRaisesLeavesTheArrayAsItWas) {
  for (int failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(::testing::Message() << "copy " << failing << " raises");
    DynamicArray<tCounted> array;
    for (int i = 0; i < 3; ++i) {
      array.Append(tCounted(i));
    }
    const tCounted* block = array.Data();
    const tCounted value(9);
    tCounted::copies_until_failure = failing;
    EXPECT_THROW(array.Append(value), std::runtime_error);
    tCounted::copies_until_failure = -1;
    EXPECT_EQ(array.Data(), block);
    EXPECT_EQ(array.Capacity(), 3u);
    EXPECT_EQ(Values(array), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(tCounted::alive, 4);
  }

  // With room left, a raising copy adds nothing.
  DynamicArray<tCounted> roomy;
  roomy.Reserve(2);
  const tCounted value(1);
  tCounted::copies_until_failure = 0;
  EXPECT_THROW(roomy.Append(value), std::runtime_error);
  EXPECT_EQ(roomy.Count(), 0u);

  // So does a raising copy while reserving.
  DynamicArray<tCounted> reserving;
  reserving.Append(tCounted(1));
  reserving.Append(tCounted(2));
  tCounted::copies_until_failure = 1;
  EXPECT_THROW(reserving.Reserve(10), std::runtime_error);
  EXPECT_EQ(reserving.Capacity(), 3u);
  EXPECT_EQ(Values(reserving), (std::vector<int>{1, 2}));
}

TEST_F(DynamicArrayCounted, FailedAllocationLeavesTheArrayAsItWas) {
  DynamicArray<tCounted> array;
  array.Append(tCounted(1));
  const tCounted value(2);
  {
    tFailAllocations failures(0, 2);
    EXPECT_THROW(array.Append(value), std::bad_alloc);
    EXPECT_THROW(array.Reserve(4), std::bad_alloc);
    EXPECT_EQ(failures.Sizes(),
              (std::vector<std::size_t>{3 * sizeof(tCounted), 4 * sizeof(tCounted)}));
  }
  EXPECT_EQ(array.Capacity(), 1u);
  EXPECT_EQ(Values(array), (std::vector<int>{1}));
}

TEST_F(DynamicArrayCounted, ClearDestroysButKeepsTheStorage) {
  DynamicArray<tCounted> array;
  array.Append(tCounted(1));
  array.Append(tCounted(2));
  const tCounted* block = array.Data();
  array.Clear();
  EXPECT_EQ(tCounted::alive, 0);
  EXPECT_EQ(array.Count(), 0u);
  EXPECT_EQ(array.Capacity(), 3u);
  EXPECT_EQ(array.Data(), block);
}

TEST(DynamicArray, ReserveChecksTheByteSizeFirst) {
  DynamicArray<void*> pointers;
  pointers.Append(nullptr);
  const auto error =
      test::Raised<exception::OutOfRange>([&] { pointers.Reserve(0x20000000u); });
  ASSERT_TRUE(error);
  test::ExpectRaisedFrom(*error, "SafeInteger.h");
  {
    // The largest capacity asks for 0xFFFFFFF8 bytes; refused here, so that
    // nothing huge is allocated.
    tFailAllocations failures(0);
    EXPECT_THROW(pointers.Reserve(0x1FFFFFFFu), std::bad_alloc);
    EXPECT_EQ(failures.Sizes(), (std::vector<std::size_t>{0xFFFFFFF8u}));
  }
  EXPECT_EQ(pointers.Capacity(), 1u);
  EXPECT_EQ(pointers.Count(), 1u);
}

TEST(DynamicArray, ResizeOfBytes) {
  ByteArray bytes;
  bytes.Resize(10, 0xAB);
  const std::uint8_t* block = bytes.Data();
  bytes.Resize(4, 0);  // shrinking keeps the block
  EXPECT_EQ(bytes.Count(), 4u);
  EXPECT_EQ(bytes.Capacity(), 10u);
  EXPECT_EQ(bytes.Data(), block);

  bytes[0] = 1;
  tFailAllocations record;  // fails nothing, records the sizes
  bytes.Resize(10, 0xCD);   // a new block of exactly 10, though 10 would fit
  EXPECT_EQ(record.Sizes(), (std::vector<std::size_t>{10}));
  EXPECT_EQ(bytes.Count(), 10u);
  EXPECT_EQ(bytes.Capacity(), 10u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 0xAB);
  for (std::uint32_t i = 4; i < 10; ++i) {
    EXPECT_EQ(bytes[i], 0xCD) << i;
  }
  bytes.Resize(10, 0);
  EXPECT_EQ(bytes.Count(), 10u);
}

}  // namespace
}  // namespace zr::tav
