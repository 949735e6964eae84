#pragma once

#include <string>

#include "platform/host/HostSettings.h"

namespace zr::host {

enum class tArgumentsOutcome {
  kRun,
  kHelp,
  kVersion,
  kUsageError,  // a wrong option or value, on the command line or in the file
  kFileError,   // the configuration file cannot be read
};

// Fills `settings` from the configuration file that --config names, then from
// the command line, which wins: a setting given there replaces the file's
// (for --mount: all of the file's mounts). Every line of the file is checked,
// also those the command line overrides. On an error `error` names the
// option, or the file and line, and the reason.
tArgumentsOutcome ParseHostArguments(int argc, const char* const* argv, tHostSettings& settings,
                                     std::string& error);

}  // namespace zr::host
