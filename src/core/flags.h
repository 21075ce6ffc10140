// Command lines parsed with the usual single-dash flag rules: one or two
// dashes, "-name value" or "-name=value", boolean flags by name alone or
// "=true"/"=false" (also 1, t, T, TRUE, True and their false forms);
// parsing stops at the first argument that is not a flag or after "--".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvel::core {

struct FlagSpec {
  std::string_view name;
  std::string_view help;
  bool boolean = false;
  std::string_view defaultText = {};  // shown by the usage when not empty
};

// The flags given, in command-line order; a boolean's value is "true" or
// "false".
using FlagValues = std::vector<std::pair<std::string_view, std::string>>;
// -h or -help was given (and is not a flag of the set).
struct FlagHelp {};
// The problem, e.g. "flag provided but not defined: -x".
struct FlagProblem {
  std::string message;
};
using FlagOutcome = std::variant<FlagValues, FlagHelp, FlagProblem>;

// Parses the arguments after the program name against `specs`.
FlagOutcome ParseFlagSet(std::span<const FlagSpec> specs, const std::vector<std::string>& args);

// "Usage of <program>:" and every flag of `specs` in their order, with its
// help text and default.
std::string FlagUsage(std::string_view program, std::span<const FlagSpec> specs);

}  // namespace corvel::core
