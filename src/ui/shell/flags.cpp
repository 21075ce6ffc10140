#include "ui/shell/flags.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace corvel::ui {
namespace {

constexpr std::string_view kWorkspaceHelp = "Workspace";
constexpr std::string_view kDevHelp =
    "Write a detailed developer log (events, performance, stalls) to the terminal and to ~/.cache/corvel/dev.log";

std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, v) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, v) != std::end(kFalse)) return false;
  return std::nullopt;
}

}  // namespace

DesktopFlagsOutcome ParseDesktopFlags(const std::vector<std::string>& args) {
  DesktopFlags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return DesktopFlagsProblem{fmt::format("bad flag syntax: {}", arg)};
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "dev") {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return DesktopFlagsProblem{fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name)};
        }
        on = *parsed;
      }
      flags.dev = on;
      continue;
    }
    if (name == "workspace") {
      if (!value) {
        if (i + 1 >= args.size()) return DesktopFlagsProblem{fmt::format("flag needs an argument: -{}", name)};
        value = args[++i];
      }
      flags.workspace = std::string(*value);
      continue;
    }
    if (name == "h" || name == "help") return DesktopFlagsHelp{};
    return DesktopFlagsProblem{fmt::format("flag provided but not defined: -{}", name)};
  }
  return flags;
}

std::string DesktopUsage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -dev\n    \t{}\n  -workspace string\n    \t{} (default \".\")\n", program,
                     kDevHelp, kWorkspaceHelp);
}

bool DevLogWanted(bool devFlag, std::optional<std::string_view> corvelDev) {
  return devFlag || (corvelDev && *corvelDev == "1");
}

}  // namespace corvel::ui
