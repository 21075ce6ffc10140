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
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/connections.h"
#include "agent/output_buffer.h"
#include "agent/recall.h"
#include "agent/todo_state.h"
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

constexpr std::size_t maxListEntries = 2000;
constexpr std::size_t maxCheckpointNote = 2000;
constexpr long long defaultTimeoutMs = 60'000, minTimeoutMs = 1'000, maxTimeoutMs = 600'000;
constexpr long long defaultOutputTokens = 10'000, minOutputTokens = 1'000, maxOutputTokens = 50'000;

// The arguments of shell, read_file, list_directory and edit_file.
struct ToolArgs {
  std::string Path;
  std::string Command;
  std::string Old;
  std::string New;
  std::optional<long long> MaxTokens;
  std::optional<long long> Offset;
  std::optional<long long> Limit;
  std::optional<bool> Escalate;
  std::string Reason;
  std::optional<long long> Timeout;
  std::optional<bool> Detach;
};

BuiltinResult failed(core::Error e, std::string output = {}, std::string diff = {}) {
  return BuiltinResult{std::move(output), std::move(diff), std::move(e)};
}
BuiltinResult failed(std::string message) { return failed(core::Error(std::move(message))); }
BuiltinResult succeeded(std::string output, std::string diff = {}) {
  return BuiltinResult{std::move(output), std::move(diff), std::nullopt};
}

// The arguments as a JSON object ("null" counts as an empty one).
core::Result<core::Json> decodeObject(std::string_view args) {
  auto j = core::Parse(args);
  if (!j) return j;
  if (j->is_null()) return core::Json::object();
  if (!j->is_object()) {
    return core::Failure(fmt::format("json: cannot unmarshal {} into the tool's arguments", j->type_name()));
  }
  return j;
}

template <class T>
core::Status readOptional(const core::Json& j, std::string_view key, std::optional<T>& out) {
  const core::Json* v = core::Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  T value{};
  if (auto st = core::ReadField(j, key, value); !st) return st;
  out = value;
  return {};
}

core::Result<ToolArgs> decodeToolArgs(std::string_view raw) {
  auto j = decodeObject(raw);
  if (!j) return core::Unexpected(j.error());
  ToolArgs a;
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

core::Result<std::string> decodeText(std::string_view raw, std::string_view key) {
  auto j = decodeObject(raw);
  if (!j) return core::Unexpected(j.error());
  std::string out;
  if (auto st = core::ReadField(*j, key, out); !st) return core::Unexpected(st.error());
  return out;
}

bool blank(std::string_view text) { return core::TrimSpace(text).empty(); }

// An existing path named by a file tool, inside the workspace.
core::Result<std::string> toolPath(std::string_view workspace, std::string_view path) {
  return WorkspacePath(workspace, path);
}

// The path as the user sees it in titles: relative to the workspace, or
// absolute when it lies elsewhere.
std::string displayPath(std::string_view workspace, const std::string& resolved) {
  std::string root = cleanPath(workspace);
  if (root == "/") return resolved.size() > 1 ? resolved.substr(1) : ".";
  if (resolved == root) return ".";
  if (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 && resolved[root.size()] == '/') {
    return resolved.substr(root.size() + 1);
  }
  return resolved;
}

// --- read_file and list_directory ------------------------------------------

BuiltinResult readFile(std::string_view workspace, const StartAction& start, const ToolArgs& a) {
  auto path = toolPath(workspace, a.Path);
  if (!path) return failed(path.error());
  start();
  auto text = fileText(*path);
  if (!text) return failed(text.error());
  return succeeded(readLines(*text, a.Offset.value_or(1), a.Limit.value_or(2000)));
}

BuiltinResult listDirectory(std::string_view workspace, const StartAction& start, const ToolArgs& a) {
  auto path = toolPath(workspace, a.Path);
  if (!path) return failed(path.error());
  start();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path->c_str()), ::closedir);
  if (!dir) return failed(pathError("open", *path, errno));
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return failed(pathError("readdirent", *path, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), folder});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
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

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

core::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Unexpected(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `content` to a fresh file beside `target` and returns its name. The
// file is created with `mode` (less the umask) and flushed to disk. When the
// file cannot be created, `createErr` gets the reason.
core::Result<std::string> writeSibling(const std::string& target, std::string_view content, mode_t mode,
                                       int* createErr = nullptr) {
  auto slash = target.rfind('/');
  std::string dir = target.substr(0, slash + 1);
  std::string base = target.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string tmp = dir + "." + base + "." + randomSuffix() + ".tmp";
    FdCloser file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (file.fd < 0) {
      int err = errno;
      if (err == EEXIST && attempt < 8) continue;
      if (createErr) *createErr = err;
      return core::Unexpected(pathError("open", tmp, err));
    }
    core::Status st = writeAll(file.fd, content, tmp);
    if (st && ::fsync(file.fd) != 0) st = core::Unexpected(pathError("sync", tmp, errno));
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && st) st = core::Unexpected(pathError("close", tmp, errno));
    if (!st) {
      ::unlink(tmp.c_str());
      return core::Unexpected(st.error());
    }
    return tmp;
  }
}

