/*
 * Posts removal requests through the fake host and checks the status answer together with the
 * calls that reached the fake store. Remove() sets the posted body and serves it, and the body
 * stays set until it is replaced. When the body can be parsed, the answer takes over its root
 * name; otherwise the root is "status".
 */
#include <stdexcept>
#include <string>

#include "tests/handlers/PluginTest.h"

namespace zr::certificateManagement {
namespace {

using fakehost::StatusOnly;

class RemovalTest : public PluginTest {
 protected:
  static std::string Remove(const std::string& body) {
    host().body = fakehost::MakeItem(body);
    return Serve(L"certificatePostRemove");
  }
};

TEST_F(RemovalTest, RemovesTheNamedCertificate) {
  EXPECT_EQ(Remove("<remove certID=\"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\"/>"),
            StatusOnly("remove", 0));
  // The request spells the identifier in lower case. The store receives a parsed value, which its
  // call record prints in upper case.
  EXPECT_EQ(store().calls,
            (Calls{"GetCertificateRepo", "RemoveCertificate({0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9})"}));
  // The body has 57 characters and the host counts the closing zero as well, hence a read of 58
  // after the size query.
  EXPECT_EQ(host().CallTexts(),
            (Calls{"ReadRequestVariable(REMOTE_ADDR, size)", "GetHandlerName",
                   "ReadPostData(size)", "ReadPostData(58)", "SetHTTPResponseMimeType(text/xml)",
                   "WriteOutput", "FlushOutput"}));
}

TEST_F(RemovalTest, TheAttributeNameIgnoresLetterCaseAndTheRestIsIgnored) {
  // The root name "Drop" is accepted and comes back in the answer; the other attribute, the child
  // and the text change nothing.
  EXPECT_EQ(Remove("<Drop other=\"1\" CERTID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\">"
                   "<child/>text</Drop>"),
            StatusOnly("Drop", 0));
  EXPECT_EQ(store().calls.back(), "RemoveCertificate({0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9})");
}

TEST_F(RemovalTest, TheStoresStatusIsHandedOn) {
  // A negative and a positive result both pass through unchanged.
  for (std::int32_t status : {-12, 5}) {
    SCOPED_TRACE(status);
    store().remove_result = status;
    EXPECT_EQ(Remove("<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\"/>"),
              StatusOnly("remove", status));
  }
}

TEST_F(RemovalTest, NoRepository) {
  store().has_repository = false;
  EXPECT_EQ(Remove("<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\"/>"),
            StatusOnly("remove", -375200));
}

// A malformed identifier is answered with the parser's code and never
// reaches the store, also when there would be no repository.
TEST_F(RemovalTest, AMissingOrMalformedIdentifierIsRejectedBeforeTheStore) {
  // In order: no attribute, an empty one, spaces around the identifier, no braces, a digit that is
  // not hexadecimal, and a character after the closing brace.
  const char* bodies[] = {
      "<remove/>",
      "<remove certID=\"\"/>",
      "<remove certID=\" {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} \"/>",
      "<remove certID=\"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"/>",
      "<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}\"/>",
      "<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x\"/>",
  };
  for (bool repository : {true, false}) {
    store().has_repository = repository;
    for (const char* body : bodies) {
      SCOPED_TRACE(body);
      EXPECT_EQ(Remove(body), StatusOnly("remove", -1967361998));
    }
  }
  // Holds over all twelve requests, so not even the repository was asked for.
  EXPECT_TRUE(store().calls.empty());
}

TEST_F(RemovalTest, ABodyThatIsNotXML) {
  EXPECT_EQ(Remove("<remove certID="), StatusOnly("status", -1967362027));
  // A request without a body is told apart from one with broken XML by its status.
  host().body.reset();
  EXPECT_EQ(Serve(L"certificatePostRemove"), StatusOnly("status", -200467));
  EXPECT_TRUE(store().calls.empty());
}

TEST_F(RemovalTest, AStoreThatRaisesIsReportedAsAFailure) {
  store().raise_in = "RemoveCertificate";
  store().raise = [] { throw std::runtime_error("locked"); };
  EXPECT_EQ(Remove("<remove certID=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\"/>"),
            StatusOnly("remove", -2147467259));
  EXPECT_EQ(store().repositories_deleted, 1);
}

}  // namespace
}  // namespace zr::certificateManagement
