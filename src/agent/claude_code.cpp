/*
 * Runs the claude command as a child process and translates between its line-based JSON records
 * and the agent's own types. claudeCommand finds the program, builds its arguments and
 * environment, and returns a claudeChild that is not yet started. Start launches it with a watcher
 * thread, which turns the end of the context into an interrupt and then a kill; Wait stops that
 * watcher. Printed lines are read with decodeClaudeEvent, and claudeModels shows one whole
 * exchange. The remaining functions build request and reply lines, or map Claude Code's tool
 * names, paths and results to this program's tools, diffs and approval texts.
 */
#include "agent/claude_code.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/chat_completions.h"
#include "agent/tool_texts.h"
#include "core/core.h"
#include "platform/devlog.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
using core::TextField;
namespace {

namespace fs = std::filesystem;

// A missing or non-numeric field reads as 0, so callers cannot tell it from a real 0. A float
// loses its fraction: 3.9 gives 3.
long long integer(const core::Json& obj, std::string_view key) {
  const core::Json* v = core::Field(obj, key);
  if (!v || !v->is_number()) return 0;
  return v->is_number_float() ? static_cast<long long>(v->get<double>()) : v->get<long long>();
}

double number(const core::Json& obj, std::string_view key) {
  const core::Json* v = core::Field(obj, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

bool boolean(const core::Json& obj, std::string_view key) {
  const core::Json* v = core::Field(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Returns a copy, and a null value when the key is missing, so an absent field and an explicit
// null look the same afterwards.
core::Json raw(const core::Json& obj, std::string_view key) {
  const core::Json* v = core::Field(obj, key);
  return v ? *v : core::Json();
}

// An object member that is present and an object.
const core::Json* object(const core::Json& obj, std::string_view key) {
  const core::Json* v = core::Field(obj, key);
  return v && v->is_object() ? v : nullptr;
}

// `claude` on PATH, as the shell's command search finds it.
std::optional<std::string> findClaude() {
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry, like the middle one in "/a::/b", stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/claude";
    struct stat st{};
    // The regular-file test matters because a directory named claude can pass the X_OK check too.
    // stat follows symbolic links, so a link to an executable file is accepted.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      // The child is given a working directory of its own, so a path found through a relative PATH
      // entry is made absolute here. If that fails, the candidate is returned as built.
      fs::path abs = fs::absolute(candidate, ec);
      return ec ? candidate : abs.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The folder or file a path really names: ".." and "." taken out, and the
// symbolic links of its existing part followed.
fs::path realTarget(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, which a file about to be
  // written needs. On an error only the text of the path is tidied and links are not followed.
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real.lexically_normal();
}

// The path relative to the workspace when its real target lies inside it;
// otherwise the real target as an absolute path. A relative path is taken
// inside the workspace, as Claude Code resolves it there.
std::string insideWorkspace(std::string_view workspace, std::string_view path) {
  if (path.empty() || workspace.empty()) return std::string(path);
  // Both sides go through realTarget before they are compared. Otherwise a workspace reached
  // through a link would not match the resolved paths of its own files.
  const fs::path ws = realTarget(fs::path(workspace));
  fs::path p(path);
  if (!p.is_absolute()) p = fs::path(workspace) / p;
  const fs::path target = realTarget(p);
  std::string r = target.lexically_relative(ws).generic_string();
  // With workspace /w/p, /w/p/src/a.c gives "src/a.c", while /w/q/x gives "../q/x" and is returned
  // as the absolute /w/q/x. Testing for "../" with its slash keeps a file named "..notes" inside
  // the workspace.
  if (r.empty() || r == ".." || r.starts_with("../")) return target.generic_string();
  return r;
}

// Gives one more entry than there are newlines: "a\nb\n" yields "a", "b" and "", and an empty text
// yields one empty line. Callers that want no line for an empty text must check for it first.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// --- Records ---------------------------------------------------------------------

std::vector<claudeBlock> claudeBlocks(const core::Json& content) {
  std::vector<claudeBlock> out;
  if (!content.is_array()) return out;
  for (const core::Json& b : content) {
    // One element that is not an object discards the blocks already read, so the caller gets the
    // whole list or nothing.
    if (!b.is_object()) return {};
    claudeBlock block;
    block.Type = TextField(b, "type");
    block.Text = TextField(b, "text");
    block.ID = TextField(b, "id");
    block.Name = TextField(b, "name");
    block.Input = raw(b, "input");
    block.ToolUseID = TextField(b, "tool_use_id");
    block.Content = raw(b, "content");
    block.IsError = boolean(b, "is_error");
    out.push_back(std::move(block));
  }
  return out;
}

// Fails only on invalid JSON or on a record that is not an object. Event, Message, Request, Models
// and RateLimit are set only when their object is present, so callers must test them before use.
core::Result<claudeEvent> decodeClaudeEvent(std::string_view line) {
  auto parsed = core::Parse(line);
  if (!parsed) return core::Unexpected(parsed.error());
  const core::Json& j = *parsed;
  if (!j.is_object()) return core::Failure("json: a Claude Code record must be an object");
  claudeEvent e;
  e.Type = TextField(j, "type");
  e.Subtype = TextField(j, "subtype");
  e.SessionID = TextField(j, "session_id");
  // A null parent counts as absent. A value that is not a string is kept as its JSON text, so 7
  // becomes "7" and the record still shows that it has a parent.
  if (const core::Json* p = core::Field(j, "parent_tool_use_id"); p && !p->is_null()) {
    e.Parent = p->is_string() ? p->get<std::string>() : core::Marshal(*p);
  }
  e.APIKeySource = TextField(j, "apiKeySource");
  e.Status = TextField(j, "status");
  if (const core::Json* tasks = core::Field(j, "tasks"); tasks && tasks->is_array()) {
    // An element that is not an object still adds an empty description, so the number of tasks
    // stays that of the list.
    for (const core::Json& t : *tasks) e.Tasks.push_back(t.is_object() ? TextField(t, "description") : std::string());
  }
  if (const core::Json* ev = object(j, "event")) {
    claudeStreamEvent s;
    s.Type = TextField(*ev, "type");
    s.Index = integer(*ev, "index");
    if (const core::Json* cb = object(*ev, "content_block")) {
      s.ContentBlock.Type = TextField(*cb, "type");
      s.ContentBlock.ID = TextField(*cb, "id");
      s.ContentBlock.Name = TextField(*cb, "name");
    }
    if (const core::Json* d = object(*ev, "delta")) {
      s.Delta.Type = TextField(*d, "type");
      s.Delta.Text = TextField(*d, "text");
      s.Delta.PartialJSON = TextField(*d, "partial_json");
    }
    e.Event = std::move(s);
  }
  if (const core::Json* m = object(j, "message")) {
    claudeMessage msg;
    msg.Content = raw(*m, "content");
    if (const core::Json* u = object(*m, "usage")) {
      msg.Input = integer(*u, "input_tokens");
      msg.CacheCreation = integer(*u, "cache_creation_input_tokens");
      msg.CacheRead = integer(*u, "cache_read_input_tokens");
    }
    e.Message = std::move(msg);
  }
  e.ToolUseResult = raw(j, "tool_use_result");
  e.RequestID = TextField(j, "request_id");
  if (const core::Json* r = object(j, "request")) {
    e.Request = claudeControlRequest{TextField(*r, "subtype"), TextField(*r, "tool_name"), raw(*r, "input")};
  }
  // The list sits two levels down, at response.response.models. Models is set even when that list
  // is missing, so an empty list means "answered without models" and an unset one means "no
  // response object"; claudeModels relies on the difference.
  if (const core::Json* r = object(j, "response")) {
    std::vector<claudeModel> models;
    if (const core::Json* inner = object(*r, "response")) {
      if (const core::Json* list = core::Field(*inner, "models"); list && list->is_array()) {
        for (const core::Json& m : *list) {
          if (!m.is_object()) continue;
          claudeModel model{TextField(m, "value"), TextField(m, "displayName"), TextField(m, "description"), {}};
          if (const core::Json* efforts = core::Field(m, "supportedEffortLevels"); efforts && efforts->is_array()) {
            for (const core::Json& eff : *efforts) {
              if (eff.is_string()) model.Efforts.push_back(eff.get<std::string>());
            }
          }
          models.push_back(std::move(model));
        }
      }
    }
    e.Models = std::move(models);
  }
  if (const core::Json* rl = object(j, "rate_limit_info")) {
    claudeRateLimit limit;
    limit.Status = TextField(*rl, "status");
    limit.IsUsingOverage = boolean(*rl, "isUsingOverage");
    if (const core::Json* w = object(*rl, "unifiedWindows")) {
      for (auto it = w->begin(); it != w->end(); ++it) {
        if (it->is_object()) limit.Windows[it.key()] = number(*it, "utilization");
      }
    }
    e.RateLimit = std::move(limit);
  }
  e.IsError = boolean(j, "is_error");
  e.Result = TextField(j, "result");
  e.QueuedTurns = integer(j, "queued_turn_count");
  if (const core::Json* mu = object(j, "modelUsage")) {
    for (auto it = mu->begin(); it != mu->end(); ++it) {
      // A malformed entry keeps its model name with a context window of 0, unlike the rate-limit
      // windows above, where such an entry is left out.
      e.ModelUsage[it.key()] = it->is_object() ? integer(*it, "contextWindow") : 0;
    }
  }
  return e;
}

// --- The child ---------------------------------------------------------------------

claudeChild::claudeChild(const core::Context& ctx, std::string program, std::vector<std::string> args,
                         std::vector<std::string> env, std::string dir)
    : ctx_(ctx), cmd_(std::move(program), std::move(args)) {
  // The command is only described here. Until Start is called, the owner can still set the input
  // pipe and output callback through Cmd(), as claudeModels does.
  cmd_.env = std::move(env);
  cmd_.dir = std::move(dir);
  cmd_.new_session = true;
}

// Ends the watcher before the members it uses, cmd_ and ctx_, are destroyed. After Wait there is
// nothing left to join, hence the check.
claudeChild::~claudeChild() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

core::Status claudeChild::Start() {
  if (auto st = cmd_.Start(); !st) return st;
  // The watcher is created only once the command runs. After a failed start it stays unjoinable,
  // which Wait and the destructor test for.
  watcher_ = std::jthread([this](std::stop_token own) { watch(own); });
  return {};
}

// Waits for one of two signals: `own`, raised by Wait or the destructor, ends the watch quietly;
// the end of the context makes it interrupt the child and, 3 seconds later, kill its process tree.
void claudeChild::watch(std::stop_token own) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_token ctxStop = ctx_.StopToken();
  // Registered before the lock is taken: a context that has ended already
  // runs the callback at once, on this thread.
  std::stop_callback wakeOnCtx(ctxStop, [&] {
    // Taking the lock before notifying closes the gap between the watcher's check of the condition
    // and its going to sleep. Without it a stop arriving in that gap would wake nobody.
    std::lock_guard l(mu);
    cv.notify_all();
  });
  // Declared after the callback, so the lock is released first on return. The callback's
  // destructor waits for a callback running on another thread, which may itself be waiting for
  // this mutex.
  std::unique_lock lock(mu);
  cv.wait(lock, own, [&] { return ctxStop.stop_requested(); });
  // Checked first so that a child already waited for gets no signal, even when the context has
  // ended as well.
  if (own.stop_requested()) return;
  (void)platform::InterruptProcess(cmd_);
  // The predicate is constantly false, so this wait returns false after the full 3 seconds or as
  // soon as `own` is stopped. The second test tells those two cases apart.
  if (!cv.wait_for(lock, own, std::chrono::seconds(3), [] { return false; }) && !own.stop_requested()) {
    platform::Devf("claude", "still running 3s after the interrupt: killing its process tree");
    (void)platform::KillProcessTree(cmd_);
  }
}

// Blocks until the command ends, then stops and joins the watcher so that it cannot signal a
// finished process. The join means that two threads must not call this at the same time.
core::Result<platform::ExitStatus> claudeChild::Wait() {
  auto st = cmd_.Wait();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  return st;
}

// The caller's extra arguments go between the fixed streaming options and those added for the
// launcher.
std::vector<std::string> claudeArgs(const std::vector<std::string>& extra, bool launcher) {
  std::vector<std::string> args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (launcher) {
    for (const char* a : {"--tools", "", "--setting-sources", "", "--strict-mcp-config", "--no-chrome",
                          "--disable-slash-commands"}) {
      args.emplace_back(a);
    }
  }
  return args;
}

std::vector<std::string> claudeEnvironment(const std::vector<std::string>& environ, bool launcher) {
  std::vector<std::string> out;
  for (const std::string& entry : environ) {
    // An entry without "=" is compared whole, because substr then takes the full string.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // CLAUDECODE has to be named on its own, since the prefix CLAUDE_CODE_ does not match it.
    // Dropping the two ANTHROPIC entries keeps a key or token in this program's environment from
    // reaching the child.
    if (name == "ANTHROPIC_API_KEY" || name == "ANTHROPIC_AUTH_TOKEN" || name == "CLAUDECODE" ||
        name == "CLAUDE_PID" || name == "CLAUDE_EFFORT" || name.starts_with("CLAUDE_CODE_")) {
      continue;
    }
    out.push_back(entry);
  }
  // Added after the filter, because its name starts with CLAUDE_CODE_ and the loop would have
  // removed it.
  if (launcher) out.emplace_back("CLAUDE_CODE_DISABLE_AUTO_MEMORY=1");
  return out;
}

core::Result<std::unique_ptr<claudeChild>> claudeCommand(const core::Context& ctx, std::string_view dir,
                                                         const std::vector<std::string>& extra) {
  auto program = findClaude();
  if (!program) return core::Failure("Claude Code is not installed: no claude command was found");
  bool launcher = platform::ProjectLauncherInUse();
  // The first argument is the program's own path, as argv[0]; the options follow it.
  std::vector<std::string> args{*program};
  for (std::string& a : claudeArgs(extra, launcher)) args.push_back(std::move(a));
  std::vector<std::string> env = claudeEnvironment(platform::Environ(), launcher);
  // An empty list would mean "inherit": keep one harmless entry instead.
  if (env.empty()) env.emplace_back("CORVEL_CLAUDE=1");
  return std::make_unique<claudeChild>(ctx, *program, std::move(args), std::move(env), std::string(dir));
}

core::Result<std::vector<claudeModel>> claudeModels(const core::Context& parent) {
  // The 30 seconds cover the whole exchange. Each way out of this function cancels this context,
  // either directly or through finish.
  core::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  auto child = claudeCommand(ctx, fs::temp_directory_path().string(), {});
  if (!child) {
    ctx.Cancel();
    return core::Unexpected(child.error());
  }
  claudeChild& c = **child;

  // Lines are handed from the command's I/O thread to this one.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> lines;
  std::string partial;
  bool ended = false;
  constexpr std::size_t maxLine = 16 * 1024 * 1024;
  c.Cmd().input_pipe = true;
  // Must be set before Start. It captures locals by reference and runs on another thread, so after
  // a successful start the function may return only once finish has joined the waiter.
  c.Cmd().on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    partial.append(chunk);
    std::size_t nl;
    // A chunk can end in the middle of a line or hold several. "a\nb" queues "a" and keeps "b"
    // until its newline arrives.
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // Bounds the memory held for an unfinished line at 16 MiB. What was gathered is dropped, and
    // the rest of that line is later queued as if it were a line of its own.
    if (partial.size() > maxLine) partial.clear();
    cv.notify_all();
  };
  if (auto st = c.Start(); !st) {
    ctx.Cancel();
    return core::Unexpected(st.error());
  }
  // The output ends when the child exits; a waiter marks it.
  std::jthread waiter([&] {
    (void)c.Wait();
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  // Must be called without holding mu: it joins the waiter, which needs that mutex to set `ended`.
  // The kill comes before the join so that the waiter's Wait can return.
  auto finish = [&] {
    c.Cmd().CloseInput();
    (void)platform::KillProcessTree(c.Cmd());
    waiter.join();
    ctx.Cancel();
  };

  (void)c.Cmd().WriteInput(std::string(claudeInitializeRequest) + "\n");
  std::size_t next = 0;
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.StopToken();
  while (true) {
    // Lines still queued are handled before `ended` or the timeout counts, so an answer printed
    // just before the child exits is not lost.
    cv.wait(lock, stop, [&] { return next < lines.size() || ended; });
    if (next >= lines.size()) break;  // ended, or the 30 s ran out
    // The line is moved into a local because the I/O thread may grow the vector, and so move its
    // elements, once the lock is released for decoding.
    std::string line = std::move(lines[next++]);
    lock.unlock();
    auto e = decodeClaudeEvent(line);
    if (e && e->Type == "control_response" && e->Models) {
      auto models = std::move(*e->Models);
      finish();
      if (models.empty()) return core::Failure("Claude Code listed no model: check that it is signed in (run claude once)");
      return models;
    }
    // An error result ends the wait at once with its first line as the message. Other records, and
    // lines that do not decode, are passed over.
    if (e && e->Type == "result" && e->IsError) {
      finish();
      return core::Failure(FirstLine(e->Result));
    }
    lock.lock();
  }
  lock.unlock();
  finish();
  return core::Failure("Claude Code did not answer: run claude once in a terminal to check it works");
}

// --- Lines written ---------------------------------------------------------------

std::string claudePrompt(std::string_view prefix, const Message& m) {
  // Starts as an array so that a message with neither text nor images is written as [] and not as
  // null.
  core::Json content = core::Json::array();
  // The prefix joins the message in a single text block: "A: " and "hi" give "A: hi". The images
  // follow as blocks of their own.
  std::string text = std::string(prefix) + m.Content;
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  for (const core::ImagePart& img : m.Images) {
    content.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", img.mime}, {"data", img.data}}}});
  }
  core::Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  return core::Marshal(line);
}

std::string claudeReconnectRequest() {
  core::Json line = {{"type", "control_request"},
                     {"request_id", core::Identifier()},
                     {"request", {{"subtype", "mcp_reconnect"}, {"serverName", std::string(claudeMCPServerName)}}}};
  return core::Marshal(line);
}

// The request_id must be that of the request being answered. A refusal also has the subtype
// "success", since that only says the request was handled; the decision is in "behavior". `input`
// goes back as updatedInput when allowed and is ignored otherwise.
std::string claudePermissionResponse(std::string_view request_id, bool allow, const core::Json& input) {
  core::Json decision = allow ? core::Json{{"behavior", "allow"}, {"updatedInput", input}}
                              : core::Json{{"behavior", "deny"}, {"message", "The user denied this action."}};
  core::Json line = {{"type", "control_response"},
                     {"response", {{"subtype", "success"}, {"request_id", std::string(request_id)}, {"response", decision}}}};
  return core::Marshal(line);
}

// --- Translations ------------------------------------------------------------------

std::pair<std::string, std::string> claudeTool(std::string_view workspace, std::string_view name,
                                               const core::Json& input) {
  std::string rawText = input.is_null() ? std::string() : core::Marshal(input);
  // Tools carrying the prefix only lose it and keep their arguments unchanged, so this test comes
  // before the mapping by name.
  if (name.starts_with(claudeToolPrefix)) return {std::string(name.substr(claudeToolPrefix.size())), rawText};
  core::Json in = input.is_object() ? input : core::Json::object();
  std::string path = TextField(in, "file_path");
  if (path.empty()) path = TextField(in, "notebook_path");
  path = insideWorkspace(workspace, path);
  // Only the fields the matching tool uses are kept: {"command":"ls","timeout":5} becomes
  // {"command":"ls"}.
  if (name == "Bash") return {"shell", core::Marshal(core::Json{{"command", TextField(in, "command")}})};
  if (name == "Read") return {"read_file", core::Marshal(core::Json{{"path", path}})};
  if (name == "Write") {
    return {"edit_file",
            core::Marshal(core::Json{{"new_text", TextField(in, "content")}, {"old_text", ""}, {"path", path}})};
  }
  // A MultiEdit holds its changes in a list, so both texts come out empty here; claudeApproval
  // takes that as the cue to look at the original input.
  if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
    return {"edit_file", core::Marshal(core::Json{{"new_text", TextField(in, "new_string")},
                                                  {"old_text", TextField(in, "old_string")},
                                                  {"path", path}})};
  }
  return {std::string(name), rawText};
}

std::string claudeTarget(std::string_view workspace, std::string_view partial) {
  std::string target = toolTarget(partial);
  // Only an absolute target is resolved against the workspace; anything else is returned as
  // toolTarget gave it.
  if (!target.empty() && target.front() == '/') return insideWorkspace(workspace, target);
  return target;
}

// Uses the structured patch when there is one, otherwise the content of a created file. An empty
// string means that no diff can be shown.
std::string claudeDiff(std::string_view path, const core::Json& result) {
  if (!result.is_object()) return "";
  std::string p(path);
  std::string out = "--- a/" + p + "\n+++ b/" + p + "\n";
  const core::Json* patch = core::Field(result, "structuredPatch");
  if (patch && patch->is_array() && !patch->empty()) {
    for (const core::Json& hunk : *patch) {
      if (!hunk.is_object()) return "";
      // A hunk with oldStart 3, oldLines 2, newStart 3 and newLines 4 gives "@@ -3,2 +3,4 @@". Its
      // lines are copied as they are, so they must already carry their leading space, "+" or "-".
      out += "@@ -" + std::to_string(integer(hunk, "oldStart")) + "," + std::to_string(integer(hunk, "oldLines")) +
             " +" + std::to_string(integer(hunk, "newStart")) + "," + std::to_string(integer(hunk, "newLines")) +
             " @@\n";
      if (const core::Json* lines = core::Field(hunk, "lines"); lines && lines->is_array()) {
        for (const core::Json& l : *lines) {
          if (l.is_string()) out += l.get<std::string>() + "\n";
        }
      }
    }
    return out;
  }
  std::string content = TextField(result, "content");
  if (TextField(result, "type") == "create" && !content.empty()) {
    while (!content.empty() && content.back() == '\n') content.pop_back();
    // Trailing newlines are gone by now, so "a\nb\n" gives two lines and "@@ -0,0 +1,2 @@";
    // splitLines would otherwise count an empty third one.
    std::vector<std::string> lines = splitLines(content);
    out += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
    for (const std::string& l : lines) out += "+" + l + "\n";
    return out;
  }
  return "";
}

std::string claudeText(const core::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  bool first = true;
  for (const claudeBlock& b : claudeBlocks(content)) {
    if (b.Type != "text") continue;
    // Uses a flag and not out.empty(), so that an empty first block still gets its separator: ""
    // and "b" give "\nb".
    if (!first) out += "\n";
    out += b.Text;
    first = false;
  }
  return out;
}

namespace {

// Whether the keys of `obj` hold texts (or null) where they are present.
bool textsOrNull(const core::Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const core::Json* v = core::Field(obj, key);
    if (v && !v->is_string() && !v->is_null()) return false;
  }
  return true;
}

// Whether a tool result's item reads as an image item: an object whose
// fields have their types (a missing or null field is empty).
bool imageItem(const core::Json& item) {
  if (!item.is_object() || !textsOrNull(item, {"type", "data", "mimeType"})) return false;
  const core::Json* source = core::Field(item, "source");
  if (!source || source->is_null()) return true;
  return source->is_object() && textsOrNull(*source, {"media_type", "data"});
}

}  // namespace

std::vector<core::ImagePart> claudeBrowserImages(const core::Json& content) {
  std::vector<core::ImagePart> out;
  // The content reads as a whole list of image items, or gives no images.
  if (!content.is_array() || !std::ranges::all_of(content, imageItem)) return out;
  for (const core::Json& item : content) {
    if (TextField(item, "type") != "image") continue;
    const core::Json* source = object(item, "source");
    std::string sourceData = source ? TextField(*source, "data") : std::string();
    // Data nested under "source" wins over data on the item itself, and each takes its media type
    // from the same place. An item with neither adds nothing.
    if (!sourceData.empty()) {
      out.push_back({TextField(*source, "media_type"), sourceData});
    } else if (std::string data = TextField(item, "data"); !data.empty()) {
      out.push_back({TextField(item, "mimeType"), data});
    }
  }
  return out;
}

std::pair<std::string, std::string> claudeApproval(std::string_view workspace, std::string_view name,
                                                   const core::Json& input) {
  // Works on the translated call, so the prompt names paths as the rest of the program does. The
  // original `input` is still needed for multi-edits and unknown tools.
  auto [tool, args] = claudeTool(workspace, name, input);
  ToolArgsInfo info = ToolArgs(args);
  if (tool == "shell") return {"Run command?", std::string(workspace) + "\n\n$ " + info.command};
  if (tool == "edit_file") {
    // A path outside the workspace stays absolute; the title says so.
    const std::string target =
        fs::path(info.path).is_absolute() ? info.path + " (outside the workspace)" : info.path;
    auto parsed = core::Parse(args);
    std::string oldText = parsed ? TextField(*parsed, "old_text") : std::string();
    std::string newText = parsed ? TextField(*parsed, "new_text") : std::string();
    std::string preview = "--- a/" + info.path + "\n+++ b/" + info.path + "\n";
    // Claude Code's multi-edits carry their changes in a list; show those.
    if (oldText.empty() && newText.empty() && input.is_object()) {
      const core::Json* edits = core::Field(input, "edits");
      if (edits && edits->is_array() && !edits->empty()) {
        for (const core::Json& e : *edits) {
          if (!e.is_object()) continue;
          std::string o = TextField(e, "old_string"), n = TextField(e, "new_string");
          // splitLines returns one line even for an empty text, so without this check a pure
          // insertion would show a lone "-".
          if (!o.empty()) {
            for (const std::string& l : splitLines(o)) preview += "-" + l + "\n";
          }
          for (const std::string& l : splitLines(n)) preview += "+" + l + "\n";
        }
        return {"Apply changes to " + target + "?", preview};
      }
      // Without a usable list of edits, the indented input is shown in place of a diff that would
      // have no content.
      if (name == "MultiEdit" || name == "NotebookEdit") {
        return {"Apply changes to " + target + "?", core::MarshalIndent(input)};
      }
    }
    if (!oldText.empty()) {
      // Old lines all come before the new ones, with no matching between them: "a\nb" replaced by
      // "x" shows -a, -b, +x.
      for (const std::string& l : splitLines(oldText)) preview += "-" + l + "\n";
    }
    for (const std::string& l : splitLines(newText)) preview += "+" + l + "\n";
    return {"Apply changes to " + target + "?", preview};
  }
  std::string preview = input.is_object() && !input.empty() ? core::MarshalIndent(input) : "{}";
  return {"Allow " + std::string(name) + "?", preview};
}

// Flattens a conversation to plain text in its original order. Items of a kind not handled here,
// and assistant items without text, leave no trace.
std::string itemsText(const std::vector<ChatItem>& items) {
  std::string out;
  for (const ChatItem& it : items) {
    if (it.Kind == "user") {
      out += "USER: " + it.Text;
      if (!it.Images.empty()) out += " [+" + std::to_string(it.Images.size()) + " image(s) attached]";
      out += "\n\n";
    } else if (it.Kind == "assistant") {
      if (!it.Text.empty()) out += "ASSISTANT: " + it.Text + "\n\n";
    } else if (it.Kind == "tool") {
      out += "TOOL " + it.Tool + "(" + it.Args + ")\n";
      // A failure message takes the place of the result, so the item's text is not written for a
      // failed call.
      if (!it.Failed.empty()) out += "FAILED: " + it.Failed + "\n\n";
      else out += "RESULT: " + it.Text + "\n\n";
    } else if (it.Kind == "note") {
      out += "NOTE: " + it.Text + "\n\n";
    }
  }
  return out;
}

}  // namespace corvel::agent
