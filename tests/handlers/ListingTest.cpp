/*
 * Serves the certificate listing through the fake host and store and compares the whole XML
 * answer, so that layout, attribute order, escaping and status are pinned together. A test fills
 * the store first and then calls Listing(), which drops the previous output; the certificates stay
 * in the store between calls, so a loop can alter one and serve again. The last test goes round
 * the request and runs the handler's describing function beside a copying counterpart, and both
 * must leave the same document, after a full run and after one that breaks off.
 */
#include <new>
#include <stdexcept>
#include <string>

#include "handlers/internal/CertificateListing.h"
#include "tav/Exception.h"
#include "tests/handlers/CopiedListing.h"
#include "tests/handlers/PluginTest.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLWriter.h"

namespace zr::certificateManagement {
namespace {

using fakehost::kDeclaration;
using fakehost::StatusOnly;

class ListingTest : public PluginTest {
 protected:
  static std::string Listing() { return Serve(L"certificateGetInfo"); }

  // Fields not set here, such as the dates, the version and the signature type, keep what
  // AddCertificate() gives them and still show up in the expected text. The reference lets a test
  // change the stored certificate afterwards.
  static fakestore::Certificate& AddExample() {
    fakestore::Certificate& certificate = store().AddCertificate();
    certificate.id = fakestore::GuidFrom("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    certificate.type = 2;
    certificate.serial = {0x01, 0xAB, 0x0F};
    // The ampersand in the organisation makes the listing prove its escaping: it has to come out
    // as "&amp;".
    certificate.issuer =
        fakestore::Name("Example CA", "DE", "Bavaria", "Munich", "Example & Co", "PKI");
    // With just the common name set, the subject shows that empty name parts are written as empty
    // elements, not left out.
    certificate.subject.common_name = "device-1";
    return certificate;
  }

  // The value of the first attribute `name` after the declaration.
  static std::string AttributeValue(const std::string& output, const std::string& name) {
    // The leading space makes the name match whole, so a longer attribute name that ends in it is
    // not taken.
    const std::string key = " " + name + "=\"";
    // The search skips the XML declaration because that has a version attribute of its own, which
    // would otherwise be found first.
    const std::size_t at = output.find(key, kDeclaration.size());
    if (at == std::string::npos) {
      // Differs from an attribute that is present but empty, which the serial number test expects
      // for a certificate without serial bytes.
      return "<absent>";
    }
    const std::size_t from = at + key.size();
    return output.substr(from, output.find('"', from) - from);
  }
};

TEST_F(ListingTest, OneCertificateIsDescribedCompletely) {
  AddExample();
  // The comparison is exact to the byte: attributes stand in alphabetical order and each level is
  // indented by three spaces.
  EXPECT_EQ(Listing(),
            kDeclaration +
                "<certificates status=\"0\">\n"
                "   <certificate builtIn=\"no\" certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\""
                " notAfter=\"2027-01-01T00:00:00Z\" notBefore=\"2026-01-01T00:00:00Z\""
                " serialNumber=\"01:AB:0F\" signatureType=\"sha256WithRSAEncryption\""
                " type=\"client\" version=\"3\">\n"
                "      <issuer>\n"
                "         <cn>Example CA</cn>\n"
                "         <c>DE</c>\n"
                "         <st>Bavaria</st>\n"
                "         <l>Munich</l>\n"
                "         <o>Example &amp; Co</o>\n"
                "         <ou>PKI</ou>\n"
                "      </issuer>\n"
                "      <subject>\n"
                "         <cn>device-1</cn>\n"
                "         <c/>\n"
                "         <st/>\n"
                "         <l/>\n"
                "         <o/>\n"
                "         <ou/>\n"
                "      </subject>\n"
                "   </certificate>\n"
                "</certificates>\n");
  // Just the size of REMOTE_ADDR is asked for, since the reset host has no such variable and there
  // is nothing to read after that.
  EXPECT_EQ(host().CallTexts(),
            (Calls{"ReadRequestVariable(REMOTE_ADDR, size)", "GetHandlerName",
                   "SetHTTPResponseMimeType(text/xml)", "WriteOutput", "FlushOutput"}));
  // The list has to be closed after both ends were fetched. The order is compared too, so fetching
  // the beginning before the end would fail here.
  EXPECT_EQ(store().calls, (Calls{"GetCertificateRepo", "OpenCertificateList", "CertificatesEnd",
                                  "CertificatesBegin", "CloseCertificateList"}));
}

TEST_F(ListingTest, AnEmptyStoreGivesAnEmptyList) {
  EXPECT_EQ(Listing(), StatusOnly("certificates", 0));
  // The empty list comes from a repository that was really obtained; TearDown() then checks that
  // it was deleted.
  EXPECT_EQ(store().repositories_created, 1);
}

TEST_F(ListingTest, NoRepositoryLeavesThePreparedRoot) {
  store().has_repository = false;
  // The status is 0 here as well, so the root name is what tells a missing repository from an
  // empty store.
  EXPECT_EQ(Listing(), StatusOnly("info", 0));
}

TEST_F(ListingTest, SeveralCertificatesKeepTheStoresOrder) {
  // The order 3, 1, 2 is neither rising nor falling, so sorting in either direction would be
  // noticed.
  const char* ids[] = {"{00000000-0000-0000-0000-000000000003}",
                       "{00000000-0000-0000-0000-000000000001}",
                       "{00000000-0000-0000-0000-000000000002}"};
  for (const char* id : ids) {
    store().AddCertificate().id = fakestore::GuidFrom(id);
  }
  const std::string output = Listing();
  std::size_t at = 0;
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    // Searching on from the previous hit checks the order: an identifier written too early is not
    // found. The assertion has to stop the test, as npos is no useful start for the next search.
    at = output.find(std::string("certID=\"") + id, at);
    ASSERT_NE(at, std::string::npos);
  }
  std::size_t certificates = 0;
  // The space after the name keeps the root "<certificates" out of the count, which rules out
  // entries beyond the three expected.
  for (std::size_t p = output.find("<certificate "); p != std::string::npos;
       p = output.find("<certificate ", p + 1)) {
    ++certificates;
  }
  EXPECT_EQ(certificates, 3u);
}

TEST_F(ListingTest, SerialNumbersAreColonSeparatedUpperCaseHex) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{0x01, 0xAB, 0x0F}, "01:AB:0F"},
      {{0x00}, "00"},
      {{0xFF, 0x10}, "FF:10"},
      {{}, ""},
  };
  // One certificate is altered and served again for each case, so the first serialNumber in the
  // answer is the one under test.
  fakestore::Certificate& certificate = store().AddCertificate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    certificate.serial = c.bytes;
    EXPECT_EQ(AttributeValue(Listing(), "serialNumber"), c.text);
  }
}

