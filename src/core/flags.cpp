/*
 * Parses command-line flags against a table of specs and prints the usage text from the same
 * table. Parsing goes left to right and ends at the first argument that is not a flag, or at once
 * with a problem or a help request.
 */
#include "core/flags.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace corvel::core {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, v) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, v) != std::end(kFalse)) return false;
  return std::nullopt;
}

}  // namespace

FlagOutcome ParseFlagSet(std::span<const FlagSpec> specs, const std::vector<std::string>& args) {
  FlagValues values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a plain word
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view body = arg.substr(dashes);
    // Rejects a third dash and an empty name, as in "---x" or "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return FlagProblem{fmt::format("bad flag syntax: {}", arg)};
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-a=b=c" gives b=c. "-a=" gives an empty value, which differs
    // from none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto spec = std::ranges::find(specs, name, &FlagSpec::name);
    if (spec == specs.end()) {
      // Reached only when the set defines no such flag, so a spec may claim either name.
      if (name == "h" || name == "help") return FlagHelp{};
      return FlagProblem{fmt::format("flag provided but not defined: -{}", name)};
    }
    // A boolean never takes the next argument: in "-v false" the flag is true and parsing then
    // stops at the plain word.
    if (spec->boolean) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) return FlagProblem{fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name)};
        on = *parsed;
      }
      values.emplace_back(spec->name, on ? "true" : "false");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return FlagProblem{fmt::format("flag needs an argument: -{}", name)};
      // Taken even if it starts with a dash.
      value = args[++i];
    }
    // The name is a view into the spec's text, which must outlive the result; the value is copied.
    // A repeated flag adds another entry.
    values.emplace_back(spec->name, std::string(*value));
  }
  return values;
}

std::string FlagUsage(std::string_view program, std::span<const FlagSpec> specs) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagSpec& f : specs) {
    if (f.boolean) {
      out += fmt::format("  -{}\n    \t{}\n", f.name, f.help);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", f.name, f.help);
    if (!f.defaultText.empty()) out += fmt::format(" (default \"{}\")", f.defaultText);
    out += "\n";
  }
  return out;
}

}  // namespace corvel::core
