/*
 * Drives a request gate that answers each request with status 0 to let it pass, or with 401, 403
 * or 429. A gate is first loaded with a configuration, which names a credentials file unless
 * authentication is off, and then checks requests: cross-origin rules come first, then lockouts
 * and the password. The fixture writes the file with one user, alice, and most tests use a gate
 * whose clock reads a field that they move by hand. The tests cover the cross-origin rules,
 * back-off after failures, the bounded failure table, reloading and concurrent use. A last test
 * checks which listening addresses may go without TLS or authentication.
 */
#include "platform/host/auth/RequestGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/auth/Credentials.h"
#include "tests/platform/host/auth/AuthTestSupport.h"

namespace zr::host::auth {
namespace {

using namespace std::chrono_literals;
using testing::Basic;
using testing::kFastCost;

// The gates made here read now_ through a captured this, so they must not outlive the fixture. The
// tests hold them in local variables, which are gone before the fixture is destroyed.
class RequestGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("users");
    // A fatal failure in SetUp keeps the test body from running, so no test starts without a users
    // file.
    ASSERT_TRUE(SetUserPassword(file_, "alice", "right", error_, kFastCost)) << error_;
  }

  // The limits have to be passed here because they go to the gate's constructor. A failed load is
  // reported with EXPECT_TRUE, as ASSERT_TRUE cannot be used in a function that returns a value;
  // the caller still gets the gate.
  std::unique_ptr<tRequestGate> MakeGate(const tGateLimits& limits = {}) {
    auto gate = std::make_unique<tRequestGate>(limits, [this] { return now_; });
    tGateConfig config;
    config.credentials_file = file_;
    EXPECT_TRUE(gate->Load(config, error_)) << error_;
    return gate;
  }

  // Sends a GET with no body, Origin or fetch site, which the cross-origin rules let through, so
  // the status tells about authentication and lockouts alone. It touches no fixture member, and
  // the concurrent test calls it from several threads.
  static tGateVerdict Get(tRequestGate& gate, const std::string& authorization,
                          const std::string& address = "192.0.2.1") {
    tGateRequest request;
    request.method = "GET";
    request.remote_address = address;
    request.host = "127.0.0.1:8080";
    request.authorization = authorization;
    return gate.Check(request);
  }

  testing::tTempDir dir_;
  std::string file_;
  std::string error_;
  // Time stands still unless a test adds to this, so lockouts and intervals can be checked to the
  // millisecond.
  std::chrono::steady_clock::time_point now_{1h};
};

