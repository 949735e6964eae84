#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// What `openssl x509` prints for a file, in the store's field forms.
tListedCertificate OpensslView(const std::string& path, bool der) {
  const std::string base = Quote(CERTSTORE_TEST_OPENSSL) + " x509 -noout -in " + Quote(path) +
                           (der ? " -inform DER" : "");
  tListedCertificate view;
  std::string text;
  EXPECT_EQ(RunCommand(base + " -text -certopt no_pubkey,no_sigdump,no_extensions", &text), 0) << path;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t version = line.find("Version: ");
    if (version != std::string::npos && view.version == 0) {
      view.version = std::stoi(line.substr(version + 9));
    }
    const std::size_t algorithm = line.find("Signature Algorithm: ");
    if (algorithm != std::string::npos && view.signature_type.empty()) {
      view.signature_type = line.substr(algorithm + 21);
    }
  }
  EXPECT_EQ(RunCommand(base + " -serial -dateopt iso_8601 -startdate -enddate", &text), 0);
  std::istringstream fields(text);
  while (std::getline(fields, line)) {
    std::string value = line.substr(line.find('=') + 1);
    if (line.rfind("serial=", 0) == 0) {
      view.serial.clear();
      for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        view.serial.push_back(static_cast<std::uint8_t>(std::stoi(value.substr(i, 2), nullptr, 16)));
      }
    } else {
      // "2026-12-22 15:13:03Z" into "2026-12-22T15:13:03Z"
      value[10] = 'T';
      (line.rfind("notBefore=", 0) == 0 ? view.not_before : view.not_after) = value;
    }
  }
  const char* const keys[6] = {"CN=", "C=", "ST=", "L=", "O=", "OU="};
  for (const char* which : {"-subject", "-issuer"}) {
    EXPECT_EQ(RunCommand(base + " " + which + " -nameopt sep_multiline,utf8,sname,-esc_msb", &text), 0);
    tListedName& name = std::strcmp(which, "-subject") == 0 ? view.subject : view.issuer;
    bool seen[6] = {};
    std::istringstream entries(text);
    while (std::getline(entries, line)) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos || start == 0) {
        continue;
      }
      for (int k = 0; k < 6; ++k) {
        if (!seen[k] && line.compare(start, std::strlen(keys[k]), keys[k]) == 0) {
          name.fields[k] = line.substr(start + std::strlen(keys[k]));
          seen[k] = true;
        }
      }
    }
  }
  return view;
}

void ExpectSameFields(const tListedCertificate& actual, const tListedCertificate& expected) {
  EXPECT_EQ(actual.version, expected.version);
  EXPECT_EQ(actual.not_before, expected.not_before);
  EXPECT_EQ(actual.not_after, expected.not_after);
  EXPECT_EQ(actual.signature_type, expected.signature_type);
  EXPECT_EQ(Hex(actual.serial), Hex(expected.serial));
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(actual.subject.fields[k], expected.subject.fields[k]);
    EXPECT_EQ(actual.issuer.fields[k], expected.issuer.fields[k]);
  }
}

// What only a file-backed store has, or no database at all.
using SqliteStoreTest = tStoreTest;
// Everything else, once per back end.
using CertificateStoreTest = tBothBackendsTest;
CERTSTORE_BOTH_BACKENDS(CertificateStoreTest);

TEST_F(SqliteStoreTest, LibraryExportsOnlyTheRepositoryFactories) {
  std::string symbols;
  ASSERT_EQ(RunCommand(Quote(CERTSTORE_TEST_NM) + " -D --defined-only " + Quote(CERTSTORE_TEST_LIBRARY), &symbols), 0);
  std::istringstream lines(symbols);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GetCertificateDetailsRepo", "GetCertificateHistoryRepo",
                                             "GetCertificateRepo"}));
  std::string soname;
  ASSERT_EQ(RunCommand("objdump -p " + Quote(CERTSTORE_TEST_LIBRARY) + " | grep SONAME", &soname), 0);
  EXPECT_NE(soname.find("libzrcertstor.so.1"), std::string::npos);
}

// Root may make the store before its service ever ran, the admin tool
// adding the first certificates: the files must still be the service's.
TEST_F(SqliteStoreTest, RootMakesTheStoreForTheOwnerOfItsDirectory) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand a file to another user";
  }
  const std::string database = DatabaseFile();
  const std::string directory = database.substr(0, database.rfind('/'));
  constexpr uid_t kService = 65534;
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chown(directory.c_str(), kService, kService), 0);
  ASSERT_NE(OpenRepo(), nullptr);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat info;
    ASSERT_EQ(::stat((database + suffix).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kService);
    EXPECT_EQ(info.st_gid, kService);
  }
}

