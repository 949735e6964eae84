/*
 * Builds the host's settings from the command line and an optional configuration file. The command
 * line is read first but only collected, because it must name the file and also override it. Then
 * the file's entries are applied, and the collected options after them. Both sources look names up
 * with FindHostOption and hand values to the option's own `apply`, so they share one set of
 * checks. On an error, `settings` may already hold some of the values.
 */
#include "platform/host/HostArguments.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/host/ConfigFile.h"
#include "platform/host/HostOptions.h"

namespace zr::host {
namespace {

using tKind = tHostOption::tKind;

// An option from the command line, held back until the file has been applied. `option` is compared
// by address to find out which file entries are overridden.
struct tGiven {
  const tHostOption* option;
  std::string value;
};

// Splits "--name=value"; `inline_value` is set only when '=' is present.
bool SplitArgument(const std::string& arg, std::string& name, std::string& value,
                   bool& inline_value) {
  // A bare "--" is too short and is refused. The outputs are set only when the result is true.
  if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
    return false;
  }
  const std::size_t equals = arg.find('=');
  inline_value = equals != std::string::npos;
  // With the two dashes in front, '=' is at index 2 or later. In "--port=80" it is at 6, so the
  // name is the 4 characters from index 2 and the value starts at 7.
  name = arg.substr(2, inline_value ? equals - 2 : std::string::npos);
  value = inline_value ? arg.substr(equals + 1) : std::string();
  return true;
}

}  // namespace

tArgumentsOutcome ParseHostArguments(int argc, const char* const* argv, tHostSettings& settings,
                                     std::string& error) {
  std::vector<tGiven> given;
  std::string config_path;
  // Arguments are judged from left to right, so the first error or request for help or the version
  // decides the outcome, before the file is opened.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h") {
      return tArgumentsOutcome::kHelp;
    }
    std::string name;
    std::string value;
    bool inline_value = false;
    const tHostOption* option =
        SplitArgument(arg, name, value, inline_value) ? FindHostOption(name) : nullptr;
    if (option == nullptr) {
      error = "unknown option " + arg;
      return tArgumentsOutcome::kUsageError;
    }
    const std::string dashed = "--" + name;
    // An option without a value name is a switch: given bare it means "yes", while "--name=no"
    // passes "no" to its `apply`. Switches that exist only on the command line refuse a value.
    if (option->value_name == nullptr) {
      if (option->kind == tKind::kCommandLine && inline_value) {
        error = dashed + " takes no value";
        return tArgumentsOutcome::kUsageError;
      }
      if (!inline_value) {
        value = "yes";
      }
    } else if (!inline_value) {
      if (i + 1 >= argc) {
        error = dashed + " needs a value";
        return tArgumentsOutcome::kUsageError;
      }
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "--".
      value = argv[++i];
    }
    if (option->kind != tKind::kCommandLine) {
      given.push_back({option, std::move(value)});
    } else if (name == "help") {
      return tArgumentsOutcome::kHelp;
    } else if (name == "version") {
      return tArgumentsOutcome::kVersion;
    } else if (!config_path.empty()) {
      // Since an empty file name is refused below, a non-empty `config_path` proves that the
      // option was already seen.
      error = "--config is given twice";
      return tArgumentsOutcome::kUsageError;
    } else if (value.empty()) {
      error = "--config needs a file name";
      return tArgumentsOutcome::kUsageError;
    } else {
      config_path = std::move(value);
    }
  }

  if (!config_path.empty()) {
    std::vector<tConfigEntry> entries;
    switch (ReadConfigFile(config_path, entries, error)) {
      case tConfigRead::kRead:
        break;
      case tConfigRead::kUnreadable:
        return tArgumentsOutcome::kFileError;
      case tConfigRead::kMalformed:
        return tArgumentsOutcome::kUsageError;
    }
    // Remembers the line on which each option first appeared. `emplace` leaves an existing entry
    // alone, so the message for a repeat names that first line; list options may repeat.
    std::map<const tHostOption*, unsigned> first_line;
    for (const tConfigEntry& entry : entries) {
      const std::string where = config_path + ":" + std::to_string(entry.line) + ": ";
      const tHostOption* option = FindHostOption(entry.name);
      if (option == nullptr) {
        error = where + "unknown key '" + entry.name + "'";
        return tArgumentsOutcome::kUsageError;
      }
      if (option->kind == tKind::kCommandLine) {
        error = where + "'" + entry.name + "' is taken on the command line only";
        return tArgumentsOutcome::kUsageError;
      }
      const auto [seen, first] = first_line.emplace(option, entry.line);
      if (!first && option->kind != tKind::kList) {
        error = where + "'" + entry.name + "' is already set on line " +
                std::to_string(seen->second);
        return tArgumentsOutcome::kUsageError;
      }
      bool overridden = false;
      // One use on the command line is enough to divert all of the file's entries for that option,
      // also those of a list.
      for (const tGiven& g : given) {
        overridden = overridden || g.option == option;
      }
      // A value the command line replaces is still checked, on a copy.
      tHostSettings scratch;
      std::string reason;
      if (!option->apply(overridden ? scratch : settings, entry.value, reason)) {
        error = where + entry.name + " = " + entry.value + ": " + reason;
        return tArgumentsOutcome::kUsageError;
      }
    }
  }

  // Runs after the file and in the order given, so these values are applied on top of the file's.
  for (const tGiven& g : given) {
    std::string reason;
    if (!g.option->apply(settings, g.value, reason)) {
      error = "--" + std::string(g.option->name) + " " + g.value + ": " + reason;
      return tArgumentsOutcome::kUsageError;
    }
  }
  // Has to wait until both sources are applied, since either may change the upload limit this
  // default is derived from.
  if (!settings.max_body_given) {
    // A request with uploads up to their limit still has room for its form
    // fields and multipart framing.
    settings.server.max_body =
        std::min(settings.server.max_upload_bytes + kFormRoom, kMaxRequestLength);
  }
  return tArgumentsOutcome::kRun;
}

}  // namespace zr::host
