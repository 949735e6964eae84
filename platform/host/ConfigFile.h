#pragma once

#include <string>
#include <vector>

namespace zr::host {

// One `NAME = VALUE` line of a configuration file.
struct tConfigEntry {
  unsigned line = 0;  // counted from 1
  std::string name;
  std::string value;
};

// Reads FILE: one `NAME = VALUE` per line, blanks around both ignored, the
// value taken literally to the end of the line (no quoting, '#' included);
// empty lines and lines whose first visible character is '#' are skipped.
// Otherwise `error` reads "FILE:LINE: reason" for a malformed line, "FILE:
// reason" for a file that cannot be read, and `entries` is unspecified.
enum class tConfigRead { kRead, kUnreadable, kMalformed };
tConfigRead ReadConfigFile(const std::string& path, std::vector<tConfigEntry>& entries,
                           std::string& error);

// The same over a text already read; `origin` names it in errors.
bool ParseConfigText(const std::string& origin, const std::string& text,
                     std::vector<tConfigEntry>& entries, std::string& error);

}  // namespace zr::host