TEST_F(SqliteStoreTest, DatabaseIsCreatedForItsOwnerOnlyInWalMode) {
  const std::string database = DatabaseFile();
  {
    tRepoPtr repo = OpenRepo();
    ASSERT_NE(repo, nullptr);
    struct stat info;
    ASSERT_EQ(::stat(database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(database.substr(0, database.rfind('/')).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    tav::Guid id;
    ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  }
  // The log and its index, kept between connections, hold the same data.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat info;
    ASSERT_EQ(::stat((database + suffix).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  std::string out;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const auto& [pragma, expected] : {std::pair<const char*, const char*>{"PRAGMA journal_mode", "wal"},
                                         {"PRAGMA user_version", "4"}}) {
    SCOPED_TRACE(pragma);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), expected);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

TEST_P(CertificateStoreTest, NoRepositoryWhenTheDatabaseCannotBeOpened) {
  std::vector<std::string> locations;
  if (GetParam() == tBackendKind::kSqlite) {
    WriteFileBytes(TempPath("not-a-dir"), "x");
    WriteFileBytes(TempPath("garbage.db"), std::string(4096, '\x5a'));
    const std::string newer = TempPath("newer.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    locations = {TempPath("not-a-dir/store.db"), TempPath("missing/deeper/store.db"), TempPath("garbage.db"),
                 newer};
  } else {
    // Made by hand: a repository would leave a connection in the pool that
    // checked the schema before it changed.
    const std::string newer = DatabaseFile();
    ASSERT_TRUE(RawSql("CREATE TABLE zrcertstor_schema (singleton boolean PRIMARY KEY DEFAULT true, "
                       "version integer NOT NULL); INSERT INTO zrcertstor_schema (version) VALUES (99)"));
    locations = {"host=" + TempPath("no-server") + " port=5432 dbname=x connect_timeout=2",
                 newer,
                 newer + " password=secret",
                 "postgresql://zrtest:secret@localhost/x",
                 newer + " sslmode='unterminated"};
  }
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    ::setenv(kDatabaseEnvironmentVariable, location.c_str(), 1);
    certificateManagement::iCertificateRepo* repo = reinterpret_cast<certificateManagement::iCertificateRepo*>(1);
    EXPECT_EQ(GetCertificateRepo(&repo), kStatusDatabaseError);
    EXPECT_EQ(repo, nullptr);
  }
}

TEST_P(CertificateStoreTest, FieldsMatchWhatOpensslPrints) {
  struct tCase {
    const char* file;
    bool der;
  } const cases[] = {
      {"rsa.pem", false},  {"rsa.der", true},     {"ec.pem", false},      {"ed.pem", false},
      {"v1.pem", false},   {"longserial.pem", false}, {"utf8.pem", false}, {"bmp.pem", false},
      {"expired.pem", false}, {"leaf.pem", false},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.file);
    FreshDatabase();
    tRepoPtr repo = OpenRepo();
    ASSERT_NE(repo, nullptr);
    tav::Guid id;
    ASSERT_EQ(repo->AddCertificate(Material(c.file).c_str(), id), kStatusOk);
    const std::vector<tListedCertificate> listed = List(*repo);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].type, certificateManagement::kCertificateTypeTrusted);
    ExpectSameFields(listed[0], OpensslView(Material(c.file), c.der));
  }
}

TEST_P(CertificateStoreTest, SpotValuesOfTheExtractedFields) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  for (const char* file : {"rsa.pem", "v1.pem", "ed.pem", "utf8.pem", "expired.pem"}) {
    ASSERT_EQ(repo->AddCertificate(Material(file).c_str(), id), kStatusOk) << file;
  }
  const std::vector<tListedCertificate> listed = List(*repo);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].signature_type, "sha256WithRSAEncryption");
  EXPECT_EQ(listed[0].serial, (std::vector<std::uint8_t>{0x12, 0x34}));
  EXPECT_EQ(listed[0].subject.fields[2], "Hessen");
  EXPECT_EQ(listed[1].version, 1);
  ASSERT_EQ(listed[1].serial.size(), 20u);  // no sign byte in front of 0x80
  EXPECT_EQ(listed[1].serial[0], 0x80);
  EXPECT_EQ(listed[1].subject.fields[5], "first");
  EXPECT_EQ(listed[2].signature_type, "ED25519");
  EXPECT_EQ(listed[3].subject.fields[0], "Zo\xC3\xAB \xE8\xAF\x81\xE4\xB9\xA6 \xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9");
  EXPECT_EQ(listed[4].not_before, "2020-01-01T00:00:00Z");
  EXPECT_EQ(listed[4].not_after, "2021-01-01T00:00:00Z");
}

