#include "agent/command_safety.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agent/tool_context.h"
#include "core/text.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

// Commands that only read, in the tools' shell and in PowerShell alike
// (the PowerShell names simply do not exist in bash).
constexpr std::array<std::string_view, 19> readOnlyCommands = {
    "gc",         "gi",           "ls",           "cat",           "dir",           "gci",          "pwd",
    "sls",        "echo",         "type",         "get-item",      "test-path",     "get-content",  "get-location",
    "resolve-path", "write-output", "get-childitem", "select-string", "measure-object",
};

// Characters that chain, substitute, expand or redirect in either shell;
// "!" recalls earlier command lines (their separators included) in an
// interactive bash.
constexpr std::string_view forbidden = ";|&`$(){}<>!";

// Control bytes (C0 and DEL) end or rewrite a line typed into a terminal:
// the line editor takes CR and LF as Enter, moves the cursor, kills text,
// recalls history and reads escape sequences with them.
bool control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The blanks at which bash ends a word (a line feed is a control byte and
// never reaches the split).
bool blank(char c) { return c == ' ' || c == '\t'; }

// A byte a command name from the list may hold: printable ASCII, no slash.
bool plainNameByte(char c) { return c > 0x20 && c < 0x7f && c != '/'; }

}  // namespace

bool classifyPowerShell(std::string_view command) {
  if (command.find_first_of(forbidden) != std::string_view::npos) return false;
  if (std::any_of(command.begin(), command.end(), control)) return false;
  bool first = true;
  std::size_t i = 0;
  while (i < command.size()) {
    // Words are separated as bash separates them: at ASCII blanks only. No
    // other space (U+00A0, U+3000, ...) ends a word, in any locale.
    if (blank(command[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < command.size() && !blank(command[i])) ++i;
    const std::string_view raw = command.substr(start, i - start);
    if (first) {
      // bash runs a first word that holds a slash as a path, and looks any
      // other up as it is: only a bare name from the list reads.
      if (!std::all_of(raw.begin(), raw.end(), plainNameByte)) return false;
      const std::string word = core::ToLowerAscii(raw);
      if (std::find(readOnlyCommands.begin(), readOnlyCommands.end(), word) == readOnlyCommands.end()) return false;
      first = false;
    } else if (core::ToLowerAscii(raw).starts_with("-outfile")) {
      return false;
    }
  }
  return !first;
}

core::Result<ShellApproval> shellApproval(const core::Context& ctx, std::string_view workspace,
                                          std::string_view command, bool escalate, std::string_view justification) {
  ShellApproval out{true, "Run command?", std::string(workspace) + "\n\n$ " + std::string(command)};
  const approvalPolicy* policy = ctx.Value(approvalContextKey);
  if (policy == nullptr || !policy->review) return out;
  if (escalate) {
    if (platform::ProjectLauncherInUse()) return core::Failure("On the phone, commands always stay in the project outside YOLO mode");
    std::string_view why = core::TrimSpace(justification);
    if (why.empty()) return core::Failure("Give a justification to run a command outside the sandbox");
    out.question = "Run outside the sandbox?";
    out.detail += "\n\nWhy: " + std::string(why);
    return out;
  }
  out.needed = !classifyPowerShell(command);
  return out;
}

}  // namespace corvel::agent
