#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tests/platform/certstore/PostgresTestServer.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

// Runs the tool on a terminal of its own, types `typed` once the password
// prompt shows, and returns all the terminal displayed. Gives up after 30 s.
std::string OnTerminal(const std::vector<std::string>& arguments, const std::string& typed, int& exit_status) {
  std::vector<char*> argv{const_cast<char*>(CERTSTORE_TEST_ADMIN_TOOL)};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::execv(CERTSTORE_TEST_ADMIN_TOOL, argv.data());
    ::_exit(127);
  }
  exit_status = -1;
  if (child < 0) {
    return std::string();
  }
  std::string shown;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) {
      continue;
    }
    char buffer[512];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) {
      break;  // the tool has ended and closed its side
    }
    shown.append(buffer, static_cast<std::size_t>(n));
    if (!answered && shown.find("Password: ") != std::string::npos) {
      answered = ::write(terminal, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    }
  }
  ::kill(child, SIGKILL);  // a no-op unless it hung
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(terminal);
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

// The tool finds the database through the environment the fixture set.
class AdminToolTest : public tStoreTest {
 protected:
  int Tool(const std::string& arguments, std::string* output, const std::string& input = "") {
    return RunAdminTool(arguments, output, input);
  }
};

TEST_F(AdminToolTest, AddListAndRemoveShareTheLibrarysStore) {
  std::string out;
  ASSERT_EQ(Tool("add " + Quote(Material("rsa.pem")), &out), 0) << out;
  ASSERT_EQ(out.size(), 39u) << out;
  const std::string id = out.substr(0, 38);
  const std::vector<tListedCertificate> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(GuidText(listed[0].id), id);

  ASSERT_EQ(Tool("list", &out), 0) << out;
  EXPECT_NE(out.find(id), std::string::npos) << out;
  EXPECT_NE(out.find("RSA Test Root"), std::string::npos) << out;
  EXPECT_NE(out.find("trusted"), std::string::npos) << out;

  EXPECT_EQ(Tool("add " + Quote(Material("rsa.der")), &out), 1);
  EXPECT_NE(out.find(std::to_string(kStatusAlreadyInStore)), std::string::npos) << out;
  ASSERT_EQ(Tool("remove " + Quote(id), &out), 0) << out;
  EXPECT_EQ(Tool("remove " + Quote(id), &out), 1);
  EXPECT_NE(out.find(std::to_string(kStatusNotFound)), std::string::npos) << out;
  EXPECT_TRUE(List().empty());
}

// A name that would otherwise end its line and forge one of its own (a
// common name holds at most 64 characters).
TEST_F(AdminToolTest, ListShowsOneLinePerCertificateWhateverTheNames) {
  const std::string forged = "{00000000-0000-0000-0000-000000000000} v3";
  const std::string crafted = "x\r\n" + forged + "\t\\n\x7F\xC2\x9B[2J";
  std::string out;
  ASSERT_EQ(Tool("add " + Quote(MakeCertificateFile(TempPath(""), crafted)), &out), 0) << out;
  ASSERT_EQ(Tool("add " + Quote(Material("rsa.pem")), &out), 0) << out;

  ASSERT_EQ(Tool("list", &out), 0) << out;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  const std::string shown = "x\\r\\n" + forged + "\\t\\\\n\\x7F\\x9B[2J";
  EXPECT_NE(out.find("subject CN=" + shown + "  issuer CN=" + shown + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("RSA Test Root"), std::string::npos) << out;
}

TEST_F(AdminToolTest, KeyPasswordIsReadFromStandardInput) {
  struct tCase {
    const char* input;
    int exit_status;
    std::string message;
  } const cases[] = {
      {"wrong\n", 1, std::to_string(kStatusWrongPassword)},
      {"\n", 1, std::to_string(kStatusEmptyPassword)},
      {"", 1, "no password"},
      {"correct horse\r\n", 0, ""},
  };
  const std::string arguments = "add " + Quote(Material("ec.pem")) + " " + Quote(Material("ec.p8enc.pem"));
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    EXPECT_EQ(Tool(arguments, &out, c.input), c.exit_status) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("horse"), std::string::npos) << out;
  }
  const std::vector<tListedCertificate> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].type, certificateManagement::kCertificateTypeClient);
}

