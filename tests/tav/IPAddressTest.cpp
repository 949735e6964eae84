/*
 * Checks how address texts become a family, sixteen bytes and a scope id. Valid texts are compared
 * with hand-built byte vectors, a zone is tried both as a number and as an interface name, and
 * malformed texts must fail through Parse and through the constructor alike. Parse reports failure
 * by its result and leaves the default value behind, while the constructor raises InvalidArgument.
 * The interface test depends on the machine and skips itself where there is no interface called
 * lo.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tav/StringBase.h"
#include "tav/osdep/IPAddress.h"
#include "tests/tav/TavTestSupport.h"

namespace zr::tav {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes AddressBytes(const IPAddress& address) {
  return Bytes(address.Bytes(), address.Bytes() + 16);
}

// Sixteen bytes from the given leading bytes, a run of zeros, and the given
// trailing bytes.
Bytes Address(Bytes head, const Bytes& tail = {}) {
  // The resize supplies the zeros: {0xFE, 0x80} with tail {1} grows to 15 bytes, and the 1 lands
  // in the last place. Head and tail together must not exceed 16 bytes, since a longer head would
  // be cut.
  head.resize(16 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The state expected both of a new object and after a failed Parse.
void ExpectDefault(const IPAddress& address) {
  EXPECT_EQ(address.GetFamily(), IPAddress::kNone);
  EXPECT_EQ(address.ScopeId(), 0u);
  EXPECT_EQ(AddressBytes(address), Bytes(16, 0));
}

TEST(IPAddress, ParsesTheTextsOfBothFamilies) {
  // An IPv4 address fills the first four bytes and leaves the other twelve zero. An IPv4 tail
  // inside an IPv6 text takes the last four, and the family stays kIPv6.
  struct Row {
    const char* text;
    IPAddress::Family family;
    Bytes bytes;
    std::uint32_t scope_id = 0;
  } rows[] = {
      {"", IPAddress::kNone, Address({})},
      {"127.0.0.1", IPAddress::kIPv4, Address({0x7F, 0, 0, 1})},
      {"255.255.255.255", IPAddress::kIPv4, Address({0xFF, 0xFF, 0xFF, 0xFF})},
      {"01.02.03.04", IPAddress::kIPv4, Address({1, 2, 3, 4})},  // decimal, not octal
      {"::1", IPAddress::kIPv6, Address({}, {1})},
      {"::", IPAddress::kIPv6, Address({})},
      {"1::", IPAddress::kIPv6, Address({0, 1})},
      {"::ffff:192.168.1.2", IPAddress::kIPv6, Address({}, {0xFF, 0xFF, 0xC0, 0xA8, 1, 2})},
      {"1:2:3:4:5:6:7:8", IPAddress::kIPv6,
       Address({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
      {"FFFF:abcd::Ef01", IPAddress::kIPv6, Address({0xFF, 0xFF, 0xAB, 0xCD}, {0xEF, 0x01})},
      {"1:2:3:4:5:6::8", IPAddress::kIPv6,  // "::" for a single group
       Address({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 8})},
      {"1:2:3:4:5:6:1.2.3.4", IPAddress::kIPv6,
       Address({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
      {"fe80::1%3", IPAddress::kIPv6, Address({0xFE, 0x80}, {1}), 3},
      {"fe80::1%4294967295", IPAddress::kIPv6, Address({0xFE, 0x80}, {1}), 4294967295u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    IPAddress address;
    // The empty text also parses successfully, yet yields kNone, so success alone does not mean
    // that there is an address.
    ASSERT_TRUE(address.Parse(String(row.text)));
    EXPECT_EQ(address.GetFamily(), row.family);
    EXPECT_EQ(AddressBytes(address), row.bytes);
    EXPECT_EQ(address.ScopeId(), row.scope_id);
  }
}

TEST(IPAddress, AZoneNamingAnInterfaceGivesItsIndex) {
  const unsigned index = if_nametoindex("lo");
  // if_nametoindex returns 0 for an unknown name; real indexes start at 1.
  if (index == 0) {
    GTEST_SKIP() << "no loopback interface named lo";
  }
  IPAddress address;
  ASSERT_TRUE(address.Parse(String("fe80::1%lo")));
  EXPECT_EQ(address.ScopeId(), index);
  // Only the whole zone text names an interface.
  const char zone_with_zero[] = "fe80::1%lo\0x";
  // The explicit size passes 12 characters, including the zero and the x after it. A lookup that
  // stopped at the zero would find lo and wrongly succeed.
  EXPECT_FALSE(address.Parse(String(zone_with_zero, sizeof(zone_with_zero) - 1)));
}

TEST(IPAddress, RejectsMalformedTextsAndResetsTheValue) {
  const char* const rows[] = {
      "fe80::1%",         // zone separator without a zone
      "fe80::1%no-such-interface",
      "fe80::1%-",
      "fe80::1%2%7",      // the zone starts at the last %
      "1:2",              // two groups
      "1::2::3",          // two compressions
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:1.2.3.4",  // 18 bytes
      "1:2:3:4:5:6:7",    // 14 bytes, nothing compressed
      "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7",
      "12345::1",         // a group of five digits
      "1.2.3.4::1",       // an IPv4 tail must come last
      "::1.2.3",
      "::1.2.3.256",
      "::g",
      "1:2.3.4.5",        // tried as both forms
      ":::",
      "1.2.3",
      "1.2.3.256",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.4.",
      "1..3.4",
      "1.2.3.0x4",
      "localhost",        // neither a dot nor a colon
      "1234",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    IPAddress address;
    // Start from a value whose family, bytes and scope id all differ from the default; otherwise a
    // Parse that failed without resetting would go unnoticed.
    ASSERT_TRUE(address.Parse(String("fe80::2%9")));
    EXPECT_FALSE(address.Parse(String(text)));
    ExpectDefault(address);

    // The constructor has no result to return, so the same text must raise instead.
    const auto error = test::Raised<exception::InvalidArgument>([&] { IPAddress(String(text)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), -1967362033);
    EXPECT_STREQ(error->what(), "Invalid argument(s)");
    test::ExpectRaisedFrom(*error, "IPAddress.cpp");
  }
}

TEST(IPAddress, ConstructionFromAValidText) {
  const IPAddress address(String("10.0.0.7"));
  EXPECT_EQ(address.GetFamily(), IPAddress::kIPv4);
  EXPECT_EQ(AddressBytes(address), Address({10, 0, 0, 7}));
  ExpectDefault(IPAddress());
}

}  // namespace
}  // namespace zr::tav
