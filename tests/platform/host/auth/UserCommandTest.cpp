/*
 * Runs the built user command as a child process and checks its exit status, its output and the
 * credentials file it leaves. RunCommand feeds it through pipes, which takes the path without
 * prompts; the terminal test uses forkpty with ReadUntil and WaitBounded instead. After a run the
 * tests read the file back with LoadCredentials and check the stored entry with VerifyPassword.
 * The cases expect exit status 0 for success, 1 when the file or the user stands in the way, 2 for
 * bad arguments and 3 for a refused password.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/auth/Credentials.h"
#include "tests/platform/host/auth/AuthTestSupport.h"

namespace zr::host::auth {
namespace {

// An exit_code of -1 means that no command ran; a command ended by a signal gives 128 plus the
// signal number.
struct tRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs the command with `input` on a pipe as standard input, which is what
// makes it read one line instead of prompting.
tRun RunCommand(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the child's copies of the pipe ends at execv. Without it the command would
  // itself hold the write end of its input and would not see end of file. The descriptors made by
  // dup2 do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(WSHOST_USER_PATH)};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // execv needs the null entry to find the end of the list. Should execv fail, _exit leaves
    // without flushing buffers copied from the test process, and no case expects 127.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The command may stop reading early; a full pipe must not stall the test,
  // and a closed one must fail the write (EPIPE) rather than kill the test.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  tRun run;
  // Index k means the same stream in fds and sinks: 0 is the command's input, 1 its output, 2 its
  // errors. sinks[0] stays null because that stream is not read.
  pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[3] = {nullptr, &run.out, &run.err};
  if (input.empty()) {
    ::close(in[1]);
    // poll skips a negative descriptor, so -1 marks a stream as finished here and below. Closing
    // the pipe at once lets the command see end of file.
    fds[0].fd = -1;
  }
  // The end of both output streams ends the loop, not the end of the input, since the command may
  // exit without reading everything.
  while (fds[1].fd >= 0 || fds[2].fd >= 0) {
    // The 10 seconds start anew with each wakeup, so they limit silence and not the total running
    // time.
    if (::poll(fds, 3, 10000) <= 0) {
      ADD_FAILURE() << "the command hangs";
      ::kill(pid, SIGKILL);
      break;
    }
    // A reader that has gone away shows as POLLERR, possibly without POLLOUT. Testing for any
    // event lets the write fail with EPIPE, and the branch for n < 0 then closes the pipe.
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        fds[0].fd = -1;
      }
    }
    for (int k = 1; k < 3; ++k) {
      // At end of file poll may report POLLHUP alone; the read then returns 0 and the stream is
      // closed.
      if (fds[k].fd >= 0 && fds[k].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[k].fd);
          fds[k].fd = -1;
        } else {
          sinks[k]->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  // Still open when the command ended its output before taking the whole input, or when the loop
  // gave up.
  if (fds[0].fd >= 0) {
    ::close(in[1]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After the SIGKILL above, signal 9 gives 128 + 9 = 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The cases share one file and depend on their order. A refused case must leave alice's entry as
// it was, so its password field repeats that of the last accepted case: after "seven characters"
// the file must still accept eight_accents.
TEST(UserCommand, SetsPasswordsFromStandardInputAndRefusesBadInput) {
  testing::tTempDir dir;
  const std::string file = dir.File("users");
  const std::string longest(kMaxPasswordBytes, 'p');
  std::string eight_accents;
  for (int i = 0; i < 8; ++i) {
    // This character takes two bytes in UTF-8, so eight of them make 16 bytes. Cutting two bytes
    // off the front later leaves seven whole characters in 14 bytes, which shows that the minimum
    // counts characters and not bytes.
    eight_accents += "\u00e9";
  }
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string password;  // what the file must then accept for alice
    // The empty default is found at position 0 of whatever text there is, so a case without a
    // reason passes that check.
    const char* says = "";  // part of the reason given on standard error
  } cases[] = {
      {"one line", {"--file", file, "alice"}, "s3cret pass\n", 0, "s3cret pass"},
      {"only the first line", {"--file", file, "alice"}, "first line\nsecond\n", 0, "first line"},
      {"CRLF ends the line", {"--file=" + file, "alice"}, "crlf line\r\n", 0, "crlf line"},
      {"no newline at the end", {"--file", file, "--", "alice"}, "last line", 0, "last line"},
      {"spaces belong to it", {"--file", file, "alice"}, " a b c d \n", 0, " a b c d "},
      {"eight characters", {"--file", file, "alice"}, "12345678\n", 0, "12345678"},
      {"eight characters in 16 bytes", {"--file", file, "alice"}, eight_accents + "\n", 0,
       eight_accents},
      {"seven characters", {"--file", file, "alice"}, "1234567\n", 3, eight_accents,
       "fewer than 8 characters"},
      {"seven characters in 14 bytes", {"--file", file, "alice"}, eight_accents.substr(2) + "\n", 3,
       eight_accents, "fewer than 8 characters"},
      {"longest password", {"--file", file, "alice"}, longest + "\n", 0, longest},
      {"one byte too long", {"--file", file, "alice"}, longest + "p\n", 3, longest},
      {"too long before CR", {"--file", file, "alice"}, longest + "p\r\n", 3, longest},
      {"empty line", {"--file", file, "alice"}, "\n", 3, longest},
      {"no input", {"--file", file, "alice"}, "", 3, longest},
      {"NUL byte", {"--file", file, "alice"}, std::string("abcd\0efgh\n", 10), 3, longest},
      {"password as an argument", {"--file", file, "alice", "hunter2"}, "x\n", 2, longest},
      {"invalid name", {"--file", file, "al:ice"}, "x\n", 2, longest},
      {"no name", {"--file", file}, "x\n", 2, longest},
      {"no file", {"alice"}, "x\n", 2, longest},
      {"unknown option", {"--file", file, "--password", "alice"}, "x\n", 2, longest},
      {"directory missing", {"--file", dir.File("none/users"), "alice"}, "long enough\n", 1,
       longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const tRun run = RunCommand(c.args, c.input);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, "") << "nothing but a random password goes to standard output";
    // "hunter2" is the password one case passes as an argument; the refusal must not repeat it on
    // standard error.
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    tCredentials users;
    std::string error;
    // Reads the shared file even for the case that names a missing directory, to show that alice's
    // entry there is unchanged.
    ASSERT_TRUE(LoadCredentials(file, users, error)) << error;
    ASSERT_NE(users.Find("alice"), nullptr);
    EXPECT_TRUE(VerifyPassword(c.password, *users.Find("alice")));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits, so 0600 means read and
  // write for the owner and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(UserCommand, RandomPasswordIsPrintedOnceAndStoredAsAHash) {
  testing::tTempDir dir;
  const std::string file = dir.File("users");
  const tRun run = RunCommand({"--random", "--file", file, "admin"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // 24 characters of password and the newline make 25 bytes.
  ASSERT_EQ(run.out.size(), 25u) << run.out;
  const std::string password = run.out.substr(0, 24);
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.err.find(password), std::string::npos);
  tCredentials users;
  std::string error;
  ASSERT_TRUE(LoadCredentials(file, users, error)) << error;
  ASSERT_NE(users.Find("admin"), nullptr);
  EXPECT_TRUE(VerifyPassword(password, *users.Find("admin")));
  // The entry is searched as text, so a password stored in the clear would be found here.
  EXPECT_EQ(users.Find("admin")->find(password), std::string::npos);

  const tRun again = RunCommand({"--random", "--file", file, "admin"}, "");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out, run.out);

  // A file it cannot parse is left alone.
  dir.Write("users", "admin:hunter2\n");
  // Standard output must stay empty, as a password printed here would be one the file did not
  // take.
  const tRun broken = RunCommand({"--random", "--file", file, "admin"}, "");
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
}

// A command that waits for input it will never get must fail the test, not
// stall it.
bool WaitBounded(pid_t pid, int& status) {
  // 1000 tries with 10 ms between them give the command about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return true;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The child is already killed and reaped here, and status tells of the signal, so WIFEXITED is
  // false for the caller.
  return false;
}

// Reads the terminal's output until `wanted` shows up; false at end of output.
bool ReadUntil(int master, std::string& seen, const std::string& wanted) {
  // Searches the whole text gathered so far, because a prompt may arrive split over two reads.
  // Text already in `seen` counts as well and returns without reading.
  while (seen.find(wanted) == std::string::npos) {
    pollfd fd{master, POLLIN, 0};
    // Ten seconds of silence also give false, so a caller cannot tell them from the end of output.
    if (::poll(&fd, 1, 10000) <= 0) {
      return false;
    }
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      return false;  // EIO once the command has closed the terminal
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(UserCommand, PromptsTwiceOnATerminalWithoutEcho) {
  testing::tTempDir dir;
  const std::string file = dir.File("users");
  // An empty `second` means that no second line is sent, because the command must refuse the first
  // one without asking again.
  struct {
    const char* what;
    std::string first, second;
    int exit_code;
    bool stored;
  } cases[] = {
      {"both the same", "pty secret", "pty secret", 0, true},
      {"they differ", "pty secret", "pty secreT", 3, false},
      {"empty", "", "", 3, false},
      {"too short, refused before asking again", "short", "", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file.c_str());
    int master = -1;
    // forkpty makes the new terminal the child's standard input, output and error, which is what
    // brings up the prompts.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      ::execl(WSHOST_USER_PATH, WSHOST_USER_PATH, "--file", file.c_str(), "alice",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string seen;
    // Each line goes only after its prompt: the command flushes pending
    // input when it turns echo off.
    EXPECT_TRUE(ReadUntil(master, seen, "Password for alice: ")) << seen;
    EXPECT_EQ(::write(master, (c.first + "\n").data(), c.first.size() + 1),
              static_cast<ssize_t>(c.first.size() + 1));
    if (!c.second.empty()) {
      EXPECT_TRUE(ReadUntil(master, seen, "Again: ")) << seen;
      EXPECT_EQ(::write(master, (c.second + "\n").data(), c.second.size() + 1),
                static_cast<ssize_t>(c.second.size() + 1));
    }
    // The command is not expected to print this text, so the call drains the terminal to its end
    // and its result does not matter. The echo check below needs the full output.
    ReadUntil(master, seen, "\x01never");
    int status = 0;
    if (!WaitBounded(pid, status)) {
      ADD_FAILURE() << "the command hangs: " << seen;
    }
    ::close(master);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exit_code) << seen;
    // An empty string is found in every text, so the echo check would fail for the empty password.
    if (!c.first.empty()) {
      EXPECT_EQ(seen.find(c.first), std::string::npos) << "echoed: " << seen;
    }
    tCredentials users;
    std::string error;
    // The file was unlinked before the run, so a refused password must leave nothing that loads.
    EXPECT_EQ(LoadCredentials(file, users, error), c.stored) << error;
    if (c.stored) {
      ASSERT_NE(users.Find("alice"), nullptr);
      EXPECT_TRUE(VerifyPassword(c.first, *users.Find("alice")));
    }
  }
}

TEST(UserCommand, RemovesAUserAndNoOneElse) {
  testing::tTempDir dir;
  const std::string file = dir.File("users");
  std::string error;
  // Both users are written through the library at the tests' low hashing cost, so the command
  // under test is run for removals alone.
  ASSERT_TRUE(SetUserPassword(file, "alice", "alices pass", error, testing::kFastCost)) << error;
  ASSERT_TRUE(SetUserPassword(file, "bob", "bobs password", error, testing::kFastCost)) << error;
  // Order matters: the first two cases must leave alice in place, the third removes her, and the
  // fourth needs her gone.
  struct {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    bool alice;  // whether alice is in the file afterwards
    const char* says;
  } cases[] = {
      {"with --random", {"--file", file, "--remove", "--random", "alice"}, 2, true, "--random"},
      {"no name", {"--file", file, "--remove"}, 2, true, "NAME"},
      {"removed", {"--file", file, "--remove", "alice"}, 0, false, "removed alice"},
      {"no longer there", {"--file", file, "--remove", "alice"}, 1, false, "holds no user alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever comes in on standard input is no password to be asked for.
    const tRun run = RunCommand(c.args, "unused\n");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    tCredentials users;
    ASSERT_TRUE(LoadCredentials(file, users, error)) << error;
    EXPECT_EQ(users.Find("alice") != nullptr, c.alice);
    ASSERT_NE(users.Find("bob"), nullptr);
    EXPECT_TRUE(VerifyPassword("bobs password", *users.Find("bob")));
  }
}

TEST(UserCommand, HelpDocumentsTheExitStatus) {
  // Help is asked for output, so it goes to standard output, unlike the reasons for a refusal.
  const tRun run = RunCommand({"--help"}, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Exit status"), std::string::npos);
}

}  // namespace
}  // namespace zr::host::auth