void syncFolderOf(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Creates `path` with `content`; fails when something exists there already.
// The content appears whole or not at all.
core::Status createFile(const std::string& path, std::string_view content) {
  auto tmp = writeSibling(path, content, 0644);
  if (!tmp) return core::Unexpected(tmp.error());
  // link() will not replace an existing name, so a file that appeared
  // meanwhile stays as it is.
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return core::Unexpected(pathError("open", path, err));
    // A file system without hard links: exclusive create in place.
    FdCloser file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
    auto st = writeAll(file.fd, content, path);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && st) st = core::Unexpected(pathError("close", path, errno));
    if (!st) ::unlink(path.c_str());
    return st;
  }
  ::unlink(tmp->c_str());
  syncFolderOf(path);
  return {};
}

// Replaces the contents of the existing file `path`: the new content goes to
// a file beside it with the same permissions, which is then renamed over
// it, so the file is never seen cut short.
core::Status replaceFile(const std::string& path, std::string_view content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Unexpected(pathError("stat", path, errno));
  // A file the user may not write stays as it is, though its folder would
  // let a rename replace it.
  if (::access(path.c_str(), W_OK) != 0) return core::Unexpected(pathError("open", path, errno));
  int createErr = 0;
  auto tmp = writeSibling(path, content, 0600, &createErr);
  if (!tmp) {
    // A folder that takes no new names: rewrite the file in place.
    if (createErr != EACCES && createErr != EPERM) return core::Unexpected(tmp.error());
    FdCloser file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
    auto written = writeAll(file.fd, content, path);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && written) written = core::Unexpected(pathError("close", path, errno));
    return written;
  }
  if (::chmod(tmp->c_str(), st.st_mode & 07777) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return core::Unexpected(pathError("chmod", *tmp, err));
  }
  // Keep the owner where we may (as the file's owner this changes nothing).
  if (::chown(tmp->c_str(), st.st_uid, st.st_gid) != 0) {
    [[maybe_unused]] int ignored = ::chmod(tmp->c_str(), st.st_mode & 0777);
  }
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return core::Unexpected(pathError("rename", path, err));
  }
  syncFolderOf(path);
  return {};
}

