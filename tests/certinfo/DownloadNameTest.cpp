#include <gtest/gtest.h>

#include <string>

#include "certinfo/DownloadName.h"

namespace zr::certificateInfo {
namespace {

TEST(DownloadNameTest, TheFileNameIsNeitherMarkupNorAPathNorEmpty) {
  const struct {
    const char* name;
    const char* header;
  } cases[] = {
      {"www.example.org", "attachment; filename=\"www.example.org.pem\"; filename*=UTF-8''www.example.org.pem"},
      // Markup, quotes and both slashes: a run of them is one "_".
      {"<b>\"x\"</b>/..\\y", "attachment; filename=\"b_x_b_.._y.pem\"; filename*=UTF-8''b_x_b_.._y.pem"},
      // Non-ASCII letters stay in the UTF-8 form only; spaces become "_".
      {"Z\xC3\xBCrich CA", "attachment; filename=\"Z_rich_CA.pem\"; filename*=UTF-8''Z%C3%BCrich_CA.pem"},
      // Nothing usable: the fallback, never a hidden file or "..".
      {"", "attachment; filename=\"certificate.pem\"; filename*=UTF-8''certificate.pem"},
      {"...", "attachment; filename=\"certificate.pem\"; filename*=UTF-8''certificate.pem"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "attachment; filename=\"certificate.pem\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.pem"},
      // A right-to-left override could make "gpj.exe" read as "exe.jpg".
      {"a\xE2\x80\xAEgpj.exe", "attachment; filename=\"a_gpj.exe.pem\"; filename*=UTF-8''a_gpj.exe.pem"},
      // Control characters and a line break cannot end the header.
      {"a\r\nSet-Cookie: x", "attachment; filename=\"a_Set-Cookie_x.pem\"; filename*=UTF-8''a_Set-Cookie_x.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentDisposition(c.name), c.header);
  }
}

TEST(DownloadNameTest, AtMost64CharactersBeforeTheExtension) {
  const std::string header = ContentDisposition(std::string(200, 'a'));
  EXPECT_EQ(header, "attachment; filename=\"" + std::string(64, 'a') + ".pem\"; filename*=UTF-8''" +
                        std::string(64, 'a') + ".pem");
}

TEST(DownloadNameTest, TheNameFallsBackFromCommonNameToAlternativeNameToUnitToOrganisation) {
  certstore::tCertificateDetails d;
  EXPECT_EQ(DisplayName(d), "");
  d.subject.attributes = {{"O", "Org"}};
  EXPECT_EQ(DisplayName(d), "Org");
  d.subject.attributes.push_back({"OU", "Unit"});
  EXPECT_EQ(DisplayName(d), "Unit");
  d.alternative_names = {{"DNS", "host.example"}};
  EXPECT_EQ(DisplayName(d), "host.example");
  d.subject.attributes.push_back({"CN", ""});
  d.subject.attributes.push_back({"CN", "Second"});
  EXPECT_EQ(DisplayName(d), "Second");
}

}  // namespace
}  // namespace zr::certificateInfo