// A request counts as a state change if it has a body or its method is not exactly GET, HEAD or
// OPTIONS; "get" therefore falls under the rules. It passes only if the fetch site, when sent, is
// same-origin or none, and the Origin, when sent, matches the host and scheme. With neither header
// it passes, since clients other than browsers send none.
TEST_F(RequestGateTest, RefusesCrossOriginStateChangesBeforeAuthentication) {
  // A null fetch site stands for no Sec-Fetch-Site header.
  struct {
    const char* what;
    std::string method;
    const char* sec_fetch_site;
    // Kept apart from origin because a header sent empty is refused while a missing one is not.
    bool has_origin;
    std::string origin;
    bool tls, credentials, body;
    unsigned status;
  } cases[] = {
      {"client without browser headers", "POST", nullptr, false, "", false, true, true, 0},
      {"own origin", "POST", "same-origin", true, "http://127.0.0.1:8080", false, true, true, 0},
      {"typed by the user", "POST", "none", false, "", false, true, true, 0},
      {"cross-site", "POST", "cross-site", false, "", false, true, true, 403},
      {"cross-site, no credentials: 403 first", "POST", "cross-site", false, "", false, false, true, 403},
      {"same-site is another origin", "POST", "same-site", false, "", false, true, true, 403},
      {"unknown fetch site", "POST", "elsewhere", false, "", false, true, true, 403},
      {"empty fetch site", "POST", "", false, "", false, true, true, 403},
      {"empty fetch site, no body", "POST", "", false, "", false, true, false, 403},
      {"foreign Origin", "POST", nullptr, true, "http://evil.test", false, true, true, 403},
      {"Origin on another port", "DELETE", nullptr, true, "http://127.0.0.1:9090", false, true, false, 403},
      {"opaque Origin", "POST", nullptr, true, "null", false, true, true, 403},
      {"empty Origin", "PUT", nullptr, true, "", false, true, true, 403},
      {"Origin over http to https", "POST", nullptr, true, "http://127.0.0.1:8080", true, true, true, 403},
      {"Origin over https", "POST", nullptr, true, "https://127.0.0.1:8080", true, true, true, 0},
      {"methods are case-sensitive", "get", "cross-site", false, "", false, true, false, 403},
      {"GET is not refused", "GET", "cross-site", true, "http://evil.test", false, true, false, 0},
      {"HEAD is not refused", "HEAD", "cross-site", false, "", false, true, false, 0},
      {"OPTIONS is not refused", "OPTIONS", "cross-site", false, "", false, true, false, 0},
      // The plug-in acts on what a body asks, whatever the method.
      {"GET with a body, cross-site", "GET", "cross-site", false, "", false, true, true, 403},
      {"GET with a body, foreign Origin", "GET", nullptr, true, "http://evil.test", false, true, true, 403},
      {"HEAD with a body", "HEAD", "cross-site", false, "", false, true, true, 403},
      {"OPTIONS with a body", "OPTIONS", nullptr, true, "null", false, true, true, 403},
      {"GET with a body, own origin", "GET", "same-origin", true, "http://127.0.0.1:8080", false, true, true, 0},
  };
  // One gate can serve all rows: the credentials are right wherever they are sent, and the row
  // without them is refused before authentication, so no failures build up.
  auto gate = MakeGate();
  const std::string right = Basic("alice:right");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tGateRequest request;
    request.method = c.method;
    request.remote_address = "192.0.2.1";
    request.host = "127.0.0.1:8080";
    request.sec_fetch_site = c.sec_fetch_site != nullptr ? c.sec_fetch_site : "";
    // The flag carries the difference between a missing and an empty header, which the string
    // above cannot show.
    request.has_sec_fetch_site = c.sec_fetch_site != nullptr;
    request.has_body = c.body;
    request.has_origin = c.has_origin;
    request.origin = c.origin;
    request.tls = c.tls;
    if (c.credentials) {
      request.authorization = right;
    }
    EXPECT_EQ(gate->Check(request).status, c.status);
  }
}

// With authentication off, no credentials file is needed and a POST without an Authorization
// header passes. The same request marked as cross-site must still get 403.
TEST_F(RequestGateTest, CrossOriginRulesHoldWithoutAuthentication) {
  tRequestGate gate;
  tGateConfig config;
  config.authentication = false;
  ASSERT_TRUE(gate.Load(config, error_)) << error_;
  tGateRequest request;
  request.method = "POST";
  request.host = "127.0.0.1:8080";
  EXPECT_EQ(gate.Check(request).status, 0u);
  request.sec_fetch_site = "cross-site";
  request.has_sec_fetch_site = true;
  EXPECT_EQ(gate.Check(request).status, 403u);
}

