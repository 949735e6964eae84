#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/tCertificateListing.h"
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

  // Whether listing twice, unchanged, hands out the same objects: the first
  // listing was kept.
  static bool HandsOutTheSameListing(certificateManagement::iCertificateRepo& repo) {
    repo.OpenCertificateList();
    const certificateManagement::iCertificate* first = *repo.CertificatesBegin();
    repo.CloseCertificateList();
    repo.OpenCertificateList();
    const bool same = *repo.CertificatesBegin() == first;
    repo.CloseCertificateList();
    return same;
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
    EXPECT_TRUE(HandsOutTheSameListing(*lister));

    c.change(*this, lister, ids);
    const std::vector<std::string> after = Shown(List(*lister));
    EXPECT_NE(after, before);
    EXPECT_EQ(after, ShownByANewConnection());
  }
}

// Connections that read the same rows hand out one copy of them; a change
// gives the connection that reads it rows of its own, which the others take
// up once they read the change too.
TEST_F(KeptListingTest, ConnectionsThatReadTheSameRowsShareThem) {
  {
    tRepoPtr repo = OpenRepo();
    tav::Guid id;
    ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
    ASSERT_EQ(repo->AddCertificate(Material("ec.pem").c_str(), id), kStatusOk);
  }
  tCertificateRepo a(internal::tCertificateStore::Open(DatabaseFile()));
  tCertificateRepo b(internal::tCertificateStore::Open(DatabaseFile()));
  // The first certificate each hands out, its listing kept when it returns.
  const auto first = [](certificateManagement::iCertificateRepo& repo) {
    repo.OpenCertificateList();
    const certificateManagement::iCertificate* certificate = *repo.CertificatesBegin();
    repo.CloseCertificateList();
    return certificate;
  };
  const certificateManagement::iCertificate* shared = first(a);
  EXPECT_EQ(first(b), shared);

  // Same count, one text rewritten: b must not be handed a's rows, nor a b's.
  ASSERT_TRUE(RawSql("UPDATE certificate SET issuer_o = 'Rewritten' WHERE seq = 1"));
  const std::vector<std::string> changed = ShownByANewConnection();
  EXPECT_EQ(Shown(List(b)), changed);
  b.CloseCertificateList();
  const certificateManagement::iCertificate* rewritten = first(b);
  EXPECT_NE(rewritten, shared);
  EXPECT_EQ(first(a), rewritten);
  EXPECT_EQ(Shown(List(a)), changed);
}

// Listings too large for every connection to keep its own share one
// allowance for the process: kept and handed out again while they fit, never
// beyond it, charged once however many connections share them, and giving
// their share back once the store has changed.
TEST_F(KeptListingTest, LargeListingsShareOneAllowance) {
  {
    tRepoPtr repo = OpenRepo();
    tav::Guid id;
    ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
    ASSERT_EQ(repo->AddCertificate(Material("ec.pem").c_str(), id), kStatusOk);
  }
  // Copies of the first row under new identifiers, `count` of them.
  const auto copy = [this](int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabaseFile().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO certificate (id, type, fingerprint, der, version, not_before, "
        "not_after, signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, "
        "issuer_ou, subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou) "
        "SELECT randomblob(16), type, randomblob(32), der, version, not_before, not_after, "
        "signature_type, serial, issuer_cn, issuer_c, issuer_st, issuer_l, issuer_o, issuer_ou, "
        "subject_cn, subject_c, subject_st, subject_l, subject_o, subject_ou "
        "FROM (SELECT * FROM certificate ORDER BY seq LIMIT 1), n";
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  };
  // Until a listing is well past what every connection keeps.
  copy(2998);
  constexpr std::size_t kRows = 2 + 2998;

  struct tAllowance {
    ~tAllowance() { tCertificateListing::SetSharedAllowance(std::size_t{32} << 20); }
  } restore;
  // Connections of this test's own, outside the pool: the allowance and its
  // count are those of the store code linked into this test. `db` is the
  // connection's SQLite handle.
  const auto connection = [this](sqlite3*& db) {
    std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(DatabaseFile());
    db = store->Handle();
    return std::make_unique<tCertificateRepo>(std::move(store));
  };
  // A listing is kept when it is closed.
  const auto list_and_close = [this](certificateManagement::iCertificateRepo& repo) {
    const std::size_t count = List(repo).size();
    repo.CloseCertificateList();
    return count;
  };
  // What the connection holds of the database's pages.
  const auto cached = [](sqlite3* db) {
    int now = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0), SQLITE_OK);
    return static_cast<std::size_t>(now);
  };
  const std::size_t others = tCertificateListing::SharedBytes();
  // One listing alone, under the default allowance: kept and handed out
  // again, and the pages it was read from given back.
  sqlite3* first_db = nullptr;
  sqlite3* second_db = nullptr;
  sqlite3* third_db = nullptr;
  std::unique_ptr<tCertificateRepo> first = connection(first_db);
  ASSERT_EQ(list_and_close(*first), kRows);
  const std::size_t one = tCertificateListing::SharedBytes() - others;
  ASSERT_GT(one, std::size_t{1} << 20) << "the listing is not one of the large ones";
  EXPECT_TRUE(HandsOutTheSameListing(*first));
  EXPECT_LT(cached(first_db), std::size_t{64} << 10);

  // Connections reading the same rows charge them once.
  std::unique_ptr<tCertificateRepo> second = connection(second_db);
  std::unique_ptr<tCertificateRepo> third = connection(third_db);
  for (tCertificateRepo* repo : {second.get(), third.get()}) {
    EXPECT_EQ(list_and_close(*repo), kRows);
  }
  EXPECT_EQ(tCertificateListing::SharedBytes(), others + one);

  // Room for two: three connections that each read other rows keep two
  // listings. The one left out keeps the pages it read instead.
  tCertificateListing::SetSharedAllowance(others + 2 * one + one / 2);
  ASSERT_TRUE(RawSql("UPDATE certificate SET issuer_o = 'Second' WHERE seq = 1"));
  ASSERT_EQ(list_and_close(*second), kRows);
  const std::size_t two = tCertificateListing::SharedBytes() - others - one;
  ASSERT_GT(two, one / 2);
  ASSERT_TRUE(RawSql("UPDATE certificate SET issuer_o = 'Third' WHERE seq = 1"));
  EXPECT_EQ(list_and_close(*third), kRows);
  EXPECT_EQ(tCertificateListing::SharedBytes(), others + one + two);
  EXPECT_GT(cached(third_db), std::size_t{256} << 10);

  // A change makes every kept listing stale, and this one leaves listings
  // small enough for every connection to keep: once each connection has read
  // again, nothing is charged, or a stale listing kept its share.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(DatabaseFile().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "DELETE FROM certificate WHERE seq NOT IN "
                         "(SELECT seq FROM certificate ORDER BY seq LIMIT 1000)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (tCertificateRepo* repo : {third.get(), second.get(), first.get()}) {
    EXPECT_EQ(list_and_close(*repo), 1000u);
  }
  EXPECT_EQ(tCertificateListing::SharedBytes(), others);
  EXPECT_EQ(Shown(List(*first)), ShownByANewConnection());
}

}  // namespace
}  // namespace zr::certstore::testing
