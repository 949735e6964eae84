/*
 * Checks how command line arguments and a configuration file combine into host settings, and which
 * outcome and message a wrong one gives. Each test goes through Parse, which writes the file if
 * there is one, builds an argv and returns all that ParseHostArguments produced. The error tables
 * compare only the start of a message, so text after the expected part may vary.
 */
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/HostArguments.h"
#include "platform/host/HostOptions.h"
#include "tests/platform/host/auth/AuthTestSupport.h"

namespace zr::host {
namespace {

// Runs wshost's parsing over `args` (without the program name), with
// "--config FILE" added first when `config` holds the file's text.
struct tParsed {
  tArgumentsOutcome outcome;
  tHostSettings settings;
  std::string error;
  // The path of the written file, empty without one; errors about the file's lines begin with it.
  std::string file;
};

// An empty optional means no --config at all, while an empty string would still write a file and
// pass it.
tParsed Parse(std::vector<std::string> args, const std::optional<std::string>& config = {},
              mode_t mode = 0644) {
  static auth::testing::tTempDir dir;
  tParsed parsed;
  if (config) {
    parsed.file = dir.Write("wshost.conf", *config, mode);
    // Put in front, so the file is named before the options under test; those must win because
    // they come from the command line, not because of any order between them.
    args.insert(args.begin(), {"--config", parsed.file});
  }
  // argv points into the strings of args, so args must not change from here on. The first entry
  // stands for the program name.
  std::vector<const char*> argv = {"wshost"};
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  parsed.outcome = ParseHostArguments(static_cast<int>(argv.size()), argv.data(),
                                      parsed.settings, parsed.error);
  return parsed;
}

// The file mixes in a comment, an empty line, spaces, a tab and a carriage return, none of which
// may end up in a value. The "#" in b#1.so is part of the value, since it does not start the line.
TEST(HostArguments, FileSetsWhatTheCommandLineDoesNot) {
  const tParsed p = Parse({"--port", "0", "--mount", "/c=/lib/c.so:c", "--no-auth=no"},
                          "# the packaged defaults\n"
                          "\n"
                          "  listen\t=  ::1 \r\n"
                          "port = 9000\n"
                          "mount = /a=/lib/a.so:a\n"
                          "mount = /b=/lib/b#1.so:b\n"
                          "no-auth = yes\n"
                          "no-access-log = yes\n"
                          "credentials = /etc/certmgt/credentials\n");
  ASSERT_EQ(tArgumentsOutcome::kRun, p.outcome) << p.error;
  EXPECT_EQ("::1", p.settings.server.address);
  EXPECT_EQ(0, p.settings.server.port);
  // The command line's mounts replace the file's, not add to them.
  ASSERT_EQ(1u, p.settings.mounts.size());
  EXPECT_EQ("/c", p.settings.mounts[0].path_prefix);
  // The option is negative: --no-auth=no overrides the file's yes, so authentication stays on.
  EXPECT_TRUE(p.settings.gate.authentication);
  EXPECT_FALSE(p.settings.server.access_log);
  EXPECT_EQ("/etc/certmgt/credentials", p.settings.gate.credentials_file);

  // Without mounts on the command line, the file's repeated mount lines add up instead of counting
  // as duplicates.
  const tParsed file_only = Parse({}, "mount = /a=/lib/a.so:a\nmount = /b=/lib/b#1.so:b\n");
  ASSERT_EQ(tArgumentsOutcome::kRun, file_only.outcome) << file_only.error;
  ASSERT_EQ(2u, file_only.settings.mounts.size());
  EXPECT_EQ("/lib/b#1.so", file_only.settings.mounts[1].library);
}

// Walks the option table itself, so an option added there is covered without touching this test.
TEST(HostArguments, EveryOptionButTheCommandLineOnesIsAKeyOfTheFile) {
  for (const tHostOption& option : HostOptions()) {
    SCOPED_TRACE(option.name);
    const std::string line = std::string(option.name) + " = x\n";
    // "x" suits some options and not others; it is never an unknown key.
    const tParsed p = Parse({}, line);
    EXPECT_EQ(p.error.find("unknown key"), std::string::npos) << p.error;
    // Compares two truth values, so the message must appear for command line options and must be
    // absent for the others.
    EXPECT_EQ(option.kind == tHostOption::tKind::kCommandLine,
              p.error.find("command line only") != std::string::npos)
        << p.error;
  }
}

TEST(HostArguments, FileErrorsNameTheLineAndTheReason) {
  const struct {
    std::string file;
    std::vector<std::string> args;
    std::string error;  // after "FILE:"
  } cases[] = {
      {"bogus = 1\n", {}, "1: unknown key 'bogus'"},
      {"\n# comment\nport = 70000\n", {}, "3: port = 70000: needs 0 to 65535"},
      {"port = -1\n", {}, "1: port = -1: needs 0 to 65535"},
      // Overridden, and still wrong.
      {"port = eighty\n", {"--port", "0"}, "1: port = eighty: needs 0 to 65535"},
      {"port = 1\nport = 2\n", {}, "2: 'port' is already set on line 1"},
      {"port 80\n", {}, "1: expected NAME = VALUE"},
      {"= 80\n", {}, "1: no name before '='"},
      {"Port = 80\n", {}, "1: 'Port' is not a name"},
      {"--port = 80\n", {}, "1: unknown key '--port'"},
      {"config = /etc/other.conf\n", {}, "1: 'config' is taken on the command line only"},
      {"no-auth = maybe\n", {}, "1: no-auth = maybe: needs yes or no"},
      {"listen =\n", {}, "1: listen = : needs a value"},
      {"mount = /a\n", {}, "1: mount = /a: "},
      {"mount = /a=/lib/a.so:a\nmount = /a/=/lib/b.so:b\n", {},
       "2: mount = /a/=/lib/b.so:b: /a is mounted already"},
      {std::string("port = 1\n\0port = 2\n", 19), {}, "2: holds a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const tParsed p = Parse(c.args, c.file);
    EXPECT_EQ(tArgumentsOutcome::kUsageError, p.outcome);
    // Finding the text at position 0 makes this a prefix test.
    EXPECT_EQ(0u, p.error.find(p.file + ":" + c.error)) << p.error;
  }
}

// 65536 is the first port past the range. Help and version are settled before anything else is
// complained about: -h followed by an unknown option still gives kHelp.
TEST(HostArguments, CommandLineErrors) {
  const struct {
    std::vector<std::string> args;
    tArgumentsOutcome outcome;
    std::string error;
  } cases[] = {
      {{"--bogus"}, tArgumentsOutcome::kUsageError, "unknown option --bogus"},
      {{"-p", "80"}, tArgumentsOutcome::kUsageError, "unknown option -p"},
      {{"--port"}, tArgumentsOutcome::kUsageError, "--port needs a value"},
      {{"--port=65536"}, tArgumentsOutcome::kUsageError, "--port 65536: needs 0 to 65535"},
      {{"--help=yes"}, tArgumentsOutcome::kUsageError, "--help takes no value"},
      {{"--config", "a", "--config", "b"}, tArgumentsOutcome::kUsageError, "--config is given twice"},
      {{"--config", "/nonexistent/wshost.conf"}, tArgumentsOutcome::kFileError,
       "/nonexistent/wshost.conf: cannot open: "},
      {{"--config", "/"}, tArgumentsOutcome::kFileError, "/: not a regular file"},
      {{"--mount", "/a=/lib/a.so:a", "--mount", "/a=/lib/a.so:a"}, tArgumentsOutcome::kUsageError,
       "--mount /a=/lib/a.so:a: /a is mounted already"},
      {{"--port=8081", "--version"}, tArgumentsOutcome::kVersion, ""},
      {{"-h", "--bogus"}, tArgumentsOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    // Each case needs at least one argument for this label.
    SCOPED_TRACE(c.args[0]);
    const tParsed p = Parse(c.args);
    EXPECT_EQ(c.outcome, p.outcome);
    // An empty expected text is found at 0 in any string, so the help and version cases check the
    // outcome alone.
    EXPECT_EQ(0u, p.error.find(c.error)) << p.error;
  }
}

// The file decides which libraries the host loads.
TEST(HostArguments, RefusesAFileEveryUserMayWrite) {
  // What decides is the write bit for others, 0002: 0666 and 0602 have it, while 0664 lets only
  // the group write and is accepted.
  const struct {
    mode_t mode;
    tArgumentsOutcome outcome;
  } cases[] = {
      {0644, tArgumentsOutcome::kRun},
      {0664, tArgumentsOutcome::kRun},
      {0600, tArgumentsOutcome::kRun},
      {0666, tArgumentsOutcome::kFileError},
      {0602, tArgumentsOutcome::kFileError},
  };
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0666 shows as 438.
    SCOPED_TRACE(c.mode);
    const tParsed p = Parse({"--port", "0"}, "mount = /c=/lib/c.so:c\nno-auth = yes\n", c.mode);
    EXPECT_EQ(c.outcome, p.outcome) << p.error;
    if (c.outcome == tArgumentsOutcome::kFileError) {
      EXPECT_NE(std::string::npos, p.error.find(": every user may write it")) << p.error;
    }
  }
}

// Repeating an option here is allowed in either spelling, unlike a repeated port in the file or a
// second --config, which are errors.
TEST(HostArguments, LastValueWinsOnTheCommandLine) {
  const tParsed p = Parse({"--port", "1", "--port=2", "--store", "/a", "--store", "/b"});
  ASSERT_EQ(tArgumentsOutcome::kRun, p.outcome) << p.error;
  EXPECT_EQ(2, p.settings.server.port);
  EXPECT_EQ("/b", p.settings.store);
}

}  // namespace
}  // namespace zr::host