// Wrong passwords, unknown names, unreadable headers and foreign schemes all get the same 401 and
// challenge, so the answer does not tell whether a name exists. The user is filled in only when
// the request passes. The bAsIc row cuts off the six characters of "Basic " to put its own
// spelling in front.
TEST_F(RequestGateTest, AnswersEachKindOfCredentials) {
  ASSERT_TRUE(SetUserPassword(file_, "bob", "p\xc3\xa4ss:word", error_, kFastCost)) << error_;
  struct {
    std::string authorization;
    unsigned status;
    std::string user;
  } cases[] = {
      {"", 401, ""},
      {Basic("alice:right"), 0, "alice"},
      {"bAsIc " + Basic("alice:right").substr(6), 0, "alice"},
      {Basic("bob:p\xc3\xa4ss:word"), 0, "bob"},
      {Basic("alice:wrong"), 401, ""},
      {Basic("alice:Right"), 401, ""},
      {Basic("ALICE:right"), 401, ""},  // names are exact
      {Basic("mallory:right"), 401, ""},
      {Basic("alice"), 401, ""},
      {"Basic !!!!", 401, ""},
      {"Digest username=\"alice\"", 401, ""},
  };
  auto gate = MakeGate();
  int address = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    // One address per row, so that failures of one row do not lock out the next.
    const tGateVerdict verdict = Get(*gate, c.authorization, "192.0.2." + std::to_string(++address));
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.user, c.user);
    // The realm is the configuration's default, since MakeGate sets only the file. The challenge
    // goes with a 401 only and is empty when the request passes.
    EXPECT_EQ(verdict.www_authenticate,
              c.status == 401 ? "Basic realm=\"certmgt\", charset=\"UTF-8\"" : "");
  }
}

