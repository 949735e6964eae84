#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/HostSettings.h"

namespace zr::host {

// Sizes reach the plug-in as 32-bit lengths that count a zero byte.
inline constexpr std::uint64_t kMaxRequestLength = 0xFFFFFFFEull;

// One option of wshost. The same row serves the command line (`--NAME VALUE`
// or `--NAME=VALUE`), the configuration file (`NAME = VALUE`), --help and the
// man page, so none of them can name an option the others lack.
struct tHostOption {
  enum class tKind {
    kValue,        // the last one given wins
    kList,         // every one given adds a value
    kFlag,         // no value on the command line; yes or no in the file
    kCommandLine,  // --config, --help, --version: not in the file
  };
  const char* name;        // without the leading "--"
  tKind kind;
  const char* value_name;  // shown after the name; nullptr for flags
  const char* help;        // one paragraph, defaults included
  // Sets `value` into the settings; false with a reason (without the option's
  // name), leaving the settings as they were. Flags get "yes" or "no".
  bool (*apply)(tHostSettings& settings, const std::string& value, std::string& error);
};

// In the order --help and the man page list them.
const std::vector<tHostOption>& HostOptions();

// nullptr when there is no such option.
const tHostOption* FindHostOption(const std::string& name);

}  // namespace zr::host
