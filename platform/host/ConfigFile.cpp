/*
 * Reads a configuration file into a list of entries. ReadConfigFile opens the file, checks what it
 * opened, collects its bytes up to a bound and closes it; only then does ParseConfigText cut the
 * text into lines and check their form. Whether a name is known or a value fits is left to the
 * caller. The first fault ends the work and is described in `error`.
 */
#include "platform/host/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zr::host {
namespace {

// A configuration file is a few dozen lines; the bound keeps a wrong path (a
// device, a log) from being read whole.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Works on the half-open range [begin, end); a range of blanks only gives an empty string.
std::string Trimmed(const std::string& text, std::size_t begin, std::size_t end) {
  while (begin < end && IsBlank(text[begin])) {
    ++begin;
  }
  while (end > begin && IsBlank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Stops at the first malformed line, when `entries` already holds the lines before it. Empty text
// gives true and no entries.
bool ParseConfigText(const std::string& origin, const std::string& text,
                     std::vector<tConfigEntry>& entries, std::string& error) {
  entries.clear();
  unsigned line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++line_number;
    std::size_t end = text.find('\n', start);
    // A last line without a line feed counts too: `next` is then the text's size, which ends the
    // loop.
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) {
      end = text.size();
    }
    // Drops the carriage return of a CRLF line end. Trimmed does not count it as a blank, so it
    // would otherwise stay at the end of the value.
    if (end > start && text[end - 1] == '\r') {
      --end;
    }
    const auto fail = [&](const std::string& reason) {
      error = origin + ":" + std::to_string(line_number) + ": " + reason;
      return false;
    };
    // Comes before the comment test, so a zero byte is refused in a comment as well.
    if (std::memchr(text.data() + start, '\0', end - start) != nullptr) {
      return fail("holds a zero byte");
    }
    const std::string line = Trimmed(text, start, end);
    // Must move on before the `continue` below, or a skipped line would be read again forever.
    start = next;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The first '=' splits the line, so "a = b=c" gives the name "a" and the value "b=c". An empty
    // value is accepted here.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      return fail("expected NAME = VALUE");
    }
    tConfigEntry entry;
    entry.line = line_number;
    entry.name = Trimmed(line, 0, equals);
    entry.value = Trimmed(line, equals + 1, line.size());
    if (entry.name.empty()) {
      return fail("no name before '='");
    }
    for (char c : entry.name) {
      if (!IsNameCharacter(c)) {
        return fail("'" + entry.name + "' is not a name (lower-case letters, digits, '-')");
      }
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

tConfigRead ReadConfigFile(const std::string& path, std::vector<tConfigEntry>& entries,
                           std::string& error) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return tConfigRead::kUnreadable;
  }
  struct stat info {};
  std::string text;
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) {
    error = path + ": cannot stat: " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    ok = false;
  } else if ((info.st_mode & S_IWOTH) != 0) {
    // It names the libraries the host loads and the credentials it trusts:
    // whoever may change it runs code as the host's user.
    error = path + ": every user may write it, and it names the libraries the host loads; "
                   "chmod o-w " + path;
    ok = false;
  }
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = path + ": cannot read: " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      // The size is tested before the append, so `text` never exceeds the bound: a file of exactly
      // 1048576 bytes passes, one more byte is refused.
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes";
      ok = false;
    } else {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) {
    return tConfigRead::kUnreadable;
  }
  return ParseConfigText(path, text, entries, error) ? tConfigRead::kRead
                                                     : tConfigRead::kMalformed;
}

}  // namespace zr::host
