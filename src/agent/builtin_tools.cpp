#include "agent/builtin_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/background_tasks.h"
#include "agent/command_safety.h"
#include "agent/file_write.h"
#include "agent/output_buffer.h"
#include "agent/own_files.h"
#include "agent/patch.h"
#include "agent/permissions.h"
#include "agent/recall.h"
#include "agent/todo_state.h"
#include "agent/tool_context.h"
#include "agent/tool_groups.h"
#include "agent/workspace_path.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/diff.h"
#include "platform/powershell.h"
#include "platform/process.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

// The notice in listDirectory spells this number out, so the two must change together.
constexpr std::size_t maxListEntries = 2000;
// Counted in runes, not bytes; the refusal text in checkpoint repeats the number.
constexpr std::size_t maxCheckpointNote = 2000;
// Bounds for timeout_ms: a missing value becomes 60,000, 5 becomes 1,000 and 900,000 becomes
// 600,000.
constexpr long long defaultTimeoutMs = 60'000, minTimeoutMs = 1'000, maxTimeoutMs = 600'000;

// The arguments of shell, read_file, list_directory and edit_file.
struct builtinArgs {
  std::string Path;
  std::string Command;
  // Empty when old_text is missing or null, which edit_file takes as a request to create the file.
  std::string Old;
  std::string New;
  // The optional fields keep "not sent" apart from a sent value, so that each tool can put in its
  // own default.
  std::optional<long long> MaxTokens;
  std::optional<long long> Offset;
  std::optional<long long> Limit;
  std::optional<bool> Escalate;
  std::string Reason;
  std::optional<long long> Timeout;
  std::optional<bool> Detach;
};

// Output and diff travel with the error, so a failed command still shows what it printed and a
// denied edit still shows its diff.
BuiltinResult failed(core::Error e, std::string output = {}, std::string diff = {}) {
  return BuiltinResult{std::move(output), std::move(diff), std::move(e)};
}
BuiltinResult failed(std::string message) { return failed(core::Error(std::move(message))); }
BuiltinResult succeeded(std::string output, std::string diff = {}) {
  return BuiltinResult{std::move(output), std::move(diff), std::nullopt};
}

// A missing key and an explicit null both leave out empty, so a null limit gives read_file its
// default of 2000. A value of the wrong type is an error, and out stays unset.
template <class T>
core::Status readOptional(const core::Json& j, std::string_view key, std::optional<T>& out) {
  const core::Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  T value{};
  if (auto st = core::ReadField(j, key, value); !st) return st;
  out = value;
  return {};
}

// One decoder serves four tools, so a field of the wrong type fails the call even when the tool
// named does not use that field.
core::Result<builtinArgs> decodeToolArgs(std::string_view raw) {
  auto j = decodeObject(raw);
  if (!j) return core::Unexpected(j.error());
  builtinArgs a;
  // The whole list is evaluated before the loop starts, so each field is read in any case; the
  // loop then reports the first failure in list order.
  for (auto st : {core::ReadField(*j, "path", a.Path), core::ReadField(*j, "command", a.Command),
                  core::ReadField(*j, "old_text", a.Old), core::ReadField(*j, "new_text", a.New),
                  readOptional(*j, "max_output_tokens", a.MaxTokens), readOptional(*j, "offset", a.Offset),
                  readOptional(*j, "limit", a.Limit), readOptional(*j, "escalate", a.Escalate),
                  core::ReadField(*j, "justification", a.Reason), readOptional(*j, "timeout_ms", a.Timeout),
                  readOptional(*j, "run_in_background", a.Detach)}) {
    if (!st) return core::Unexpected(st.error());
  }
  return a;
}

// For tools whose arguments come down to one string field; the caller judges whether an empty
// string is acceptable.
core::Result<std::string> decodeText(std::string_view raw, std::string_view key) {
  auto j = decodeObject(raw);
  if (!j) return core::Unexpected(j.error());
  std::string out;
  if (auto st = core::ReadField(*j, key, out); !st) return core::Unexpected(st.error());
  return out;
}

bool blank(std::string_view text) { return core::TrimSpace(text).empty(); }

// --- read_file and list_directory ------------------------------------------