TEST_P(CertificateStoreTest, IdentifiersAreRandomVersion4) {
  tRepoPtr repo = OpenRepo();
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    tav::Guid id;
    ASSERT_EQ(repo->AddCertificate(MakeCertificateFile(TempPath(""), "id" + std::to_string(i)).c_str(), id), kStatusOk);
    const std::string text = GuidText(id);
    EXPECT_EQ(text[15], '4') << text;                             // version nibble
    EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // variant
    EXPECT_NE(id, tav::Guid()) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST_P(CertificateStoreTest, TolerantPemLayoutsReadTheSameCertificate) {
  tRepoPtr reference_repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(reference_repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  const tListedCertificate reference = List(*reference_repo).at(0);
  for (const char* file : {"crlf.pem", "bom.pem", "blanklines.pem", "surrounded.pem", "atbound.pem"}) {
    SCOPED_TRACE(file);
    FreshDatabase();
    tRepoPtr repo = OpenRepo();
    ASSERT_EQ(repo->AddCertificate(Material(file).c_str(), id), kStatusOk);
    const std::vector<tListedCertificate> listed = List(*repo);
    ASSERT_EQ(listed.size(), 1u);
    ExpectSameFields(listed[0], reference);
  }
}

TEST_P(CertificateStoreTest, UnusableFilesAreRefusedAndLeaveTheStoreEmpty) {
  ::mkdir(TempPath("a-directory").c_str(), 0700);
  struct tCase {
    std::string path;
    std::int32_t status;
  } const cases[] = {
      {TempPath("missing.pem"), kStatusFileUnreadable},
      {TempPath("a-directory"), kStatusFileUnreadable},
      {"", kStatusFileUnreadable},
      {Material("empty.pem"), kStatusNotACertificate},
      {Material("garbage.bin"), kStatusNotACertificate},
      {Material("truncated.der"), kStatusNotACertificate},
      {Material("truncated.pem"), kStatusNotACertificate},
      {Material("trailing.der"), kStatusNotACertificate},
      {Material("ec.key"), kStatusNotACertificate},
      {Material("ec.p12"), kStatusNotACertificate},
      {Material("oversized.pem"), kStatusFileTooLarge},
      {Material("two.pem"), kStatusMoreThanOneCertificate},
      {Material("chain.pem"), kStatusMoreThanOneCertificate},
  };
  tRepoPtr repo = OpenRepo();
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.path);
    tav::Guid id;
    const tav::Guid before = id;
    EXPECT_EQ(repo->AddCertificate(c.path.c_str(), id), c.status);
    EXPECT_EQ(id, before);
  }
  // A path with a zero byte inside must not open the file named by its prefix.
  const std::string prefixed = Material("rsa.pem") + std::string(1, '\0') + "x";
  tav::Guid id;
  EXPECT_EQ(repo->AddCertificate(tav::String(prefixed.data(), static_cast<std::uint32_t>(prefixed.size())), id),
            kStatusFileUnreadable);
  EXPECT_TRUE(List(*repo).empty());
}

TEST_P(CertificateStoreTest, TheSameCertificateIsStoredOnce) {
  tRepoPtr repo = OpenRepo();
  tav::Guid first;
  ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), first), kStatusOk);
  for (const char* file : {"rsa.pem", "rsa.der", "crlf.pem"}) {
    SCOPED_TRACE(file);
    tav::Guid again;
    EXPECT_EQ(repo->AddCertificate(Material(file).c_str(), again), kStatusAlreadyInStore);
  }
  tav::Guid with_key;
  EXPECT_EQ(repo->AddCertificateWithKey(Material("rsa.pem").c_str(), Material("rsa.key").c_str(), kPassword, with_key),
            kStatusAlreadyInStore);
  ASSERT_EQ(List(*repo).size(), 1u);
  // Once removed it may come back, under a new identifier.
  ASSERT_EQ(repo->RemoveCertificate(first), kStatusOk);
  tav::Guid second;
  ASSERT_EQ(repo->AddCertificate(Material("rsa.der").c_str(), second), kStatusOk);
  EXPECT_NE(first, second);
}

TEST_P(CertificateStoreTest, NamesWithForbiddenCharactersListAsWellFormedText) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificate(Material("nul.der").c_str(), id), kStatusOk);
  const tListedCertificate listed = List(*repo).at(0);
  EXPECT_EQ(listed.subject.fields[0], "nul\xEF\xBF\xBD" "byte");
  EXPECT_EQ(listed.subject.fields[4], "ctl\xEF\xBF\xBD" "char");
  EXPECT_EQ(listed.issuer.fields[0], listed.subject.fields[0]);
}