TEST_F(AdminToolTest, PasswordPromptOnATerminalDoesNotEcho) {
  int exit_status = 0;
  const std::string shown =
      OnTerminal({"add", Material("ec.pem"), Material("ec.p8enc.pem")}, std::string(kPassword) + "\n", exit_status);
  EXPECT_EQ(exit_status, 0) << shown;
  EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("horse"), std::string::npos) << shown;
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(AdminToolTest, ExportedTrustedCertificatesServeAsCAfile) {
  std::string out;
  for (const char* file : {"rsa.pem", "ed.der"}) {
    ASSERT_EQ(Tool("add " + Quote(Material(file)), &out), 0) << out;
  }
  ASSERT_EQ(Tool("add " + Quote(Material("ec.pem")) + " " + Quote(Material("ec.p8.der")), &out, "pw\n"), 0) << out;
  const std::string bundle = TempPath("bundle.pem");
  ASSERT_EQ(Tool("export-trusted " + Quote(bundle), &out), 0) << out;
  std::string to_stdout;
  ASSERT_EQ(RunCommand(Quote(CERTSTORE_TEST_ADMIN_TOOL) + " export-trusted", &to_stdout), 0);
  EXPECT_EQ(to_stdout, ReadFileBytes(bundle));

  struct tCase {
    const char* file;
    bool trusted;
  } const cases[] = {{"rsa.pem", true}, {"ed.pem", true}, {"ec.pem", false}};
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.file);
    const int verdict = RunCommand(Quote(CERTSTORE_TEST_OPENSSL) + " verify -CAfile " + Quote(bundle) + " " +
                                       Quote(Material(c.file)) + " 2>&1",
                                   &out);
    EXPECT_EQ(verdict == 0, c.trusted) << out;
  }
}

TEST_F(AdminToolTest, MisuseIsAnsweredWithUsage) {
  for (const char* arguments : {"", "list extra", "add", "add a b c", "remove", "remove 5DCB1616-8ADE-4496-8D70-895D84034A17",
                                "export-trusted a b", "frobnicate"}) {
    SCOPED_TRACE(arguments);
    std::string out;
    EXPECT_EQ(Tool(arguments, &out), 2) << out;
  }
}

struct tStored {
  std::string id;
  std::int32_t type;
  std::vector<std::uint8_t> der;
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key_at_rest;
  bool operator==(const tStored& other) const {
    return id == other.id && type == other.type && der == other.der && chain == other.chain &&
           key_at_rest == other.key_at_rest;
  }
};

// Everything a store holds, in its order, as the store layer reads it.
std::vector<tStored> Everything(const std::string& location) {
  std::vector<tStored> all;
  std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(location);
  EXPECT_NE(store, nullptr) << location;
  if (store == nullptr) {
    return all;
  }
  std::vector<std::pair<internal::tIdentifier, std::int32_t>> rows;
  EXPECT_EQ(store->ForEachCertificate([&](const internal::tListedRow& row) { rows.emplace_back(row.id, row.type); }),
            kStatusOk);
  for (const auto& [id, type] : rows) {
    tStored one{GuidText(ToGuid(id)), type, {}, {}, {}};
    EXPECT_EQ(store->CertificateMaterial(id, one.der, one.chain, one.key_at_rest), kStatusOk);
    all.push_back(one);
  }
  return all;
}