BuiltinResult readFile(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                       const builtinArgs& a) {
  // The path is resolved before start, so a path outside the workspace is refused without the call
  // counting as started.
  auto path = toolPath(ctx, workspace, a.Path);
  if (!path) return failed(path.error());
  start();
  auto text = toolFileText(ctx, a.Path, *path);
  if (!text) return failed(text.error());
  return succeeded(readLines(*text, a.Offset.value_or(1), a.Limit.value_or(2000)));
}

BuiltinResult listDirectory(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                            const builtinArgs& a) {
  auto path = toolPath(ctx, workspace, a.Path);
  if (!path) return failed(path.error());
  start();
  // The pointer closes the directory on every return below, including the error return inside the
  // loop.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path->c_str()), ::closedir);
  if (!dir) return failed(pathError("open", *path, errno));
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  // The program's credential files are left out, as the file tools never
  // open them.
  const CredentialFiles credentials(runDataDir(ctx));
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because other calls in the loop body may have set it.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return failed(pathError("readdirent", *path, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The slash is added only where the path lacks one, so that "/" and "etc" join to "/etc" and
    // not "//etc".
    if (credentials.Holds(*path + (path->ends_with('/') ? "" : "/") + name)) continue;
    // d_type describes the entry itself, so a link to a folder is not marked as a folder.
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not report a type. The fallback does not follow links either, so both
    // ways mark the same entries; if it fails, the name is still listed, without a slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), folder});
  }
  // readdir promises no order. Sorting before the cut makes the kept names predictable; the order
  // is by bytes, so "A" comes before "b".
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Reached only when an entry with index 2000 exists: a folder of exactly 2000 entries gets no
    // notice, one of 2001 does.
    if (i == maxListEntries) {
      out += "… listing limited to 2000 entries\n";
      break;
    }
    out += entries[i].name;
    if (entries[i].folder) out += '/';
    out += '\n';
  }
  return succeeded(std::move(out));
}

// --- edit_file ---------------------------------------------------------------

