/*
 * Sends certificate uploads through the fake host and follows them to the fake store. The XML in
 * the form field "request" names the certificate file and, if wanted, a key file with its
 * password; these names are matched against the client's file names, and the store is given the
 * paths of the matching uploads. Upload() replaces files and form field on each call, so one test
 * can send several requests. A result returned by the store is answered under "uploadResponse",
 * whereas failures before it, or an exception from it, come back under "upload".
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/handlers/PluginTest.h"

namespace zr::certificateManagement {
namespace {

using fakehost::kDeclaration;
using fakehost::StatusOnly;

const char kNewId[] = "{11111111-2222-3333-4444-555555555555}";

class UploadTest : public PluginTest {
 protected:
  // The base class resets the store, so the identifier has to be set after its SetUp().
  void SetUp() override {
    PluginTest::SetUp();
    store().added_id = fakestore::GuidFrom(kNewId);
  }

  // Uploads the files, named by the client as given, at /up/0, /up/1, ...
  static std::string Upload(const char* request, const std::vector<std::wstring>& names) {
    host().has_list = true;
    host().uploads.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The path carries the position in the list, so the store's call record shows which upload
      // was picked for which role.
      host().uploads.push_back({L"/up/" + std::to_wstring(i), names[i], L"file", 0});
    }
    host().form_fields.clear();
    // A null request leaves the form field out altogether, which is not the same as sending an
    // empty one.
    if (request != nullptr) {
      host().form_fields["request"] = fakehost::MakeItem(request);
    }
    return Serve(L"certificateUploadCertificate");
  }

  static std::string Added() {
    return kDeclaration + "<uploadResponse certID=\"" + kNewId + "\" status=\"0\"/>\n";
  }
};

TEST_F(UploadTest, ACertificateAlone) {
  // The request says "cert" and the client "CERT": file names are matched without regard to letter
  // case.
  EXPECT_EQ(Upload("<upload certfile=\"cert\"/>", {L"CERT"}), Added());
  EXPECT_EQ(store().calls, (Calls{"GetCertificateRepo", "AddCertificate(/up/0)"}));
  // The file list is fetched and released before the form field is read. The field has 25
  // characters, and the closing zero makes 26.
  EXPECT_EQ(host().CallTexts(),
            (Calls{"ReadRequestVariable(REMOTE_ADDR, size)", "GetHandlerName",
                   "ReadUploadedFilesList", "GetFirst", "Release", "ReadFormData(request, size)",
                   "ReadFormData(request, 26)", "SetHTTPResponseMimeType(text/xml)",
                   "WriteOutput", "FlushOutput"}));
}

TEST_F(UploadTest, ACertificateWithItsKey) {
  // The key is uploaded first, so files are assigned by name and not by position. The element name
  // may be in upper case, and the password arrives with its entity decoded.
  EXPECT_EQ(Upload("<upload certfile=\"cert\"><PRIVATE keyfile=\"key\" password=\"pw &amp; x\"/>"
                   "</upload>",
                   {L"key", L"cert"}),
            Added());
  EXPECT_EQ(store().calls,
            (Calls{"GetCertificateRepo", "AddCertificateWithKey(/up/1, /up/0, pw & x)"}));
}

TEST_F(UploadTest, OneNameForCertificateAndKeyIsTakenInOrder) {
  // With equal names the first upload becomes the certificate and the second the key. An empty
  // password is accepted here, while a missing one is rejected below.
  EXPECT_EQ(Upload("<u certfile=\"same\"><private keyfile=\"same\" password=\"\"/></u>",
                   {L"same", L"same"}),
            Added());
  EXPECT_EQ(store().calls.back(), "AddCertificateWithKey(/up/0, /up/1, )");
}

TEST_F(UploadTest, RequestsThatDoNotReachTheStore) {
  const char* cert_only = "<upload certfile=\"cert\"/>";
  const char* with_key = "<upload certfile=\"cert\"><private keyfile=\"key\" password=\"p\"/></upload>";
  // A request lacking a needed part gives -201039. Files that do not match the request one to one
  // give -375201: with a key asked for, {cert, key} would fit, but {cert, key, key} has one too
  // many. The file with the empty name must not pass for a key when the request names none.
  struct Case {
    const char* what;
    const char* request;
    std::vector<std::wstring> files;
    std::int32_t status;
  } cases[] = {
      {"no request field", nullptr, {L"cert"}, -201039},
      {"no certfile", "<upload keyfile=\"cert\"/>", {L"cert"}, -201039},
      {"child not private", "<upload certfile=\"cert\"><key keyfile=\"k\" password=\"p\"/></upload>",
       {L"cert"}, -201039},
      {"no keyfile", "<upload certfile=\"cert\"><private password=\"p\"/></upload>", {L"cert"},
       -201039},
      {"no password", "<upload certfile=\"cert\"><private keyfile=\"key\"/></upload>",
       {L"cert", L"key"}, -201039},
      {"two children",
       "<upload certfile=\"cert\"><private keyfile=\"key\" password=\"p\"/><x/></upload>",
       {L"cert", L"key"}, -2147467259},
      {"no files", cert_only, {}, -375201},
      {"an unrelated file", cert_only, {L"cert", L"other"}, -375201},
      {"the certificate twice", cert_only, {L"cert", L"cert"}, -375201},
      {"a key nobody asked for", cert_only, {L"cert", L""}, -375201},
      {"the key twice", with_key, {L"cert", L"key", L"key"}, -375201},
      {"no certificate", with_key, {L"key"}, -375201},
      {"the key missing", with_key, {L"cert"}, -375201},
      {"key and an unrelated file", with_key, {L"cert", L"key", L"third"}, -375201},
      {"request field not XML", "<upload certfile=", {L"cert"}, -1967362027},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Upload(c.request, c.files), StatusOnly("upload", c.status));
  }
  // None of the cases got as far as asking for a repository.
  EXPECT_TRUE(store().calls.empty());
}

TEST_F(UploadTest, FilesThatCannotBeFetched) {
  host().list_result = -9;
  EXPECT_EQ(Upload("<upload certfile=\"cert\"/>", {L"cert"}), StatusOnly("upload", -9));
  // The list has to be released although the host reported a failure for it.
  EXPECT_EQ(host().lists_released, 1);
}

// The count at byte 16 sizes the records' storage before any is copied.
TEST_F(UploadTest, AHostCountTooLargeForTheRecordsIsAFailure) {
  // Upload() replaces the files but does not touch this count, so it can be set beforehand.
  host().list_count = 0xFFFFFFFFu;
  EXPECT_EQ(Upload("<upload certfile=\"cert\"/>", {L"cert"}), StatusOnly("upload", -1967362041));
  EXPECT_EQ(host().lists_released, 1);
  EXPECT_TRUE(store().calls.empty());
}

TEST_F(UploadTest, NoRepository) {
  store().has_repository = false;
  EXPECT_EQ(Upload("<upload certfile=\"cert\"/>", {L"cert"}), StatusOnly("upload", -375200));
}

TEST_F(UploadTest, AFailedAddAnswersWithoutAnIdentifier) {
  store().add_result = -4711;
  EXPECT_EQ(Upload("<upload certfile=\"cert\"/>", {L"cert"}),
            StatusOnly("uploadResponse", -4711));
  // The variant with a key goes through another store function and has to give the same answer. In
  // both, the certID attribute is missing, as there is no new certificate to name.
  EXPECT_EQ(Upload("<upload certfile=\"cert\"><private keyfile=\"k\" password=\"p\"/></upload>",
                   {L"cert", L"k"}),
            StatusOnly("uploadResponse", -4711));
}

TEST_F(UploadTest, AStoreThatRaisesIsReportedAsAFailure) {
  store().raise_in = "AddCertificate";
  store().raise = [] { throw std::runtime_error("full"); };
  // The root stays "upload", unlike for a failure the store returns, because the exception arrives
  // before there is a result to report.
  EXPECT_EQ(Upload("<upload certfile=\"cert\"/>", {L"cert"}), StatusOnly("upload", -2147467259));
  EXPECT_EQ(store().repositories_deleted, 1);
}

}  // namespace
}  // namespace zr::certificateManagement
