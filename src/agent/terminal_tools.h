// The panel_terminal tool group: persistent shells in the chat's side panel
// (Config::Terminal). The panels own the terminals and run the tools; this
// side fixes the definitions, the instructions, which calls need approval,
// the read limit, the bounded wait for output and the key table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// The closing note of the terminal_screen description. The desktop's
// start-up sets it once, before any run, to the visibility note.
extern std::string terminalScreenNote;
inline constexpr std::string_view kHeadlessScreenNote =
    "On the headless server, captures work even without an attached or visible client. Text output is also "
    "readable in background chats.";
inline constexpr std::string_view kDesktopScreenNote =
    "This chat must be visible; text output remains readable in background chats.";

// terminal_tabs, terminal_command, terminal_write, terminal_keys,
// terminal_read, terminal_screen.
std::vector<core::Json> terminalToolDefinitions();
// The group's instructions; tool names carry the Claude Code prefix under
// provider "claudecode".
std::string terminalInstructions(const Config& cfg);

// Whether the call must be approved: terminal_command, terminal_write and
// terminal_keys always, terminal_tabs only for action "close".
bool terminalNeedsApproval(std::string_view tool, std::string_view args);

// The command of a terminal_command call when it is not blank; nullopt for
// any other tool, undecodable arguments or a blank command.
std::optional<std::string> terminalCommandText(const ToolCall& call);
// Whether an approval-needing call may run without asking because it only
// reads: only while the run's approval policy (in the tool context) has a
// reviewer, the "auto" mode, and only for a terminal_command whose command
// the shell classifier `read_only` rates read-only. Without a classifier
// nothing counts as read-only.
bool terminalRead(const core::Context& ctx, const ToolCall& call,
                  const std::function<bool(std::string_view command)>& read_only);

// What the text of a terminal call goes to: the programs that hold the
// terminal and the folder they run in, as the kernel named them when the
// panel looked.
struct TerminalTarget {
  std::string programs;
  std::string folder;
};

// Set in the tool context of a terminal_command that runs without asking
// because its line only reads. The panel types such a line only while the
// terminal's shell waits at an empty prompt and `readsInside` passes the
// folder the shell runs in; otherwise it types nothing and sets `declined`,
// and the call is approved as any other. When it declines, `holder` says
// what holds the terminal.
struct TerminalLineGate {
  std::function<bool(const std::string& cwd)> readsInside;
  bool declined = false;
  TerminalTarget holder;
};
inline const core::ContextKey<std::shared_ptr<TerminalLineGate>> terminalLineGateKey;
// The gate of the call in `ctx`, or null when its line was approved.
TerminalLineGate* terminalLineGate(const core::Context& ctx);

// The tool the engine calls a panel with (never offered to the model) to
// learn what holds the terminal that a call's session_id selects: the
// answer's text is terminalHolderText of it. A panel that does not know it
// fails it as an unknown tool, doing nothing.
inline constexpr std::string_view kTerminalHolderTool = "terminal_holder";
std::string terminalHolderText(const TerminalTarget& target);
// The target in such an answer; none when it names no program.
std::optional<TerminalTarget> parseTerminalHolder(std::string_view text);
// What holds the terminal that a terminal call's raw arguments select, as
// the run's terminal panel (in `ctx`) says; none when it cannot say, and
// when the run's policy approves everything (nobody is asked).
std::optional<TerminalTarget> askTerminalHolder(const core::Context& ctx, std::string_view args);

// Set in the context of the approval of a terminal call whose target the
// panel named: the reviewer is shown the program the text is typed to.
inline const core::ContextKey<TerminalTarget> terminalTargetKey;
// The approval's preview of such a call: what receives the text, then the
// call's raw arguments.
std::string terminalApprovalDetail(const TerminalTarget& target, std::string_view args);

// The arguments of a terminal tool call.
struct TerminalToolArgs {
  std::string Action, SessionID, Cwd, Command, Text;
  std::vector<std::string> Keys;
  long long Offset = 0;
  std::optional<long long> MaxBytes;
  long long WaitMS = 0;
};
// Decodes them strictly: keys in any letter case, an unknown key or a value
// of the wrong type is an error; JSON null gives empty arguments.
core::Result<TerminalToolArgs> DecodeTerminalToolArgs(std::string_view raw);

// The byte limit of one terminal_read: 8192 when absent, else kept within
// 1024 to 65536.
long long TerminalReadLimit(std::optional<long long> max_bytes);

// The bounded wait of terminal_read: returns at once for a wait of 0 or
// less or when `ready` already holds; otherwise polls `ready` every 50 ms
// for at most min(wait, 30000) ms, and returns early when the context ends
// or `exited` is requested (a default token never is).
void WaitForOutput(const core::Context& ctx, long long wait_ms, const std::function<bool()>& ready,
                   std::stop_token exited = {});

// The bytes of one named key or chord ("Enter", "Ctrl+C", "Alt+x", "F5"…),
// names compared without regard to case; else "Unsupported terminal key: %s".
core::Result<std::string> TerminalKey(std::string_view name);

}  // namespace corvel::agent
