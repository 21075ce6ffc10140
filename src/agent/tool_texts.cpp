/*
 * Turns a recorded tool call into a verb and a target for display. DescribeTool parses the
 * argument text twice, once for the object generalTarget searches and once through ToolArgs, then
 * walks a chain of name checks in which the first match wins. Names outside the chain get a
 * generic form built from the tool's own name. Commands and general targets are cut to one line by
 * FirstLine.
 */
#include "agent/tool_texts.h"

#include <array>

#include "core/json.h"
#include "core/text.h"

namespace corvel::agent {
using core::TextField;
namespace {

// The first line of the first non-empty argument among the general keys.
std::string generalTarget(const core::Json& args) {
  // The order is the precedence: a call with both `pattern` and `url` shows the pattern.
  static constexpr std::array<std::string_view, 7> kKeys = {"pattern", "query",   "url",   "description",
                                                            "skill",   "subject", "prompt"};
  if (!args.is_object()) return {};
  for (std::string_view key : kKeys) {
    std::string value = TextField(args, key);
    if (!value.empty()) return FirstLine(value);
  }
  return {};
}

// The first line of a trimmed command, with " …" when more lines follow.
std::string commandTarget(std::string_view command) {
  std::string line = FirstLine(command);
  // Trimming first keeps a trailing line feed from counting as a second line: "ls\n" stays "ls",
  // while "make test\n echo done\n" becomes "make test …".
  if (core::TrimSpace(command).find('\n') != std::string_view::npos) line += " \u2026";
  return line;
}

ToolDescription pick(bool running, std::string_view live, std::string_view done, std::string target,
                     bool mono = false) {
  return ToolDescription{std::string(running ? live : done), std::move(target), mono};
}

}  // namespace

std::string FirstLine(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  // Without a line feed find gives npos, and substr clamps that to the end of the text.
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

std::string diffPath(std::string_view diff) {
  constexpr std::string_view kPrefix = "+++ b/";
  for (int piece = 0; piece < 3; ++piece) {
    // Only the first two line feeds cut the text. The third piece is all the rest and is tested
    // just at its start, so a prefix on the fourth line is not found.
    std::size_t nl = piece < 2 ? diff.find('\n') : std::string_view::npos;
    std::string_view line = diff.substr(0, nl);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    if (nl == std::string_view::npos) break;
    diff.remove_prefix(nl + 1);
  }
  return "file";
}

ToolArgsInfo ToolArgs(std::string_view args) {
  ToolArgsInfo out;
  auto parsed = core::Parse(args);
  // Bad JSON and non-objects keep the defaults: empty texts and `creates` false.
  if (!parsed || !parsed->is_object()) return out;
  out.path = TextField(*parsed, "path");
  out.command = TextField(*parsed, "command");
  const core::Json* old = core::Field(*parsed, "old_text");
  // A missing or null old_text does not count, since edit_file asks for a new file by an empty
  // string.
  out.creates = old != nullptr && old->is_string() && old->get_ref<const std::string&>().empty();
  return out;
}

ToolDescription DescribeTool(bool running, const ChatItem& item) {
  const std::string& name = item.Tool;
  core::Json args;
  // When parsing fails args stays null, and generalTarget answers that with an empty target.
  if (auto parsed = core::Parse(item.Args)) args = std::move(*parsed);
  const ToolArgsInfo info = ToolArgs(item.Args);

  if (name == "computer_use") return pick(running, "Using desktop:", "Used desktop:", TextField(args, "action"));
  // The prefix has 9 characters, so "terminal_send" shows "send".
  if (name.starts_with("terminal_")) return pick(running, "Using terminal:", "Used terminal:", name.substr(9));
  if (name.starts_with("browser_")) return pick(running, "Using", "Used browser:", name.substr(8));
  if (name == "edit_file") {
    // Arguments without a path fall back to the file the diff names.
    std::string target = info.path.empty() ? diffPath(item.Diff) : info.path;
    if (info.creates) return pick(running, "Creating", "Created", std::move(target));
    return pick(running, "Editing", "Edited", std::move(target));
  }
  if (name == "read_file") return pick(running, "Reading", "Read", info.path);
  if (name == "list_directory") {
    std::string target = info.path.empty() || info.path == "." ? "workspace root" : info.path;
    return pick(running, "Listing", "Listed", std::move(target));
  }
  if (name == "shell") return pick(running, "Running", "Ran", commandTarget(info.command), true);
  if (name == "Glob" || name == "Grep") return pick(running, "Searching", "Searched", generalTarget(args), true);
  if (name == "Task" || name == "Agent") return pick(running, "Running an agent:", "Ran an agent:", generalTarget(args));
  if (name == "recall") return pick(running, "Recalling", "Recalled", "conversation history");
  if (name == "WebFetch") return pick(running, "Fetching", "Fetched", generalTarget(args));
  if (name == "TodoWrite" || name == "update_todo" || name == "mcp__corvel_todo__update_todo") {
    return pick(running, "Updating", "Updated", "the task list");
  }
  if (name == "WebSearch") {
    return pick(running, "Searching the web for", "Searched the web for", generalTarget(args));
  }
  if (name == "checkpoint") return pick(running, "Recording", "Recorded", "a context checkpoint");
  std::string target = generalTarget(args);
  if (!target.empty()) return pick(running, "Using " + name + ":", "Used " + name + ":", std::move(target));
  return pick(running, "Using", "Used", name);
}

}  // namespace corvel::agent
