/*
 * Tests how certificates are judged by their remaining lifetime, first in the functions that
 * classify dates and parse times, then through the admin tool's check command. The command tests
 * fill a store, run the tool and compare its exit status and text: 0 for fine, 1 for a warning, 2
 * for critical and 3 when no verdict is possible. The metrics file is read back with a real
 * Prometheus parser instead of being compared as raw text, so the escaping of labels is tested as
 * a consumer would see it.
 */
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/ExpiryCheck.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

using internal::tCheckState;
using internal::tExpiry;

// The same instant as 2027-01-15T08:00:00Z in the parsing test. A fixed time keeps the boundary
// cases exact to the second.
constexpr std::time_t kNow = 1800000000;
constexpr std::time_t kDay = 86400;

// Each limit belongs to the more urgent class: with 2592000 seconds left, exactly 30 days, a
// certificate is expiring, and with 2592001 it is still valid. Both ends of the validity period
// are inclusive, so a not_after equal to now has not expired yet.
TEST(ExpiryCheck, ClassifiesAtTheThresholds) {
  struct tCase {
    const char* what;
    std::time_t not_before;
    std::time_t not_after;
    tExpiry expected;
  } const cases[] = {
      {"a second more than 30 days left", kNow - kDay, kNow + 30 * kDay + 1, tExpiry::kValid},
      {"exactly 30 days left", kNow - kDay, kNow + 30 * kDay, tExpiry::kExpiring},
      {"a second more than 7 days left", kNow - kDay, kNow + 7 * kDay + 1, tExpiry::kExpiring},
      {"exactly 7 days left", kNow - kDay, kNow + 7 * kDay, tExpiry::kExpiringSoon},
      {"valid through this second", kNow - kDay, kNow, tExpiry::kExpiringSoon},
      {"expired one second ago", kNow - kDay, kNow - 1, tExpiry::kExpired},
      {"valid from this second", kNow, kNow + 365 * kDay, tExpiry::kValid},
      {"valid from the next second", kNow + 1, kNow + 365 * kDay, tExpiry::kNotYetValid},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The braces zero the members that are not set below, so the result depends on the two dates
    // and the thresholds alone.
    internal::tCheckedCertificate certificate{};
    certificate.not_before = c.not_before;
    certificate.not_after = c.not_after;
    EXPECT_EQ(internal::Classify(certificate, kNow, 30, 7), c.expected);
  }
  EXPECT_EQ(internal::StateOf(tExpiry::kValid), tCheckState::kOk);
  EXPECT_EQ(internal::StateOf(tExpiry::kExpiring), tCheckState::kWarning);
  EXPECT_EQ(internal::StateOf(tExpiry::kNotYetValid), tCheckState::kWarning);
  EXPECT_EQ(internal::StateOf(tExpiry::kExpiringSoon), tCheckState::kCritical);
  EXPECT_EQ(internal::StateOf(tExpiry::kExpired), tCheckState::kCritical);
}