std::size_t countOccurrences(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  // Matches do not overlap: "aa" occurs once in "aaa". The piece must not be empty, or the search
  // would stop advancing; editFile tests for that first.
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// Works out the new text in memory, shows it as a diff, and writes only after approval and a
// second look at the path and the content.
BuiltinResult editFile(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                       const Emitter& emit, const builtinArgs& a, const BuiltinHost& host) {
  auto path = toolPath(ctx, workspace, a.Path);
  if (!path) return failed(path.error());
  auto current = toolFileText(ctx, a.Path, *path);
  // Only NotFound means a new file. Any other read error ends the call, so an unreadable file is
  // not mistaken for a missing one.
  const bool isNew = !current && current.error().Is(core::ErrorKind::NotFound);
  if (!current && !isNew) return failed(current.error());
  std::string old = current ? *current : std::string();
  std::string updated;
  if (isNew) {
    if (!a.Old.empty()) return failed("The file does not exist");
    updated = a.New;
  } else {
    // The empty test must stay first, as countOccurrences cannot take an empty piece. Two matches
    // are refused like none, since the edit would be ambiguous.
    if (a.Old.empty() || countOccurrences(old, a.Old) != 1) return failed("old_text must match exactly one occurrence");
    updated = old;
    updated.replace(old.find(a.Old), a.Old.size(), a.New);
  }
  // The limit applies to the whole resulting text, so a small insertion into a nearly full file
  // can fail.
  if (updated.size() > maxTextFile) return failed("Content exceeds 1 MiB");
  // A preview cannot show a NUL byte, and the file tools read no file that
  // holds one.
  if (updated.find('\0') != std::string::npos) return failed("The new text holds a NUL byte: the file tools write text only");
  // A new file is exempt: creating an empty one leaves both texts empty, yet it is still a change.
  if (!isNew && updated == old) return succeeded("No changes");

  const std::string shown = relPath(workspace, *path);
  auto diff = platform::UnifiedDiff(ctx, shown, old, updated);
  if (!diff) return failed(diff.error());
  // Tells the confirm callback, through its context, which resolved path will be written and
  // whether it is added or updated.
  const core::Context asking =
      ctx.WithValue(plannedWritesContextKey, std::vector<PlannedWrite>{{isNew ? "add" : "update", *path, *path}});
  // A host without a confirm callback counts as a refusal.
  if (!host.confirm || !host.confirm(asking, emit, "Apply changes to " + shown + "?", *diff)) {
    return failed(core::Error("Edit denied"), {}, *diff);
  }
  start();
  // The approval can take any length of time, and a link may have been pointed elsewhere
  // meanwhile, so the path is resolved again and compared.
  auto again = toolPath(ctx, workspace, a.Path);
  if (!again || *again != *path) return failed(core::Error("The path has changed since the preview"), {}, *diff);
  // The approved diff holds only for the state it was made from: nothing at the path for a new
  // file, the same bytes for an existing one.
  bool unchanged = isNew ? nothingAt(*path) : [&] {
    auto now = toolFileText(ctx, a.Path, *path);
    return now && *now == old;
  }();
  if (!unchanged) return failed(core::Error("The file has changed since the preview; read it again"), {}, *diff);
  core::Status written = isNew ? createFileExclusive(*path, updated) : replaceFileContent(*path, updated);
  if (!written) return failed(written.error(), {}, *diff);
  return succeeded("Changes applied: " + shown + "\n" + *diff, *diff);
}

// --- shell -------------------------------------------------------------------

BuiltinResult runShell(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                       const Emitter& emit, const builtinArgs& a, const BuiltinHost& host) {
  if (blank(a.Command)) return failed("Empty command");
  auto approval = shellApproval(ctx, workspace, a.Command, a.Escalate.value_or(false), a.Reason);
  if (!approval) return failed(approval.error());
  // A command that needs approval is denied when the host cannot ask; one that needs none goes
  // straight on.
  if (approval->needed && (!host.confirm || !host.confirm(ctx, emit, approval->question, approval->detail))) {
    return failed("Command denied");
  }
  start();
  // A detached command returns from here, so timeout_ms and max_output_tokens have no effect on
  // it.
  if (a.Detach.value_or(false)) {
    const std::shared_ptr<BackgroundTasks>* tasks = ctx.Value(tasksContextKey);
    auto started = startBackground(ctx, tasks != nullptr ? *tasks : nullptr, workspace, a.Command);
    if (!started) return failed(started.error());
    return succeeded(std::move(*started));
  }
  // Values out of range are pulled to the nearest bound, not refused.
  const long long timeoutMs = std::clamp(a.Timeout.value_or(defaultTimeoutMs), minTimeoutMs, maxTimeoutMs);
  const long long budget = std::clamp(a.MaxTokens.value_or(defaultOutputTokens), minOutputTokens, maxOutputTokens);
  // Ends at the time limit or when the caller's context is cancelled, whichever comes first.
  core::Context child = ctx.WithTimeout(std::chrono::milliseconds(timeoutMs));

  // Declared before cmd because the callbacks hold a reference to it and it must outlive them.
  outputBuffer captured;
  platform::Command cmd;
  prepareShellCommand(cmd, ctx, workspace, a.Command);
  // Both streams arrive on the command's one I/O thread, in arrival order.
  cmd.on_stdout = [&captured](std::string_view chunk) { captured.Write(chunk); };
  cmd.on_stderr = cmd.on_stdout;
  cmd.cancel = child.StopToken();
  cmd.wait_delay = 1s;
  auto status = cmd.Run();

  std::string output = headAndTail(captured.String(), budget);
  // The context is asked first: a command stopped by its limit should report the deadline, not
  // whatever status the stop left behind. Then come a failure to run and a nonzero exit, each with
  // the output captured so far.
  if (auto ended = child.Err()) return failed(*ended, std::move(output));
  if (!status) return failed(status.error(), std::move(output));
  if (auto exit = status->Err(); !exit) return failed(exit.error(), std::move(output));
  return succeeded(std::move(output));
}

// --- checkpoint and update_todo ---------------------------------------------

BuiltinResult checkpoint(std::string_view args) {
  auto note = decodeText(args, "note");
  if (!note) return failed(note.error());
  // Counting runes lets a note of 2000 accented letters pass although it takes more bytes.
  if (blank(*note) || core::CountRunes(*note) > maxCheckpointNote) {
    return failed("Provide a concise checkpoint note, between 1 and 2000 characters");
  }
  return succeeded("Checkpoint recorded. corvel will compact after this tool batch if context pressure warrants it.");
}

BuiltinResult updateTodo(const core::Context& ctx, const StartAction& start, const Emitter& emit,
                         std::string_view args) {
  const std::shared_ptr<TodoState>* todo = ctx.Value(todoContextKey);
  // Covers both a context without the key and one that carries an empty pointer.
  if (todo == nullptr || *todo == nullptr) return failed("TODO is not attached to a conversation");
  start();
  auto items = (*todo)->update(args);
  if (!items) return failed(items.error());
  // Sent only after a successful update, so listeners are not told of a change that was refused.
  if (emit) emit("todo", EventValue{});
  return succeeded(todoJSON(*items));
}

BuiltinResult notAvailable(std::string_view name) {
  return failed(fmt::format("The {} tool is not available in this version of corvel", name));
}

// Branches that may have to ask someone are handed start so they can call it at the right moment;
// the simpler ones call it here before working.
BuiltinResult dispatch(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                       const Emitter& emit, const ToolCall& call, const BuiltinHost& host) {
  const std::string& name = call.Function.Name;
  const std::string& args = call.Function.Arguments;
  if (name == "recall") {
    start();
    auto page = recallConversation(ctx, args);
    if (!page) return failed(page.error());
    return succeeded(std::move(*page));
  }
  if (name == "apply_patch") {
    auto patch = decodeText(args, "patch");
    if (!patch) return failed(patch.error());
    return applyPatch(ctx, workspace, *patch, start, emit, host.confirm);
  }
  if (name == "request_user_input") {
    if (!host.askUser) return notAvailable(name);
    auto answer = host.askUser(ctx, args, start, emit);
    if (!answer) return failed(answer.error());
    return succeeded(std::move(*answer));
  }
  if (name == "request_permissions") {
    auto granted = requestPermissions(ctx, args, start, emit, host.confirm);
    if (!granted) return failed(granted.error());
    return succeeded(std::move(*granted));
  }
  if (name == "tool_search") {
    start();
    const Config* cfg = ctx.Value(configContextKey);
    // Without a Config in the context the search runs on a default one.
    auto found = searchTools(args, cfg ? *cfg : Config{});
    if (!found) return failed(found.error());
    return succeeded(std::move(*found));
  }
  if (name == "checkpoint") {
    start();
    return checkpoint(args);
  }
  if (name == "background_task") {
    start();
    const std::shared_ptr<BackgroundTasks>* tasks = ctx.Value(tasksContextKey);
    auto answer = backgroundTool(tasks != nullptr ? *tasks : nullptr, args);
    if (!answer) return failed(answer.error());
    return succeeded(std::move(*answer));
  }
  if (name == "update_todo") return updateTodo(ctx, start, emit, args);

  // An unknown name gets here too, so malformed arguments are reported before the name is.
  auto a = decodeToolArgs(args);
  if (!a) return failed(a.error());
  if (name == "shell") return runShell(ctx, workspace, start, emit, *a, host);
  if (name == "read_file") return readFile(ctx, workspace, start, *a);
  if (name == "list_directory") return listDirectory(ctx, workspace, start, *a);
  if (name == "edit_file") return editFile(ctx, workspace, start, emit, *a, host);
  return failed(fmt::format("Unknown tool: {}", name));
}

}  // namespace

BuiltinResult runTool(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                      const Emitter& emit, const ToolCall& call, const BuiltinHost& host) {
  // An empty start is replaced by one that does nothing, so the branches can call it without
  // testing.
  StartAction begin = start ? start : StartAction([] {});
  try {
    return dispatch(ctx, workspace, begin, emit, call, host);
  } catch (const std::exception& e) {
    // An exception from any branch becomes an ordinary failed result, with its text as the
    // message.
    return failed(fmt::format("The tool failed: {}", e.what()));
  }
}

}  // namespace corvel::agent
