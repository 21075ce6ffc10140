// The desktop program's command line: -workspace and -dev, parsed with the
// usual single-dash flag rules ("-name value", "-name=value", "--name";
// boolean flags by name alone or "=true"/"=false"; parsing stops at the
// first argument that is not a flag or after "--").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel::ui {

struct DesktopFlags {
  std::string workspace = ".";
  bool dev = false;
};
// -h or -help was given: print the usage and end with 0.
struct DesktopFlagsHelp {};
// A malformed command line: print the problem and the usage, end with 2.
struct DesktopFlagsProblem {
  std::string message;
};
using DesktopFlagsOutcome = std::variant<DesktopFlags, DesktopFlagsHelp, DesktopFlagsProblem>;

// Parses the arguments after the program name.
DesktopFlagsOutcome ParseDesktopFlags(const std::vector<std::string>& args);

// "Usage of <program>:" and both flags with their help texts.
std::string DesktopUsage(std::string_view program);

// Whether the developer log is on: -dev, else CORVEL_DEV exactly "1".
bool DevLogWanted(bool devFlag, std::optional<std::string_view> corvelDev);

}  // namespace corvel::ui
