/*
 * Checks how a Host header is judged against the address, names and port that a server was given,
 * and how the authority is cut out of an absolute request target. A host gets one of three
 * verdicts, which keep a well-formed name of some other site apart from text that cannot be read
 * as a host and port. Each row builds its own rule, so rows do not affect one another.
 */
#include "platform/host/auth/HostRule.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::host::auth {
namespace {

using tVerdict = tHostRule::tVerdict;

TEST(HostRule, AcceptsOnlyNamesOfThisHostOnItsPort) {
  struct {
    const char* listen;
    const char* host;
    tVerdict verdict;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", tVerdict::kThisHost},
      {"127.0.0.1", "127.0.0.1", tVerdict::kThisHost},  // no port: the name decides
      {"127.0.0.1", " localhost:8080 ", tVerdict::kThisHost},
      {"127.0.0.1", "LocalHost:8080", tVerdict::kThisHost},
      {"127.0.0.1", "localhost.:8080", tVerdict::kThisHost},
      {"127.0.0.1", "127.0.0.2:8080", tVerdict::kThisHost},  // all of 127/8 is loopback
      {"127.0.0.1", "[::1]:8080", tVerdict::kThisHost},
      {"127.0.0.1", "[0:0:0:0:0:0:0:1]:8080", tVerdict::kThisHost},
      {"::1", "[::1]:8080", tVerdict::kThisHost},
      {"192.0.2.7", "192.0.2.7:8080", tVerdict::kThisHost},
      {"2001:db8::7", "[2001:DB8:0::7]:8080", tVerdict::kThisHost},
      {"192.0.2.7", "certs.example.test:8080", tVerdict::kThisHost},  // given as a name
      {"192.0.2.7", "CERTS.example.test.:8080", tVerdict::kThisHost},
      // A rebinding page's own name, whatever it resolves to.
      {"127.0.0.1", "evil.example:8080", tVerdict::kOtherHost},
      {"127.0.0.1", "evil.example", tVerdict::kOtherHost},
      {"127.0.0.1", "localhost.evil.example:8080", tVerdict::kOtherHost},
      {"127.0.0.1", "127.0.0.1.evil.example:8080", tVerdict::kOtherHost},
      {"127.0.0.1", "127.0.0.1:8081", tVerdict::kOtherHost},  // another port, another site
      {"127.0.0.1", "192.0.2.7:8080", tVerdict::kOtherHost},
      {"192.0.2.7", "192.0.2.8:8080", tVerdict::kOtherHost},
      {"0.0.0.0", "0.0.0.0:8080", tVerdict::kOtherHost},  // where it listens, no name
      {"::", "[::]:8080", tVerdict::kOtherHost},
      {"0.0.0.0", "other.example.test:8080", tVerdict::kOtherHost},
      {"127.0.0.1", "", tVerdict::kMalformed},
      {"127.0.0.1", "127.0.0.1:", tVerdict::kMalformed},
      {"127.0.0.1", "127.0.0.1:80a", tVerdict::kMalformed},
      {"127.0.0.1", "127.0.0.1:99999", tVerdict::kMalformed},
      {"127.0.0.1", "user@127.0.0.1:8080", tVerdict::kMalformed},
      {"127.0.0.1", "127.0.0.1:8080/path", tVerdict::kMalformed},
      {"127.0.0.1", "127.0.0.1 8080", tVerdict::kMalformed},
      {"127.0.0.1", "[::1", tVerdict::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.host);
    // The configured name and the port stay the same for all rows; only the listening address
    // varies.
    const tHostRule rule(c.listen, {"certs.example.test"}, 8080);
    EXPECT_EQ(rule.Judge(c.host), c.verdict);
  }
}

TEST(HostRule, AbsoluteTargetsYieldTheirAuthority) {
  struct {
    const char* target;
    const char* authority;
  } cases[] = {
      {"/certmgt/x", ""},
      {"*", ""},
      {"http://evil.example:8080/certmgt/x", "evil.example:8080"},
      {"HTTP://127.0.0.1:8080?q", "127.0.0.1:8080"},
      {"https://[::1]:8080", "[::1]:8080"},
      {"http:///x", ""},
      {"/a?next=http://evil.example/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(AbsoluteTargetAuthority(c.target), c.authority);
  }
}

}  // namespace
}  // namespace zr::host::auth