// A database written by other software, or damaged, may hold any bytes.
TEST_P(CertificateStoreTest, TextsReadFromTheDatabaseAreCheckedAgain) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  // PostgreSQL holds only valid UTF-8 in a text column; control characters
  // are still no XML text.
  const bool sqlite = GetParam() == tBackendKind::kSqlite;
  ASSERT_TRUE(RawSql(sqlite ? "UPDATE certificate SET subject_cn = CAST(X'4100014280FF' AS TEXT), issuer_o = 'clean'"
                            : "UPDATE certificate SET subject_cn = E'A\\x01B\\x1F', issuer_o = 'clean'"));
  const tListedCertificate listed = List(*repo).at(0);
  EXPECT_EQ(listed.subject.fields[0], sqlite ? "A\xEF\xBF\xBD\xEF\xBF\xBD" "B\xEF\xBF\xBD\xEF\xBF\xBD"
                                             : "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
  EXPECT_EQ(listed.issuer.fields[4], "clean");
}

TEST_P(CertificateStoreTest, ListingKeepsOrderOfAdditionAcrossRemovals) {
  tRepoPtr repo = OpenRepo();
  std::vector<tav::Guid> ids(4);
  const char* files[] = {"rsa.pem", "ec.pem", "ed.pem", "v1.pem"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(repo->AddCertificate(Material(files[i]).c_str(), ids[i]), kStatusOk);
  }
  ASSERT_EQ(repo->RemoveCertificate(ids[1]), kStatusOk);
  ASSERT_EQ(repo->AddCertificate(Material(files[3]).c_str(), ids[3]), kStatusOk);
  ASSERT_EQ(repo->AddCertificate(Material(files[1]).c_str(), ids[1]), kStatusOk);
  std::vector<tav::Guid> order;
  for (const tListedCertificate& c : List(*repo)) {
    order.push_back(c.id);
  }
  EXPECT_EQ(order, (std::vector<tav::Guid>{ids[0], ids[2], ids[3], ids[1]}));
}

TEST_P(CertificateStoreTest, AnOpenListingOutlivesChangesByOthers) {
  tRepoPtr writer = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(writer->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  tRepoPtr reader = OpenRepo();
  EXPECT_EQ(reader->CertificatesBegin(), reader->CertificatesEnd());
  reader->OpenCertificateList();
  ASSERT_EQ(reader->CertificatesEnd() - reader->CertificatesBegin(), 1);
  const certificateManagement::iCertificate* held = *reader->CertificatesBegin();
  const certificateManagement::iCertificateName& subject = held->GetSubjectName();
  ASSERT_EQ(writer->RemoveCertificate(id), kStatusOk);
  EXPECT_EQ(held->GetCertificateId(), id);
  EXPECT_EQ(ToStd(subject.GetCommonName()), "RSA Test Root");
  // Opening again shows the current state; closing ends the listing.
  reader->OpenCertificateList();
  EXPECT_EQ(reader->CertificatesBegin(), reader->CertificatesEnd());
  EXPECT_NE(reader->CertificatesBegin(), nullptr);
  reader->CloseCertificateList();
  EXPECT_EQ(reader->CertificatesBegin(), reader->CertificatesEnd());
}

TEST_P(CertificateStoreTest, RemovalOfUnknownIdentifiers) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
  EXPECT_EQ(repo->RemoveCertificate(tav::Guid()), kStatusNotFound);
  ASSERT_EQ(repo->RemoveCertificate(id), kStatusOk);
  EXPECT_EQ(repo->RemoveCertificate(id), kStatusNotFound);
  EXPECT_TRUE(List(*repo).empty());
}

TEST_F(SqliteStoreTest, StatusesStayClearOfThePluginsOwn) {
  const std::int32_t ours[] = {kStatusFileUnreadable, kStatusFileTooLarge, kStatusNotACertificate,
                               kStatusMoreThanOneCertificate, kStatusAlreadyInStore, kStatusKeyUnreadable,
                               kStatusWrongPassword, kStatusNoPrivateKey, kStatusKeyMismatch,
                               kStatusEmptyPassword, kStatusNotFound, kStatusDatabaseError,
                               kStatusKeyCostExceeded, kStatusInternalError};
  const std::int32_t theirs[] = {0, -201380, -375200, -375201, -200467, -1967362027, -201039,
                                 -2147467259, -2147024882, -1967362041, -1967362033, -1967361996,
                                 -1967361998, -1967362012};
  std::set<std::int32_t> distinct(std::begin(ours), std::end(ours));
  EXPECT_EQ(distinct.size(), std::size(ours));
  for (std::int32_t status : theirs) {
    EXPECT_EQ(distinct.count(status), 0u) << status;
  }
}

}  // namespace
}  // namespace zr::certstore::testing