// Nothing at all exists under the name, not even a dangling link.
bool absent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::size_t countOccurrences(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

BuiltinResult editFile(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                       const Emitter& emit, const ToolArgs& a, const BuiltinHost& host) {
  auto path = toolPath(workspace, a.Path);
  if (!path) return failed(path.error());
  auto current = fileText(*path);
  const bool isNew = !current && current.error().Is(core::ErrorKind::NotFound);
  if (!current && !isNew) return failed(current.error());
  std::string old = current ? *current : std::string();
  std::string updated;
  if (isNew) {
    if (!a.Old.empty()) return failed("The file does not exist");
    updated = a.New;
  } else {
    if (a.Old.empty() || countOccurrences(old, a.Old) != 1) return failed("old_text must match exactly one occurrence");
    updated = old;
    updated.replace(old.find(a.Old), a.Old.size(), a.New);
  }
  if (updated.size() > maxTextFile) return failed("Content exceeds 1 MiB");
  if (!isNew && updated == old) return succeeded("No changes");

  const std::string shown = displayPath(workspace, *path);
  auto diff = platform::UnifiedDiff(ctx, shown, old, updated);
  if (!diff) return failed(diff.error());
  if (!host.confirm || !host.confirm(ctx, emit, "Apply changes to " + shown + "?", *diff)) {
    return failed(core::Error("Edit denied"), {}, *diff);
  }
  start();
  auto again = toolPath(workspace, a.Path);
  if (!again || *again != *path) return failed(core::Error("The path has changed since the preview"), {}, *diff);
  bool unchanged = isNew ? absent(*path) : [&] {
    auto now = fileText(*path);
    return now && *now == old;
  }();
  if (!unchanged) return failed(core::Error("The file has changed since the preview; read it again"), {}, *diff);
  core::Status written = isNew ? createFile(*path, updated) : replaceFile(*path, updated);
  if (!written) return failed(written.error(), {}, *diff);
  return succeeded("Changes applied: " + shown + "\n" + *diff, *diff);
}

// --- shell -------------------------------------------------------------------

struct ShellApproval {
  bool needed = true;
  std::string title;
  std::string detail;
};

// Every command is put to the user (or to the run's reviewer through
// confirm) under the same question; the detail is the shape the reviewer
// reads: the workspace, a blank line, "$ " and the command.
core::Result<ShellApproval> shellApproval(const core::Context&, std::string_view workspace, std::string_view command,
                                          bool /*escalate*/, std::string_view /*justification*/) {
  return ShellApproval{true, "Run command?", std::string(workspace) + "\n\n$ " + std::string(command)};
}

BuiltinResult runShell(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                       const Emitter& emit, const ToolArgs& a, const BuiltinHost& host) {
  if (blank(a.Command)) return failed("Empty command");
  auto approval = shellApproval(ctx, workspace, a.Command, a.Escalate.value_or(false), a.Reason);
  if (!approval) return failed(approval.error());
  if (approval->needed && (!host.confirm || !host.confirm(ctx, emit, approval->title, approval->detail))) {
    return failed("Command denied");
  }
  start();
  if (a.Detach.value_or(false)) {
    return failed("Background commands are not available in this version; run the command without run_in_background");
  }
  const long long timeoutMs = std::clamp(a.Timeout.value_or(defaultTimeoutMs), minTimeoutMs, maxTimeoutMs);
  const long long budget = std::clamp(a.MaxTokens.value_or(defaultOutputTokens), minOutputTokens, maxOutputTokens);
  core::Context child = ctx.WithTimeout(std::chrono::milliseconds(timeoutMs));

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
  if (auto ended = child.Err()) return failed(*ended, std::move(output));
  if (!status) return failed(status.error(), std::move(output));
  if (auto exit = status->Err(); !exit) return failed(exit.error(), std::move(output));
  return succeeded(std::move(output));
}

// --- checkpoint and update_todo ---------------------------------------------

BuiltinResult checkpoint(std::string_view args) {
  auto note = decodeText(args, "note");
  if (!note) return failed(note.error());
  if (blank(*note) || core::CountRunes(*note) > maxCheckpointNote) {
    return failed("Provide a concise checkpoint note, between 1 and 2000 characters");
  }
  return succeeded("Checkpoint recorded. corvel will compact after this tool batch if context pressure warrants it.");
}

BuiltinResult updateTodo(const core::Context& ctx, const StartAction& start, const Emitter& emit,
                         std::string_view args) {
  const std::shared_ptr<TodoState>* todo = ctx.Value(todoContextKey);
  if (todo == nullptr || *todo == nullptr) return failed("TODO is not attached to a conversation");
  start();
  auto items = (*todo)->update(args);
  if (!items) return failed(items.error());
  if (emit) emit("todo", EventValue{});
  return succeeded(todoJSON(*items));
}

BuiltinResult notAvailable(std::string_view name) {
  return failed(fmt::format("The {} tool is not available in this version of corvel", name));
}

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
    return notAvailable(name);
  }
  if (name == "request_user_input") {
    if (!host.askUser) return notAvailable(name);
    auto answer = host.askUser(ctx, args, start, emit);
    if (!answer) return failed(answer.error());
    return succeeded(std::move(*answer));
  }
  if (name == "request_permissions") return notAvailable(name);
  if (name == "tool_search") {
    start();
    const Config* cfg = ctx.Value(configContextKey);
    auto found = searchTools(args, cfg ? *cfg : Config{});
    if (!found) return failed(found.error());
    return succeeded(std::move(*found));
  }
  if (name == "checkpoint") {
    start();
    return checkpoint(args);
  }
  if (name == "background_task") return notAvailable(name);
  if (name == "update_todo") return updateTodo(ctx, start, emit, args);

  auto a = decodeToolArgs(args);
  if (!a) return failed(a.error());
  if (name == "shell") return runShell(ctx, workspace, start, emit, *a, host);
  if (name == "read_file") return readFile(workspace, start, *a);
  if (name == "list_directory") return listDirectory(workspace, start, *a);
  if (name == "edit_file") return editFile(ctx, workspace, start, emit, *a, host);
  return failed(fmt::format("Unknown tool: {}", name));
}

}  // namespace

void prepareShellCommand(platform::Command& cmd, const core::Context& ctx, std::string_view workspace,
                         std::string_view command) {
  platform::ShellCommand(cmd, command);
  platform::WorkspaceCommand(cmd, std::string(workspace), platform::WorkspaceMode(ctx));
  cmd.new_process_group = true;
}

BuiltinResult runTool(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                      const Emitter& emit, const ToolCall& call, const BuiltinHost& host) {
  StartAction begin = start ? start : StartAction([] {});
  try {
    return dispatch(ctx, workspace, begin, emit, call, host);
  } catch (const std::exception& e) {
    return failed(fmt::format("The tool failed: {}", e.what()));
  }
}

}  // namespace corvel::agent