// The failure that reaches free_failures starts the first lockout, and each later one doubles it
// up to the cap: the second failure gives 1 s, the third 2 s, the fourth 4 s, and the fifth 4 s
// instead of 8. The failure that starts a lockout is itself answered with 401; only the requests
// after it get 429. The addresses "a" and "b" are plain labels, each counted as a client of its
// own.
TEST_F(RequestGateTest, BackOffGrowsPerAddressAndNameAndResetsOnSuccess) {
  tGateLimits limits;
  limits.free_failures = 2;
  limits.first_lockout = 1s;
  limits.max_lockout = 4s;
  limits.forget_after = 60s;
  auto gate = MakeGate(limits);
  const std::string right = Basic("alice:right");
  const std::string wrong = Basic("alice:wrong");
  struct {
    const char* what;
    // Added to the clock before the request is sent. The steps build on one another, so moving one
    // changes the counts and times of those after it.
    std::chrono::milliseconds advance;
    std::string authorization;
    const char* address;
    // The wait is in whole seconds, rounded up so that a client does not come back too early: 1.5
    // s into a lockout of 2 s, the 0.5 s left are given as 1. Being refused at that point does not
    // prolong the lockout, which still ends after 2 s.
    unsigned status, retry_after;
  } steps[] = {
      {"first failure is free", 0ms, wrong, "a", 401, 0},
      {"second failure locks for 1 s", 0ms, wrong, "a", 401, 0},
      {"even the right password waits", 0ms, right, "a", 429, 1},
      {"no credentials are no guess: challenged", 500ms, "", "a", 401, 0},
      {"other addresses are not affected", 0ms, right, "b", 0, 0},
      {"the lockout is over", 500ms, wrong, "a", 401, 0},
      {"now 2 s", 0ms, right, "a", 429, 2},
      {"rounded up", 1500ms, right, "a", 429, 1},
      {"after 2 s", 500ms, wrong, "a", 401, 0},
      {"now 4 s", 0ms, wrong, "a", 429, 4},
      {"after 4 s", 4s, wrong, "a", 401, 0},
      {"capped at 4 s", 0ms, wrong, "a", 429, 4},
      {"a success", 4s, right, "a", 0, 0},
      {"starts afresh", 0ms, wrong, "a", 401, 0},
      {"one more locks again", 0ms, wrong, "a", 401, 0},
      {"locked", 0ms, wrong, "a", 429, 1},
      {"a minute of silence forgets", 61s, wrong, "a", 401, 0},
      {"so this is only the second failure", 0ms, wrong, "a", 401, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    now_ += step.advance;
    const tGateVerdict verdict = Get(*gate, step.authorization, step.address);
    EXPECT_EQ(verdict.status, step.status);
    EXPECT_EQ(verdict.retry_after_seconds, step.retry_after);
  }
}

// Every local process shares 127.0.0.1: one that guesses must not keep out
// another user, nor lock out the names that it never tried.
TEST_F(RequestGateTest, FailuresForOneNameDoNotLockOutAnotherFromTheSameAddress) {
  ASSERT_TRUE(SetUserPassword(file_, "bob", "bobs", error_, kFastCost)) << error_;
  tGateLimits limits;
  // The second failure for a name locks it. The clock does not move in this test, so a lockout,
  // once started, lasts through the remaining steps.
  limits.free_failures = 2;
  limits.first_lockout = 60s;
  auto gate = MakeGate(limits);
  struct {
    const char* what;
    std::string authorization;
    unsigned status;
  } steps[] = {
      {"a guess for bob", Basic("bob:guess"), 401},
      {"another guess for bob locks bob out", Basic("bob:guess2"), 401},
      {"bob is locked out, even with his password", Basic("bob:bobs"), 429},
      {"alice from the same address gets in", Basic("alice:right"), 0},
      {"names that do not exist fail alike", Basic("mallory:x"), 401},
      {"and are locked alike", Basic("mallory:y"), 401},
      {"mallory is locked", Basic("mallory:z"), 429},
      {"an unreadable header fails on its own", "Basic !!!!", 401},
      {"alice is still let in", Basic("alice:right"), 0},
      {"a guess for alice is free", Basic("alice:wrong"), 401},
      {"and the second locks her out", Basic("alice:wrong"), 401},
      {"alice is locked out now", Basic("alice:right"), 429},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The address is the same in all steps, so only the name in the header can tell the records
    // apart.
    EXPECT_EQ(Get(*gate, step.authorization, "127.0.0.1").status, step.status);
  }
}

// A client cannot start afresh from another of its addresses: a local
// process may bind any loopback address, an IPv6 host any of its /64.
TEST_F(RequestGateTest, BackOffCountsAClientByItsNetwork) {
  tGateLimits limits;
  limits.free_failures = 2;
  limits.first_lockout = 60s;
  auto gate = MakeGate(limits);
  const std::string wrong = Basic("alice:wrong");
  // The addresses form three pairs, and each pair has to add up to the two failures that lock: two
  // from 127/8, two from one IPv6 /64, and an IPv4 address with its IPv4-mapped form. Both
  // requests of a pair still get 401, because the lockout holds only from the next one.
  for (const char* address : {"127.0.0.1", "127.1.2.3", "2001:db8:1:2::1", "2001:db8:1:2::2",
                              "192.0.2.1", "::ffff:192.0.2.1"}) {
    // Fatal, because the rows below rely on these failures having been counted.
    ASSERT_EQ(Get(*gate, wrong, address).status, 401u) << address;
  }
  struct {
    const char* address;
    unsigned status;
  } rows[] = {
      {"127.0.0.1", 429},
      {"127.200.0.9", 429},
      {"::1", 429},
      {"::ffff:127.0.0.7", 429},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 429},
      {"2001:db8:1:3::1", 0},
      {"192.0.2.1", 429},
      {"::ffff:192.0.2.1", 429},
      {"192.0.2.2", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(Get(*gate, Basic("alice:right"), row.address).status, row.status);
  }
}

// A guesser who makes a new record with every name it tries must not push
// an earned lockout out of the table.
TEST_F(RequestGateTest, NewRecordsDoNotPushOutALockout) {
  tGateLimits limits;
  limits.free_failures = 2;
  limits.first_lockout = 60s;
  // Alice's lockout takes one of the three places, and ten guessed names then compete for the
  // other two. Each of them fails only once, below the two failures that lock, so their records
  // can give way before hers.
  limits.max_clients = 3;
  auto gate = MakeGate(limits);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Get(*gate, Basic("alice:wrong"), "a").status, 401u);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Get(*gate, Basic("guess" + std::to_string(i) + ":x"), "a").status, 401u) << i;
  }
  EXPECT_EQ(Get(*gate, Basic("alice:right"), "a").status, 429u) << "alice's lockout was dropped";
}

