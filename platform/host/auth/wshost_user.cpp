// wshost-user: adds a user to a wshost credentials file or changes a
// user's password. The password never appears on the command line, where
// every local user could read it in the process list.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "packaging/Version.h"
#include "platform/host/auth/Credentials.h"

namespace {

namespace auth = zr::host::auth;

enum tExit : int {
  kDone = 0,
  kFileFailed = 1,
  kUsage = 2,
  kNoPassword = 3,
};

// Only for passwords set from now on: a user whose shorter password is
// already in a file can still log in. Eight is the floor NIST SP 800-63B sets
// for passwords that people choose; a hash file that leaks is attacked
// offline, where the login's back-off does not help.
constexpr std::size_t kMinNewPasswordCharacters = 8;

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: wshost-user --file PATH [--random] NAME\n"
      "       wshost-user --file PATH --remove NAME\n"
      "Adds the user NAME to the credentials file PATH, or changes NAME's password;\n"
      "with --remove takes NAME out of it. The file is created (mode 0600) when\n"
      "missing; a running wshost picks up the change within a second.\n"
      "\n"
      "  --file PATH  the credentials file that wshost reads\n"
      "  --random     make up a strong password and print it once on standard output\n"
      "  --remove     remove the user NAME, who can then no longer log in\n"
      "  --help       show this text\n"
      "  --version    show the version\n"
      "\n"
      "Without --random the password is asked for twice on the terminal, without echo;\n"
      "when standard input is not a terminal its first line is the password (a\n"
      "trailing CR or LF is not part of it). The password is never taken from the\n"
      "command line.\n"
      "NAME: 1 to %zu visible ASCII characters, no ':'. Password: at least %zu characters\n"
      "(UTF-8), at most %zu bytes, no NUL.\n"
      "\n"
      "Exit status:\n"
      "  0  the password is stored, or the user removed\n"
      "  1  the credentials file could not be read, locked or written, or holds no\n"
      "     user NAME to remove\n"
      "  2  wrong usage\n"
      "  3  no acceptable password: none given, too short, too long, or the two entries\n"
      "     differ\n",
      auth::kMaxUserNameBytes, kMinNewPasswordCharacters, auth::kMaxPasswordBytes);
}

// The terminal's settings while echo is off, put back by a stop signal too:
// a shell left without echo looks broken.
termios g_saved_terminal;
volatile sig_atomic_t g_echo_off = 0;

extern "C" void RestoreTerminalAndExit(int signal_number) {
  if (g_echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  }
  ::_exit(128 + signal_number);
}

enum class tRead { kLine, kTooLong, kNothing, kFailed };

// One line, without its end, read a byte at a time so that nothing after the
// line is consumed from a shared input.
tRead ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tRead::kFailed;
    }
    if (n == 0) {
      break;
    }
    any = true;
    if (c == '\n') {
      break;
    }
    // One byte more than the limit, for the CR that may end the line; the
    // rest of a longer line is read and dropped, and the line refused.
    if (line.size() > auth::kMaxPasswordBytes) {
      too_long = true;
      continue;
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (!any) {
    return tRead::kNothing;
  }
  return too_long || line.size() > auth::kMaxPasswordBytes ? tRead::kTooLong : tRead::kLine;
}

tRead ReadHidden(const char* prompt, std::string& line) {
  termios quiet = g_saved_terminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
  quiet.c_lflag |= ICANON;
  g_echo_off = 1;
  // Echo goes off, dropping anything typed ahead, before the prompt shows:
  // what is typed after the prompt is never echoed nor lost.
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  const tRead result = ReadLine(line);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  g_echo_off = 0;
  std::fputs("\n", stderr);
  return result;
}

void Wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

int ExplainRead(tRead result) {
  switch (result) {
    case tRead::kTooLong:
      std::fprintf(stderr, "wshost-user: the password is longer than %zu bytes\n",
                   auth::kMaxPasswordBytes);
      break;
    case tRead::kNothing:
      std::fputs("wshost-user: no password given\n", stderr);
      break;
    case tRead::kFailed:
      std::fprintf(stderr, "wshost-user: cannot read the password: %s\n", std::strerror(errno));
      break;
    case tRead::kLine:
      break;
  }
  return kNoPassword;
}

