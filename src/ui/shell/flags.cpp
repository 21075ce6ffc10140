/*
 * Turns the program's arguments into DesktopFlags, a help request or a problem. The table kFlags
 * drives both the parsing and the usage text, while ParseDesktopFlags maps the parsed names onto
 * fields, so a new flag needs an entry in the table and a branch there.
 */
#include "ui/shell/flags.h"

#include "core/flags.h"

namespace corvel::ui {
namespace {

constexpr core::FlagSpec kFlags[] = {
    {"dev",
     "Write a detailed developer log (events, performance, stalls) to the terminal and to ~/.cache/corvel/dev.log",
     true},
    {"workspace", "Workspace", false, "."},
};

}  // namespace

DesktopFlagsOutcome ParseDesktopFlags(const std::vector<std::string>& args) {
  core::FlagOutcome parsed = core::ParseFlagSet(kFlags, args);
  if (std::holds_alternative<core::FlagHelp>(parsed)) return DesktopFlagsHelp{};
  if (auto* problem = std::get_if<core::FlagProblem>(&parsed)) return DesktopFlagsProblem{problem->message};
  DesktopFlags flags;
  for (const auto& [name, value] : std::get<core::FlagValues>(parsed)) {
    if (name == "dev") flags.dev = value == "true";
    if (name == "workspace") flags.workspace = value;
  }
  return flags;
}

std::string DesktopUsage(std::string_view program) { return core::FlagUsage(program, kFlags); }

bool DevLogWanted(bool devFlag, std::optional<std::string_view> corvelDev) {
  // Either source is enough: -dev=false does not switch off a log that the value "1" asks for, and
  // "true" as the second value does not switch it on.
  return devFlag || (corvelDev && *corvelDev == "1");
}

}  // namespace corvel::ui
