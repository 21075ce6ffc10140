// The user's hooks: shell commands from hooks.json in the configuration
// folder that run before and after tools (PreToolUse, PostToolUse), on a
// submitted prompt (UserPromptSubmit) and when the model ends its turn
// (Stop). The file is read anew at every hook point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// What the hooks of one event decided.
struct HookResult {
  bool blocked = false;            // some hook exited with 2
  std::string reason;              // their standard error, trimmed, one per line
  std::string context;             // standard output of hooks that exited with 0
  std::vector<std::string> notes;  // one per hook that failed otherwise, or the file's error
};

// One hook command of hooks.json.
struct hookCommand {
  std::string Type;     // "command" (or empty)
  std::string Command;  // the shell command
  long long Timeout = 0;  // seconds; 0: 60
};

// One matcher of an event: which subjects, and the commands to run.
struct hookMatcher {
  std::string Matcher;
  std::vector<hookCommand> Hooks;
};

// The event table, events in the file's order.
struct hooksTable {
  std::vector<std::pair<std::string, std::vector<hookMatcher>>> Events;
};

// <configuration folder>/corvel/hooks.json, or "" without a configuration
// folder.
std::string HooksPath();

// The file's text; without a file, the template with the four empty events.
core::Result<std::string> ReadHooks();

// Checks the text strictly (unknown members, unknown events, bad patterns,
// hooks without a command) and stores it unchanged in one rename.
core::Status SaveHooks(std::string_view text);

// The number of hook commands in the file, whatever they hold.
int HookCount();

// Runs the hooks of `event` whose matcher matches `subject`, one after
// another, each with the JSON payload (plus "hook_event_name") on its
// standard input. Never fails: problems become notes.
HookResult runHooks(const core::Context& ctx, std::string_view event, std::string_view subject,
                    const core::Json& payload);

// The file's table and its error: a missing file is an empty table and no
// error; a file that does not decode gives what decoded and the error.
struct loadedHooks {
  hooksTable table;
  std::optional<core::Error> err;
};
loadedHooks loadHooks();

// An empty matcher or "*" matches everything; otherwise the whole subject
// must match the matcher as an RE2 pattern (a bad pattern matches nothing).
bool hookMatches(std::string_view matcher, std::string_view subject);

}  // namespace corvel::agent