// Characters, not bytes: a UTF-8 continuation byte adds none.
std::size_t CountCharacters(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

int RefuseInvalid(const std::string& password) {
  if (password.empty()) {
    std::fputs("wshost-user: the password is empty; nothing changed\n", stderr);
  } else if (!auth::IsValidPassword(password)) {
    std::fprintf(stderr, "wshost-user: the password must be at most %zu bytes, without NUL\n",
                 auth::kMaxPasswordBytes);
  } else {
    std::fprintf(stderr,
                 "wshost-user: the password has fewer than %zu characters, which makes it too "
                 "easy to guess; nothing changed (--random makes up a strong one)\n",
                 kMinNewPasswordCharacters);
  }
  return kNoPassword;
}

bool IsAcceptableNewPassword(const std::string& password) {
  return auth::IsValidPassword(password) &&
         CountCharacters(password) >= kMinNewPasswordCharacters;
}

int ObtainPassword(const std::string& name, std::string& password) {
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0) {
    struct sigaction action {};
    action.sa_handler = RestoreTerminalAndExit;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
      ::sigaction(s, &action, nullptr);
    }
    const std::string prompt = "Password for " + name + ": ";
    tRead result = ReadHidden(prompt.c_str(), password);
    if (result != tRead::kLine) {
      return ExplainRead(result);
    }
    if (!IsAcceptableNewPassword(password)) {
      return RefuseInvalid(password);  // no point asking for it again
    }
    std::string again;
    result = ReadHidden("Again: ", again);
    const bool same = result == tRead::kLine && again == password;
    Wipe(again);
    if (result != tRead::kLine) {
      return ExplainRead(result);
    }
    if (!same) {
      std::fputs("wshost-user: the two passwords differ; nothing changed\n", stderr);
      return kNoPassword;
    }
  } else {
    const tRead result = ReadLine(password);
    if (result != tRead::kLine) {
      return ExplainRead(result);
    }
  }
  return IsAcceptableNewPassword(password) ? kDone : RefuseInvalid(password);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string name;
  bool random = false;
  bool remove = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && (arg == "--help" || arg == "-h")) {
      Usage(stdout);
      return kDone;
    } else if (!options_done && arg == "--version") {
      std::printf("wshost-user %s\n", CERTMGT_VERSION);
      return kDone;
    } else if (!options_done && arg == "--file") {
      if (i + 1 >= argc) {
        std::fputs("wshost-user: --file needs a path\n", stderr);
        return kUsage;
      }
      file = argv[++i];
    } else if (!options_done && arg.compare(0, 7, "--file=") == 0) {
      file = arg.substr(7);
    } else if (!options_done && arg == "--random") {
      random = true;
    } else if (!options_done && arg == "--remove") {
      remove = true;
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "wshost-user: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return kUsage;
    } else if (name.empty()) {
      name = arg;
    } else {
      // Most likely a password typed after the name; it is not echoed back.
      std::fputs("wshost-user: one user name only; the password is never an argument\n", stderr);
      Usage(stderr);
      return kUsage;
    }
  }
  if (file.empty() || name.empty()) {
    std::fputs("wshost-user: give --file PATH and a user NAME\n", stderr);
    Usage(stderr);
    return kUsage;
  }
  if (!auth::IsValidUserName(name)) {
    std::fprintf(stderr, "wshost-user: invalid user name (1 to %zu visible ASCII characters, no ':')\n",
                 auth::kMaxUserNameBytes);
    return kUsage;
  }
  if (remove) {
    if (random) {
      std::fputs("wshost-user: --remove takes no password, so no --random either\n", stderr);
      return kUsage;
    }
    std::string error;
    if (!auth::RemoveUser(file, name, error)) {
      std::fprintf(stderr, "wshost-user: %s\n", error.c_str());
      return kFileFailed;
    }
    std::fprintf(stderr, "wshost-user: removed %s from %s\n", name.c_str(), file.c_str());
    return kDone;
  }

  std::string password;
  if (random) {
    if (!auth::GenerateRandomPassword(password)) {
      std::fputs("wshost-user: no random bytes available\n", stderr);
      return kFileFailed;
    }
  } else if (const int status = ObtainPassword(name, password); status != kDone) {
    Wipe(password);
    return status;
  }

  std::string error;
  const bool stored = auth::SetUserPassword(file, name, password, error);
  if (stored && random) {
    std::printf("%s\n", password.c_str());
    std::fflush(stdout);
  }
  Wipe(password);
  if (!stored) {
    std::fprintf(stderr, "wshost-user: %s\n", error.c_str());
    return kFileFailed;
  }
  std::fprintf(stderr, "wshost-user: password of %s stored in %s\n", name.c_str(), file.c_str());
  return kDone;
}
