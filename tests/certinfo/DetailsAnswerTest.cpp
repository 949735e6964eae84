/*
 * Checks the answer AnswerAllDetails writes for a whole repository. For a successful listing
 * nothing is spelled out: the fake repository and AsTree work from the same vector of Sample
 * certificates, and the streamed text must equal the text ReplyAfterWork gives for the complete
 * tree. For a failure the expected document is written out literally, a bare root element that
 * carries only the status.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "certinfo/DetailsAnswer.h"
#include "certinfo/DetailsDocument.h"
#include "certinfo/InfoStatus.h"
#include "service/StatusReply.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLDocument.h"

namespace zr::certificateInfo {
namespace {

using certificateManagement::testing::tMemoryOutputStream;

// Hands out the certificates it was given, then the status it was told to.
class tFakeDetailsRepo final : public certstore::iCertificateDetailsRepo {
 public:
  std::vector<certstore::tCertificateDetails> certificates;
  std::int32_t status = 0;

  std::int32_t GetDetails(const tav::Guid&, certstore::tCertificateDetails&) override { return -390111; }
  std::int32_t ForEachDetails(const std::function<void(const certstore::tCertificateDetails&)>& visit) override {
    for (const certstore::tCertificateDetails& details : certificates) {
      visit(details);
    }
    return status;
  }
  std::int32_t GetPem(const tav::Guid&, std::string&) override { return -390111; }
};

// The parity of n picks the shape. Sample(1) has type 2, alternative names, key usage, a chain, a
// finding and a verify error; Sample(0) and Sample(2) have type 1, are verified and leave those
// parts empty.
certstore::tCertificateDetails Sample(int n) {
  certstore::tCertificateDetails d;
  d.type = 1 + n % 2;
  d.version = 3;
  d.serial = "0" + std::to_string(n) + ":AB";
  d.signature_type = "sha256WithRSAEncryption";
  d.not_before = "2026-12-24T00:00:00Z";
  d.not_after = "2027-12-24T00:00:00Z";
  d.sha256 = "AA:BB";
  d.sha1 = "CC:DD";
  // Ampersands, angle brackets and quotes make both ways of writing escape text, so a difference
  // in escaping shows up in the comparison.
  d.subject = {"CN=a & b <" + std::to_string(n) + ">", {{"CN", "a & b"}, {"OU", "\"quoted\""}}};
  d.issuer = d.subject;
  if (n % 2 == 1) {
    d.alternative_names = {{"DNS", "x.example"}, {"IP", "192.0.2.1"}};
    d.key_usage_present = true;
    d.key_usage = {"Digital Signature"};
    d.chain = {{"CN=chain", "CN=root", "EE:FF", "2030-01-01T00:00:00Z"}};
    d.findings = {"expired"};
  }
  d.key_algorithm = "rsaEncryption";
  d.key_bits = 2048;
  d.verified = n % 2 == 0;
  d.verify_error = d.verified ? "" : "unable to get local issuer certificate";
  return d;
}

// What the whole tree, written by the status reply, gives.
std::string AsTree(const tFakeDetailsRepo& repo) {
  certificateManagement::tXMLDocument response(certificateManagement::tXMLElement(kDetailsRootName),
                                               certificateManagement::kXMLVersion,
                                               certificateManagement::kXMLEncoding);
  tDetailsWriter writer;
  for (const certstore::tCertificateDetails& details : repo.certificates) {
    writer.Append(details, response.GetRoot());
  }
  tMemoryOutputStream out;
  // The certificates are already in the tree, so the work callback has nothing to do and leaves
  // the status alone.
  certificateManagement::ReplyAfterWork(&out, response, 0, [](std::int32_t&) {});
  return out.Text();
}

TEST(DetailsAnswerTest, WrittenCertificateByCertificateAsTheWholeTreeWouldBe) {
  // No certificate tests the empty root, one tests only the even shape, and three puts the odd
  // shape between two even ones.
  for (const int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    tFakeDetailsRepo repo;
    for (int n = 0; n < count; ++n) {
      repo.certificates.push_back(Sample(n));
    }
    tMemoryOutputStream out;
    EXPECT_EQ(AnswerAllDetails(out, &repo), 0);
    EXPECT_EQ(out.MimeType(), "text/xml");
    EXPECT_EQ(out.Text(), AsTree(repo));
  }
}

TEST(DetailsAnswerTest, AFailureIsAnsweredWithItsStatusAndNothingOfTheList) {
  const std::string bare_prefix = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<certificateDetails status=\"";
  tMemoryOutputStream none;
  // The returned status and the one in the document must agree, here for a null repository.
  EXPECT_EQ(AnswerAllDetails(none, nullptr), kStatusNoRepository);
  EXPECT_EQ(none.Text(), bare_prefix + "-375200\"/>\n");

  tFakeDetailsRepo repo;
  repo.certificates = {Sample(0), Sample(1)};
  repo.status = -390112;  // the store failed after handing out two
  tMemoryOutputStream failed;
  // Both certificates have reached the visitor by the time the repository returns its status, yet
  // the text may hold no trace of them.
  EXPECT_EQ(AnswerAllDetails(failed, &repo), -390112);
  EXPECT_EQ(failed.Text(), bare_prefix + "-390112\"/>\n");
}

}  // namespace
}  // namespace zr::certificateInfo
