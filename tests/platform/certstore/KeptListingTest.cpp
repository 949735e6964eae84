#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

// A connection keeps the listing it read last and hands it out again while
// the store is unchanged. Each row changes the store in one way a user can,
// after the listing's connection has read it, and the next listing on that
// connection must show exactly what a connection that never listed reads.
class KeptListingTest : public tStoreTest {
 public:
  // For the table's rows.
  tRepoPtr Repo() { return OpenRepo(); }
  const std::string& Database() const { return DatabaseFile(); }
  int Tool(const std::string& arguments, std::string* output) {
    return RunCommand(Quote(CERTSTORE_TEST_ADMIN_TOOL) + " " + arguments + " 2>&1 </dev/null", output);
  }

 protected:
  // What a listing shows of each certificate, in its order.
  static std::vector<std::string> Shown(const std::vector<tListedCertificate>& listed) {
    std::vector<std::string> shown;
    for (const tListedCertificate& c : listed) {
      shown.push_back(GuidText(c.id) + " " + c.subject.fields[0] + " / " + c.issuer.fields[4]);
    }
    return shown;
  }

  // Read through a connection of its own, outside the pool.
  std::vector<std::string> ShownByANewConnection() {
    tCertificateRepo fresh(internal::tCertificateStore::Open(DatabaseFile()));
    return Shown(List(fresh));
  }
};

TEST_F(KeptListingTest, EveryKindOfChangeShowsInTheNextListing) {
  struct tCase {
    const char* name;
    // Changes the store; `lister` is the repository that listed last and may
    // be replaced by the one to list next.
    std::function<void(KeptListingTest&, tRepoPtr& lister, const std::vector<tav::Guid>& ids)> change;
  };
  const tCase cases[] = {
      {"add through the listing's repository",
       [](KeptListingTest&, tRepoPtr& lister, const std::vector<tav::Guid>&) {
         tav::Guid id;
         ASSERT_EQ(lister->AddCertificate(Material("ed.pem").c_str(), id), kStatusOk);
       }},
      {"removal through the listing's repository",
       [](KeptListingTest&, tRepoPtr& lister, const std::vector<tav::Guid>& ids) {
         ASSERT_EQ(lister->RemoveCertificate(ids[0]), kStatusOk);
       }},
      {"add through another repository open at the same time",
       [](KeptListingTest& test, tRepoPtr&, const std::vector<tav::Guid>&) {
         tRepoPtr other = test.Repo();
         tav::Guid id;
         ASSERT_EQ(other->AddCertificate(Material("ed.pem").c_str(), id), kStatusOk);
       }},
      {"removal by a later request on the same pooled connection",
       [](KeptListingTest& test, tRepoPtr& lister, const std::vector<tav::Guid>& ids) {
         lister.reset();
         tRepoPtr next = test.Repo();
         ASSERT_EQ(next->RemoveCertificate(ids[1]), kStatusOk);
         next.reset();
         lister = test.Repo();
       }},
      {"a text rewritten in place by another connection, the count unchanged",
       [](KeptListingTest& test, tRepoPtr&, const std::vector<tav::Guid>&) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(test.Database().c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "UPDATE certificate SET issuer_o = 'Rewritten' WHERE seq = 1", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       }},
      {"add by the admin tool in another process",
       [](KeptListingTest& test, tRepoPtr&, const std::vector<tav::Guid>&) {
         std::string out;
         ASSERT_EQ(test.Tool("add " + Quote(Material("ed.pem")), &out), 0) << out;
       }},
      {"removal by the admin tool in another process",
       [](KeptListingTest& test, tRepoPtr&, const std::vector<tav::Guid>& ids) {
         std::string out;
         ASSERT_EQ(test.Tool("remove " + Quote(GuidText(ids[0])), &out), 0) << out;
       }},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDatabase();
    tRepoPtr lister = OpenRepo();
    std::vector<tav::Guid> ids(2);
    ASSERT_EQ(lister->AddCertificate(Material("rsa.pem").c_str(), ids[0]), kStatusOk);
    ASSERT_EQ(lister->AddCertificate(Material("ec.pem").c_str(), ids[1]), kStatusOk);
    const std::vector<std::string> before = Shown(List(*lister));
    ASSERT_EQ(before.size(), 2u);
    // Unchanged, the same objects come back: the listing was kept, so the
    // change below is what decides whether it is read again.
    lister->OpenCertificateList();
    const certificateManagement::iCertificate* kept = *lister->CertificatesBegin();
    lister->CloseCertificateList();
    lister->OpenCertificateList();
    EXPECT_EQ(*lister->CertificatesBegin(), kept);
    lister->CloseCertificateList();

    c.change(*this, lister, ids);
    const std::vector<std::string> after = Shown(List(*lister));
    EXPECT_NE(after, before);
    EXPECT_EQ(after, ShownByANewConnection());
  }
}

}  // namespace
}  // namespace zr::certstore::testing