TEST_F(RequestGateTest, AddressTableDropsItsOldestRecordWhenFull) {
  tGateLimits limits;
  // One failure is enough to lock, so every record in the table is a lockout and none can give way
  // before the others. The oldest then has to go: with room for two, the failure from "c" drops
  // the record of "a".
  limits.free_failures = 1;
  limits.first_lockout = 60s;
  limits.max_clients = 2;
  auto gate = MakeGate(limits);
  const std::string wrong = Basic("alice:wrong");
  const std::string right = Basic("alice:right");
  for (const char* address : {"a", "b", "c"}) {
    EXPECT_EQ(Get(*gate, wrong, address).status, 401u) << address;
  }
  EXPECT_EQ(Get(*gate, right, "a").status, 0u) << "a was evicted";
  EXPECT_EQ(Get(*gate, right, "c").status, 429u) << "c is still locked";
}

TEST_F(RequestGateTest, ReloadsChangedCredentialsAndForgetsRememberedSuccesses) {
  tGateLimits limits;
  limits.reload_interval = 1s;
  // Far longer than the test's clock ever moves, so when the old password stops working it is the
  // reload that ended it and not the age of the remembered success.
  limits.cache_ttl = 3600s;
  auto gate = MakeGate(limits);
  const std::string old_password = Basic("alice:right");
  ASSERT_EQ(Get(*gate, old_password).status, 0u);

  ASSERT_TRUE(SetUserPassword(file_, "alice", "changed", error_, kFastCost)) << error_;
  ASSERT_TRUE(SetUserPassword(file_, "bob", "added", error_, kFastCost)) << error_;
  now_ += 999ms;
  EXPECT_EQ(Get(*gate, old_password).status, 0u) << "not looked at before the interval";
  EXPECT_EQ(Get(*gate, Basic("bob:added")).status, 401u);
  // Completes the one second since the load, the first moment at which the gate looks at the file
  // again. The check that finds the interval over already answers from the new users.
  now_ += 1ms;
  // This counts as a failure for alice, so the default limits have to leave at least one failure
  // free, or the next check would get 429.
  EXPECT_EQ(Get(*gate, old_password).status, 401u) << "the remembered success is gone";
  EXPECT_EQ(Get(*gate, Basic("alice:changed")).status, 0u);
  EXPECT_EQ(Get(*gate, Basic("bob:added")).status, 0u);

  // A broken or exposed file keeps the users that were loaded.
  const std::string good = FormatCredentials([&] {
    tCredentials c;
    LoadCredentials(file_, c, error_);
    return c;
  }());
  struct {
    const char* what;
    std::string text;
    mode_t mode;
  } damages[] = {
      {"half-written", "alice:$y$j9T$", 0600},
      {"readable by others", good, 0644},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    dir_.Write("users", damage.text, damage.mode);
    // Passes the reload interval again, so that this check looks at the file just written.
    now_ += 1s;
    EXPECT_EQ(Get(*gate, Basic("alice:changed")).status, 0u);
  }
}

