/*
 * Checks that tAttributeReader matches attribute names regardless of case, and that one missing
 * attribute stops the reads that follow.
 */
#include <gtest/gtest.h>

#include "handlers/AttributeReader.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {
namespace {

TEST(AttributeReaderTest, FindsNamesInAnyLetterCase) {
  tXMLElement element("remove");
  element.SetAttribute("certID", "{id}");
  tAttributeReader reader(element);
  tav::String value;
  reader.ReadAttribute("CERTID", value);
  EXPECT_TRUE(reader.Succeeded());
  EXPECT_STREQ(value.CStr(), "{id}");
}

TEST(AttributeReaderTest, AfterAMissingAttributeLaterReadsDoNothing) {
  tXMLElement element("private");
  element.SetAttribute("password", "secret");
  tAttributeReader reader(element);
  tav::String key("untouched");
  tav::String password("untouched");
  // The element has no keyfile, so this read fails. The password does exist, so its unchanged
  // value shows that the reader stopped, not that nothing was found.
  reader.ReadAttribute("keyfile", key);
  reader.ReadAttribute("password", password);
  EXPECT_FALSE(reader.Succeeded());
  EXPECT_STREQ(key.CStr(), "untouched");
  EXPECT_STREQ(password.CStr(), "untouched");
}

}  // namespace
}  // namespace zr::certificateManagement