// A host's SQLite store, then a second one, into one PostgreSQL database:
// identifiers, order, chains and keys at rest come over byte for byte.
TEST_F(AdminToolTest, MigrateCopiesSqliteStoresIntoPostgresql) {
  tPostgresTestServer& server = tPostgresTestServer::Shared();
  CERTSTORE_REQUIRE_POSTGRES(server);
  const std::string first = DatabaseFile();
  std::string out;
  ASSERT_EQ(Tool("add " + Quote(Material("rsa.pem")), &out), 0) << out;
  ASSERT_EQ(Tool("add " + Quote(Material("chain.pem")) + " " + Quote(Material("ec.p8.der")), &out, "correct horse\n"),
            0)
      << out;
  ASSERT_EQ(Tool("add " + Quote(Material("ed.pem")), &out), 0) << out;
  const std::string second = FreshDatabase();
  ASSERT_EQ(Tool("add " + Quote(Material("ed.pem")), &out), 0) << out;  // on both hosts
  ASSERT_EQ(Tool("add " + Quote(Material("v1.pem")), &out), 0) << out;
  const std::string target = server.NewDatabase();

  ASSERT_EQ(Tool("migrate --from " + Quote(first) + " --to " + Quote(target), &out), 0) << out;
  EXPECT_NE(out.find("copied 3 certificates, 0 already"), std::string::npos) << out;
  const std::vector<tStored> from_first = Everything(first);
  EXPECT_EQ(Everything(target), from_first);
  ASSERT_EQ(from_first.size(), 3u);
  EXPECT_FALSE(from_first[1].key_at_rest.empty());
  EXPECT_EQ(from_first[1].chain.size(), 1u);
  // Each copy keeps its details, read back as from the file; the details
  // table holds a record for every one, so none is derived when read.
  for (const tStored& one : from_first) {
    SCOPED_TRACE(one.id);
    std::string in_file;
    std::string in_target;
    ::setenv(kDatabaseEnvironmentVariable, first.c_str(), 1);
    ASSERT_EQ(Tool("show " + Quote(one.id), &in_file), 0) << in_file;
    ::setenv(kDatabaseEnvironmentVariable, target.c_str(), 1);
    ASSERT_EQ(Tool("show " + Quote(one.id), &in_target), 0) << in_target;
    EXPECT_EQ(in_target, in_file);
  }
  EXPECT_EQ(server.Query(target, "SELECT count(*) FROM certificate_details"), "3");

  ASSERT_EQ(Tool("migrate --from " + Quote(second) + " --to " + Quote(target), &out), 0) << out;
  EXPECT_NE(out.find("copied 1 certificates, 1 already"), std::string::npos) << out;
  std::vector<tStored> merged = Everything(target);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged.back(), Everything(second).back());
  // The tool works on the result like on any store.
  ::setenv(kDatabaseEnvironmentVariable, target.c_str(), 1);
  ASSERT_EQ(Tool("remove " + Quote(merged[0].id), &out), 0) << out;
  EXPECT_EQ(Everything(target).size(), 3u);
  ASSERT_EQ(Tool("history", &out), 0) << out;
  // The copies are recorded as added by the tool's user, then the removal.
  EXPECT_EQ(out.find("remove"), out.rfind("remove")) << out;
  EXPECT_GT(out.rfind(merged[0].id), out.find("remove")) << out;
  // Backups of a database server are the server's own business.
  for (const char* command : {"backup ", "restore "}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Tool(command + Quote(first), &out), 1) << out;
    EXPECT_NE(out.find("pg_dump"), std::string::npos) << out;
  }

  const struct {
    std::string arguments;
    int exit_status;
  } refusals[] = {
      {"migrate --from " + Quote(TempPath("missing.db")) + " --to " + Quote(target), 1},
      {"migrate --from " + Quote(first), 2},
      {"migrate --to " + Quote(target) + " --from " + Quote(first) + " --from x", 2},
      {"migrate --from " + Quote(first) + " --to " + Quote(first), 2},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.arguments);
    EXPECT_EQ(Tool(refusal.arguments, &out), refusal.exit_status) << out;
  }
  EXPECT_FALSE(std::ifstream(TempPath("missing.db")).good());
}

TEST_F(AdminToolTest, ADatabasePasswordIsNeverShown) {
  for (const char* location : {"postgresql://u:topsecret@127.0.0.1:1/x", "host=/nonexistent password=topsecret dbname=x",
                               "host=/nonexistent password='topsecret"}) {
    SCOPED_TRACE(location);
    ::setenv(kDatabaseEnvironmentVariable, location, 1);
    std::string out;
    EXPECT_EQ(Tool("list", &out), 1) << out;
    EXPECT_NE(out.find("cannot open"), std::string::npos) << out;
    EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zr::certstore::testing