TEST_F(RequestGateTest, LoadRefusesWhatCannotWork) {
  const std::string empty = dir_.Write("empty", "");
  tCredentials users;
  ASSERT_TRUE(LoadCredentials(file_, users, error_)) << error_;
  // Holds the same users as the working file, so the mode, which lets the group read it, is the
  // only reason to refuse it.
  const std::string exposed = dir_.Write("exposed", FormatCredentials(users), 0640);
  struct {
    const char* what;
    // Filled in the order of authentication, credentials file and realm. The realm is sent inside
    // a quoted string in a response header, where a quote would end the string and a line break
    // the header.
    tGateConfig config;
    bool ok;
  } cases[] = {
      {"no file named", {true, "", "certmgt"}, false},
      {"missing file", {true, dir_.File("missing"), "certmgt"}, false},
      {"no users", {true, empty, "certmgt"}, false},
      {"exposed file", {true, exposed, "certmgt"}, false},
      {"realm with a quote", {true, file_, "a\"b"}, false},
      {"realm with a control character", {true, file_, "a\nb"}, false},
      {"empty realm", {true, file_, ""}, false},
      {"authentication off needs no file", {false, "", "certmgt"}, true},
      {"working file", {true, file_, "Certificate service"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tRequestGate gate;
    std::string error;
    EXPECT_EQ(gate.Load(c.config, error), c.ok) << error;
    // A refusal has to come with a message and a success has to leave the string empty. It is
    // declared anew for each row so that an earlier message cannot stay in it.
    EXPECT_EQ(error.empty(), c.ok);
  }
}

// Four threads send the right password and four send wrong ones, each from its own address, while
// a ninth rewrites the file. The right ones must get 0 all 40 times. A guesser gets 401 once and
// then 429 for the other 39, as one failure locks for an hour.
TEST_F(RequestGateTest, ConcurrentChecksAndReloadsKeepAddressesApart) {
  tGateLimits limits;
  limits.free_failures = 1;
  limits.first_lockout = 3600s;
  limits.cache_entries = 2;
  // Without an interval the checks may look at the file at any time, which makes reloads fall
  // between and during the requests of other threads.
  limits.reload_interval = 0ms;
  // A real clock: the threads share it.
  tRequestGate gate(limits);
  tGateConfig config;
  config.credentials_file = file_;
  ASSERT_TRUE(gate.Load(config, error_)) << error_;
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, so all threads must be joined before the test returns.
    threads.emplace_back([&, t] {
      const bool guesser = t % 2 == 1;
      const std::string address = "10.0.0." + std::to_string(t);
      const std::string authorization =
          guesser ? Basic("alice:guess" + std::to_string(t)) : Basic("alice:right");
      for (int i = 0; i < 40; ++i) {
        const unsigned status = Get(gate, authorization, address).status;
        const bool expected = guesser ? (i == 0 ? status == 401 : status == 429) : status == 0;
        if (!expected) {
          ++wrong_answers;
        }
      }
    });
  }
  // Reloads in the middle of it all must keep alice and the lockouts.
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      std::string error;
      // Only bob's entry changes, so alice's password stays valid in every state of the file. The
      // error string is local because error_ would be shared between threads.
      if (!SetUserPassword(file_, "bob", "pass" + std::to_string(i), error, kFastCost)) {
        ++wrong_answers;
      }
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong_answers.load(), 0);
}

TEST(CheckListenSecurity, AllowsPlainHttpAndNoAuthenticationOnlyOnLoopback) {
  struct {
    std::string address;
    bool tls, authentication, ok;
  } cases[] = {
      {"127.0.0.1", false, true, true},
      {"127.255.255.254", false, false, true},
      {"::1", false, false, true},
      {"[::1]", false, true, true},
      {"::ffff:127.0.0.1", false, true, true},
      {"localhost", false, false, true},
      {"LocalHost", false, true, true},
      {"128.0.0.1", false, true, false},
      {"126.255.255.255", false, true, false},
      {"0.0.0.0", false, true, false},
      {"0.0.0.0", true, true, true},
      {"0.0.0.0", true, false, false},
      {"::", false, true, false},
      {"::2", false, true, false},
      {"::ffff:10.0.0.1", false, true, false},
      {"192.168.1.10", true, true, true},
      {"localhost.example.test", false, true, false},
      {"127.0.0.1.example.test", false, true, false},
      {"", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + (c.tls ? " tls" : "") + (c.authentication ? " auth" : " no-auth"));
    std::string error;
    EXPECT_EQ(CheckListenSecurity(c.address, c.tls, c.authentication, error), c.ok);
    EXPECT_EQ(error.empty(), c.ok);
  }
}

}  // namespace
}  // namespace zr::host::auth