TEST(ExpiryCheck, ParsesOnlyTheStoresTimeForm) {
  std::time_t time = 0;
  EXPECT_TRUE(internal::ParseUtcTime("2027-01-15T08:00:00Z", time));
  EXPECT_EQ(time, 1800000000);
  EXPECT_EQ(internal::FormatUtcTime(time), "2027-01-15T08:00:00Z");
  // Besides cut-off and overlong texts, the list has an offset in place of Z, month 13, hour 24
  // and a leading space where a digit belongs, which a lenient number scan would skip.
  for (const char* bad : {"", "2027-01-15", "2027-01-15T08:00:00", "2027-01-15T08:00:00+01", "2027-13-01T00:00:00Z",
                          "2027-01-15T24:00:00Z", "2027-01-15T08:00:00Zx", " 027-01-15T08:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::ParseUtcTime(bad, time));
  }
}

// The tool over real certificates: openssl's 365 and 30 days, and one that
// ended in 2021.
class CheckCommandTest : public tStoreTest {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it; the test runs on with
  // the failure recorded.
  void Add(const std::string& file) {
    std::string out;
    ASSERT_EQ(RunAdminTool("add " + Quote(file), &out), 0) << out;
  }
  int Check(const std::string& arguments, std::string& out) { return RunAdminTool("check " + arguments, &out); }

  // The Prometheus client's own parser; prints "name{label=value,...} value"
  // per sample, labels sorted, so a test can compare lines.
  int Parse(const std::string& file, std::string& out) {
    // The file name reaches the script as its first argument. Error output is merged into out, so
    // a parse failure shows its traceback in the test's message.
    return RunCommand(std::string(CERTSTORE_TEST_PYTHON) +
                          " -c 'import sys\n"
                          "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                          "for family in parse(open(sys.argv[1], encoding=\"utf-8\").read()):\n"
                          "  for s in family.samples:\n"
                          "    labels = \",\".join(k + \"=\" + repr(v) for k, v in sorted(s.labels.items()))\n"
                          "    print(\"%s{%s} %r\" % (s.name, labels, s.value))' " +
                          Quote(file) + " 2>&1",
                      &out);
  }
};

// Certificates pile up in one store while the thresholds change, so each expected status depends
// on everything added before it.
TEST_F(CheckCommandTest, ExitStatusFollowsTheWorstCertificate) {
  OpenRepo();  // creates the store
  std::string out;
  ASSERT_EQ(Check("", out), 0) << out;  // an empty one is fine
  EXPECT_EQ(out.rfind("ZRCERTSTOR OK - 0 certificates", 0), 0u) << out;
  Add(Material("rsa.pem"));
  EXPECT_EQ(Check("", out), 0) << out;
  Add(Material("ec.pem"));  // 30 days from its making, a little less by now
  EXPECT_EQ(Check("", out), 1) << out;
  EXPECT_NE(out.find("\nWARNING {"), std::string::npos) << out;
  EXPECT_NE(out.find("\"EC Test\" (issuer \"EC Test\") expires "), std::string::npos) << out;
  // The EC certificate has slightly less than 30 days left, which is more than 29, so it no longer
  // warns.
  EXPECT_EQ(Check("--warn 29", out), 0) << out;
  // Now the EC certificate falls within the critical 30 days and the RSA one, with about 365,
  // within the warning 400. The worse of the two decides the status.
  EXPECT_EQ(Check("--warn 400 --critical 30", out), 2) << out;
  Add(Material("expired.pem"));
  // Zero thresholds silence the certificates that are still valid, leaving the expired one as the
  // sole cause of status 2.
  EXPECT_EQ(Check("--warn 0 --critical 0", out), 2) << out;
  EXPECT_EQ(out.rfind("ZRCERTSTOR CRITICAL - 3 certificates: 1 expired, 0 not yet valid, 0 expire within 0 days", 0),
            0u)
      << out;
  EXPECT_NE(out.find("\"Expired\" (issuer \"Expired\") expired 2021-01-01T00:00:00Z, "), std::string::npos) << out;
}

TEST_F(CheckCommandTest, UnknownWhenTheStoreCannotBeReadOrTheCallIsWrong) {
  std::string out;
  ::setenv(kDatabaseEnvironmentVariable, TempPath("absent/store.db").c_str(), 1);
  EXPECT_EQ(Check("", out), 3) << out;
  EXPECT_EQ(out.rfind("ZRCERTSTOR UNKNOWN - ", 0), 0u) << out;
  // Checking must not have side effects: the missing directory has to be missing still after the
  // failed run.
  struct stat info {};
  EXPECT_NE(::stat(TempPath("absent").c_str(), &info), 0) << "the check created a store";
  const std::string newer = TempPath("newer.db");
  // This file exists and can be opened, but its user_version of 99 makes the check give up with
  // status 3 as well.
  ASSERT_EQ(RunCommand("sqlite3 " + Quote(newer) + " 'PRAGMA user_version = 99'"), 0);
  ::setenv(kDatabaseEnvironmentVariable, newer.c_str(), 1);
  EXPECT_EQ(Check("", out), 3) << out;
  for (const char* arguments : {"--warn", "--warn -1", "--warn x", "--critical 7x", "--bogus 1", "--prometheus ''"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(Check(arguments, out), 3) << out;
  }
}

// Runs the check twice on the same output file, first with a readable store and then without one.
// The last step expects 1 because grep -c exits with that status when no name matches.
TEST_F(CheckCommandTest, PrometheusFileParsesWithLabelsEscaped) {
  // Holds the three characters that must be escaped in a Prometheus label value: double quote,
  // backslash and newline.
  const std::string awkward = "Quote \" back \\ slash\nnext line";
  Add(MakeCertificateFile(TempPath(""), "plain"));
  std::string out;
  ASSERT_EQ(RunAdminTool("add " + Quote(MakeCertificateFile(TempPath(""), awkward)), &out), 0) << out;
  // The add command prints the identifier first: 36 characters of GUID text and two braces.
  const std::string awkward_id = out.substr(0, 38);
  const std::string file = TempPath("store.prom");
  ASSERT_EQ(Check("--warn 1 --prometheus " + Quote(file), out), 0) << out;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // the textfile collector runs as another user
  ASSERT_EQ(Parse(file, out), 0) << out;
  // Python picks single quotes because the text contains a double one, and shows the backslash
  // doubled and the newline as \n. The C++ literal escapes each of those backslashes once more.
  std::string quoted_name = "'Quote \" back \\\\ slash\\nnext line'";  // Python's repr
  EXPECT_NE(out.find("zrcertstor_certificate_not_after_seconds{id='" + awkward_id + "',issuer=" + quoted_name +
                     ",name=" + quoted_name + ",type='trusted'} "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zrcertstor_certificates{type='trusted'} 2.0\n"), std::string::npos) << out;
  // A type without certificates still gets a sample of zero, so its series does not vanish.
  EXPECT_NE(out.find("zrcertstor_certificates{type='client'} 0.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zrcertstor_earliest_not_after_seconds{} "), std::string::npos) << out;
  EXPECT_NE(out.find("zrcertstor_check_success{} 1.0\n"), std::string::npos) << out;

  // A store that cannot be read still replaces the file, saying so.
  ::setenv(kDatabaseEnvironmentVariable, TempPath("absent/store.db").c_str(), 1);
  EXPECT_EQ(Check("--prometheus " + Quote(file), out), 3) << out;
  ASSERT_EQ(Parse(file, out), 0) << out;
  EXPECT_NE(out.find("zrcertstor_check_success{} 0.0\n"), std::string::npos) << out;
  // Neither the dates per certificate nor the earliest one may survive from the first run, or old
  // values would pass for current ones.
  EXPECT_EQ(out.find("not_after"), std::string::npos) << out;
  // The temporary file never stays behind.
  ASSERT_EQ(RunCommand("ls " + Quote(TempPath("")) + " | grep -c tmp", &out), 1) << out;
}

}  // namespace
}  // namespace zr::certstore::testing