TEST_F(ListingTest, TypeAndVersionWords) {
  struct Case {
    std::int32_t type;
    const char* word;
    std::int32_t version;
    const char* version_text;
  } cases[] = {
      {1, "trusted", 3, "3"},   {2, "client", 1, "1"},      {0, "unknown", 0, "0"},
      {3, "unknown", -2, "-2"}, {-1, "unknown", 2147483647, "2147483647"},
  };
  fakestore::Certificate& certificate = store().AddCertificate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    certificate.type = c.type;
    certificate.version = c.version;
    const std::string output = Listing();
    EXPECT_EQ(AttributeValue(output, "type"), c.word);
    EXPECT_EQ(AttributeValue(output, "version"), c.version_text);
  }
}

// Without the mending a failing store would look like an empty one: the
// prepared "info" with status 0.
TEST_F(ListingTest, AStoreThatRaisesIsReportedAsAFailure) {
  // Each exception type ends in a status of its own. The root is "info" even when the serial
  // number raises, after the list was opened, so no partial list is sent.
  struct Case {
    const char* where;
    std::function<void()> raise;
    std::int32_t status;
  } cases[] = {
      {"OpenCertificateList", [] { ZR_TAV_RAISE(tav::exception::InvalidLocale()); },
       -1967362012},
      {"GetSerialNumber", [] { throw std::bad_alloc(); }, -2147024882},
      {"CertificatesBegin", [] { throw std::runtime_error("disk"); }, -2147467259},
  };
  AddExample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    store().raise_in = c.where;
    store().raise = c.raise;
    EXPECT_EQ(Listing(), StatusOnly("info", c.status));
    // The counters run on over the cases, so a repository left behind by one raising call would
    // show at once.
    EXPECT_EQ(store().repositories_deleted, store().repositories_created);
  }
}

// The listing moves finished elements into place instead of copying them;
// the written answer must be the one copying gives, also when the store
// raises halfway.
TEST_F(ListingTest, MovingElementsGivesTheTreeCopyingGives) {
  AddExample();
  store().AddCertificate().type = 1;
  fakestore::Certificate& third = AddExample();
  third.serial = {};
  // Holds the five characters for which XML has predefined entities, so both ways of building have
  // to carry them unharmed to the writer.
  third.subject.unit = "<&\"'>";
  enum class tBuilt { kByCopying, kByTheHandler };
  // Builds a fresh document for each run and writes it even after a runtime_error, so that what a
  // broken-off run leaves behind can be compared as well.
  auto written = [](tBuilt built) {
    tXMLElement prepared("info");
    // This attribute shows the fate of the prepared root: it is gone once the list has replaced
    // the root and still there after a failed run.
    prepared.SetAttribute("kept", "yes");
    tXMLDocument response(prepared, "1.0", "UTF-8");
    const auto& pointers = store().Pointers();
    try {
      if (built == tBuilt::kByCopying) {
        testing::DescribeCertificatesByCopying(pointers.data(), pointers.data() + pointers.size(), response);
      } else {
        internal::DescribeCertificates(pointers.data(), pointers.data() + pointers.size(), response);
      }
    } catch (const std::runtime_error&) {
    }
    certificateManagement::testing::tMemoryOutputStream stream;
    WriteXMLDocument(stream, response);
    return stream.Text();
  };
  const std::string copied = written(tBuilt::kByCopying);
  // Guards the next comparison, which would also hold if both runs had left the prepared root
  // alone.
  EXPECT_NE(copied.find("<certificates>"), std::string::npos);
  EXPECT_EQ(written(tBuilt::kByTheHandler), copied);

  int serials = 0;
  store().raise_in = "GetSerialNumber";
  // Lets two serial numbers through and raises at the third, so the run breaks off with part of
  // the work done.
  store().raise = [&serials] {
    if (++serials == 3) {
      throw std::runtime_error("disk");
    }
  };
  const std::string unchanged = written(tBuilt::kByCopying);
  EXPECT_EQ(unchanged, kDeclaration + "<info kept=\"yes\"/>\n");
  // Without the reset the count would go on from 3, the hook would not raise again and the second
  // run would finish.
  serials = 0;
  EXPECT_EQ(written(tBuilt::kByTheHandler), unchanged);
}

}  // namespace
}  // namespace zr::certificateManagement
