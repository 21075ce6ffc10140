// One user turn of a Claude Code chat: the child is started with the chat's
// session, fed the new message, and watched until it has been idle long
// enough to close its input; its records become the engine's events.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/agents_md.h"
#include "agent/app.h"
#include "agent/capability_signal.h"
#include "agent/claude_code.h"
#include "agent/connections.h"
#include "agent/context_windows.h"
#include "agent/endpoints.h"
#include "agent/handoff.h"
#include "agent/hooks.h"
#include "agent/output_buffer.h"
#include "agent/own_files.h"
#include "agent/terminal_tools.h"
#include "agent/todo_mcp.h"
#include "agent/todo_state.h"
#include "agent/tool_groups.h"
#include "agent/tool_texts.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest output line accepted, 67,108,864 bytes. Beyond it the reader gives up, the queue closes
// and Run kills the child.
constexpr std::size_t maxLine = 64 * 1024 * 1024;
// Longest the run loop waits before it looks at the inbox and the idle time again.
constexpr auto tick = 200ms;
// Quiet time after a finished turn before the child's input is closed. It is checked on ticks, so
// the close usually comes between 600 and 800 ms after the turn.
constexpr auto idleClose = 600ms;
// Upper limit on how long output is still taken after a stop. It is shorter than the 3 s after
// which claudeChild kills the tree, so the interrupted child has time to finish writing.
constexpr auto stopDrain = 1500ms;

// Text made only of white space gives an empty string; without that early return, the npos start
// would make substr throw.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Output lines handed one at a time from the child's I/O thread to the run
// loop: the reader waits until the loop took the previous line, so the
// child is read no faster than the loop handles its records.
class lineQueue {
 public:
  // False when the queue was stopped (the line is dropped).
  bool Put(std::string line) {
    std::unique_lock lock(mu_);
    // Blocks the I/O thread while the slot is full. This is what slows the child down, and also
    // why Stop has to wake this wait before anybody joins the reader.
    cv_.wait(lock, [&] { return !slot_ || stopped_; });
    if (stopped_) return false;
    slot_ = std::move(line);
    cv_.notify_all();
    return true;
  }
  // A line still in the slot survives the close, because Take looks at the slot first; only then
  // does the loop see Closed.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Stops the reader: pending and later lines are dropped.
  void Stop() {
    // Run calls this before it joins the waiter. A reader stuck in Put would otherwise wait for a
    // Take that never comes, and the child's output would never drain.
    std::lock_guard lock(mu_);
    stopped_ = true;
    slot_.reset();
    cv_.notify_all();
  }

  // Wakes a waiting Take (which then returns Poked) without a line.
  void Poke() {
    // Kept as a flag, so a poke that arrives while no Take is waiting is not lost. Several pokes
    // before the next Take merge into one.
    std::lock_guard lock(mu_);
    poked_ = true;
    cv_.notify_all();
  }

  // Closed means the child's output has ended, Timeout that the deadline passed, and Done that the
  // stop token fired.
  enum class Got { Line, Closed, Timeout, Done, Poked };
  // Waits until `until` for a line, the close, a poke or the end of `stop`.
  Got Take(Clock::time_point until, std::stop_token stop, std::string& out) {
    std::unique_lock lock(mu_);
    bool ready = cv_.wait_until(lock, stop, until, [&] { return slot_.has_value() || closed_ || poked_; });
    // The order of these checks is a rule: a line goes before the close, so the last record is
    // still handled, and a poke stays pending until no line is waiting.
    if (slot_) {
      out = std::move(*slot_);
      slot_.reset();
      cv_.notify_all();
      return Got::Line;
    }
    if (closed_) return Got::Closed;
    if (poked_) {
      poked_ = false;
      return Got::Poked;
    }
    // Without a line, a close or a poke, only the deadline or the stop can have ended the wait. A
    // token that was never stopped therefore gives Timeout.
    return ready || !stop.stop_requested() ? Got::Timeout : Got::Done;
  }

 private:
  std::mutex mu_;
  // The `_any` variant is needed because only it can wait on a stop token.
  std::condition_variable_any cv_;
  // Holds at most one line; `closed_` ends the run loop, while `stopped_` turns the reader away.
  std::optional<std::string> slot_;
  bool closed_ = false;
  bool stopped_ = false;
  bool poked_ = false;
};

// The child's standard input: writing and closing share one lock; once
// closed, further writes are dropped.
class inputWriter {
 public:
  // Keeps a reference, so the command must outlive the writer.
  explicit inputWriter(platform::Command& cmd) : cmd_(cmd) {}
  // Adds the line feed that the line builders leave out. A failed write is only logged; the run
  // notices a dead child when the queue closes.
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    if (auto st = cmd_.WriteInput(std::string(line) + "\n"); !st) {
      platform::Devf("claude", "writing to it failed: {}", st.error().Message());
    }
  }
  // May run twice in one turn, from onTick when the chat goes quiet and again from Run on its way
  // out.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
    cmd_.CloseInput();
  }

 private:
  platform::Command& cmd_;
  std::mutex mu_;
  bool open_ = true;
};

// A tool call announced by the child whose result has not come yet. `started` moves forward when a
// permission is granted, so the elapsed time leaves out the wait for the user.
struct pendingCall {
  ToolOutcome outcome;
  Clock::time_point started;
};

// State of a single turn. Run owns the loop and calls the record handlers from it one line at a
// time, so the handlers need no lock; the I/O threads reach the run only through the line queue
// and the error buffer.
class claudeRun {
 public:
  claudeRun(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history, Inbox inbox,
            const Emitter& emit)
      : app_(app), cfg_(std::move(cfg)), history_(std::move(history)), inbox_(std::move(inbox)), emit_(emit) {
    // Both counters start at the length handed in: `initial_` later tells whether the turn added
    // anything, `reported_` whether something was added since the last "history" event.
    initial_ = history_.size();
    reported_ = initial_;
    launcher_ = platform::ProjectLauncherInUse();
    // Uses `cfg_`, not `cfg`, which has been moved from by now.
    ctx_ = toolContext(ctx, cfg_);
  }

  core::Status Run();

 private:
  // Repeated states are swallowed, so callers can report freely. `force` is for the first state of
  // a run, which must go out whatever `last_` starts with.
  void activity(Activity a, bool force = false) {
    if (!force && a == last_) return;
    last_ = a;
    emit_("activity", a);
  }
  void handleLine(const std::string& line);
  void userRecord(const claudeEvent& e);
  void assistantRecord(const claudeEvent& e);
  void streamRecord(const claudeStreamEvent& ev);
  void resultRecord(const claudeEvent& e);
  void systemRecord(const claudeEvent& e);
  void permission(const claudeEvent& e);
  void inject(Message m);
  bool steer();
  void showBackground();
  void onTick();
  void installProjectTools();

  App& app_;
  Config cfg_;
  std::vector<Message> history_;
  std::size_t initial_ = 0;
  Inbox inbox_;
  // Only a reference: the caller's emitter must live until Run returns.
  const Emitter& emit_;
  core::Context ctx_;
  bool launcher_ = false;

  // Keyed by tool-use id; assistantRecord adds entries and userRecord takes them out.
  std::map<std::string, pendingCall> pending_;
  // Calls whose arguments are still streaming, keyed by content block index. The indexes start
  // over with each message, hence the clearing at message_start.
  std::map<long long, ToolCall> streamed_;
  Activity last_{};
  // True once text of the current block went out as deltas, so assistantRecord does not send the
  // same text again.
  bool streamedText_ = false;
  long long lastUsage_ = 0;
  // True while the child has finished its turns and nothing is queued. Only in this state may
  // onTick deliver messages or close the input.
  bool idle_ = false;
  Clock::time_point idleSince_{};
  std::vector<std::string> tasks_;
  // Setting this ends the loop after the current line, and it takes precedence over every other
  // outcome of Run.
  std::optional<core::Error> runError_;
  // Points at a local of Run and is null outside its loop, so the handlers may use it only while
  // Run is active.
  inputWriter* input_ = nullptr;
  // The history length of the last "history" event.
  std::size_t reported_ = 0;
};

// Must run before startTodoMCP, which is given `cfg_`. The callback captures the app pointer and
// copies of the emitter and workspace instead of `this`, so it does not depend on the run object.
void claudeRun::installProjectTools() {
  App* app = &app_;
  Emitter emit = emit_;
  std::string workspace = cfg_.Workspace;
  cfg_.ProjectTools = [app, emit, workspace](const core::Context& ctx, std::string_view tool,
                                             std::string_view args) -> core::Result<PanelToolResult> {
    // Claude Code's permission prompt has decided on the call already.
    core::Context c = ctx.WithValue(approvalContextKey, approvalPolicy{.yolo = true, .review = {}});
    // assistantRecord already emits these two kinds for the calls it reads from the child; passing
    // them on here would announce a call twice.
    Emitter passOn = [emit](std::string_view kind, const EventValue& v) {
      if (kind == "tool" || kind == "tool_exec") return;
      emit(kind, v);
    };
    ToolCall call{.ID = core::Identifier(), .Type = "function", .Function = {std::string(tool), std::string(args)}};
    ToolOutcome out = app->executeTool(c, workspace, passOn, call);
    return PanelToolResult{std::move(out.Output), std::move(out.Images), std::move(out.Err)};
  };
}

core::Status claudeRun::Run() {
  // Guards the `history_.back()` further down, which needs at least one message.
  if (history_.empty()) return core::Failure("Nothing to send");
  if (launcher_) installProjectTools();

  std::unique_ptr<todoMCP> mcp;
  std::string mcpPath;
  // The MCP server comes up first because the path of its configuration goes into the child's
  // arguments.
  if (cfg_.Todo) {
    auto started = startTodoMCP(ctx_, emit_, cfg_);
    if (!started) return core::Unexpected(started.error());
    mcp = std::move(*started);
    mcpPath = mcp->Path();
  }
  // The user's own texts (preferences, project instructions, the TODO list)
  // and the permission rules reach Claude Code in files that only this user
  // can read, removed after the run: a command line is readable by every
  // user of the machine. Declared before the child, so it outlives it.
  auto files = platform::PrivateFolder::Make("corvel-claude-");
  if (!files) return core::Unexpected(files.error());
  std::string promptFile;
  // An empty prompt writes no file and leaves `promptFile` empty, and claudeRunArgs then drops the
  // option.
  if (const std::string prompt = claudeSystemPrompt(cfg_); !prompt.empty()) {
    auto written = files->Write("instructions.md", prompt);
    if (!written) return core::Unexpected(written.error());
    promptFile = std::move(*written);
  }
  auto settingsFile = files->Write("settings.json", claudePermissionSettings(cfg_.DataDir));
  if (!settingsFile) return core::Unexpected(settingsFile.error());
  auto made = claudeCommand(ctx_, cfg_.Workspace, claudeRunArgs(cfg_, mcpPath, promptFile, *settingsFile));
  if (!made) return core::Unexpected(made.error());
  claudeChild& child = **made;
  {
    // Works on a copy, so only the log loses the configuration path and the child still gets the
    // real one.
    std::vector<std::string> shown = child.Args();
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
      if (shown[i] == "--mcp-config") shown[i + 1] = "[corvel TODO MCP config]";
    }
    platform::Devf("claude", "start in {}: {}", cfg_.Workspace, fmt::join(shown, " "));
  }

  // Standard error is collected under a lock; standard output is cut into
  // lines on the command's I/O thread and handed over one by one.
  std::mutex errMu;
  outputBuffer errors;
  lineQueue lines;
  core::LineSplitter partial(maxLine);
  bool overLong = false;
  platform::Command& cmd = child.Cmd();
  cmd.input_pipe = true;
  cmd.wait_delay = 1s;
  cmd.on_stderr = [&](std::string_view chunk) {
    std::lock_guard lock(errMu);
    errors.Write(chunk);
  };
  cmd.on_stdout = [&](std::string_view chunk) {
    if (overLong) return;
    // Feed stops either because the queue was stopped or because a line grew too long. Only the
    // second closes the queue here, which ends the run loop; later chunks are then ignored.
    if (partial.Feed(chunk, [&](std::string_view line) { return lines.Put(std::string(line)); })) return;
    if (partial.overLimit()) {
      overLong = true;
      lines.Close();
    }
  };
  // The sinks and `input_pipe` are set above because the command must be complete before it
  // starts.
  if (auto st = child.Start(); !st) return core::Unexpected(st.error());
  inputWriter input(cmd);
  input_ = &input;
  // The queue closes when the child has exited and its output is drained.
  std::jthread waiter([&] {
    (void)child.Wait();
    if (std::string last = partial.TakeRest(); !last.empty() && !overLong) (void)lines.Put(std::move(last));
    lines.Close();
  });

  activity(Activity{.State = "wait"}, true);
  // Only the last message is the prompt proper; whatever the child's session does not know yet
  // travels in front of it as the prefix.
  input.Write(claudePrompt(claudePrefix(ctx_, cfg_, history_), history_.back()));

  // A change of the engine's tool capabilities (the phone's tools came or
  // went) makes Claude Code list the engine's MCP tools again.
  CapabilitySignal* capabilities = cfg_.CapabilitiesChanged.get();
  // The callback does no more than poke, leaving the write to the run loop. It refers to the local
  // queue, so Unwatch must come before that queue goes away.
  if (capabilities) capabilities->Watch([&lines] { lines.Poke(); });
  std::stop_token stop = ctx_.StopToken();
  bool stopped = false;
  Clock::time_point nextTick = Clock::now() + tick;
  // Lines and pokes leave `nextTick` alone, so steady output does not push the tick back; it runs
  // as soon as no line is waiting. Once `runError_` is set, no further line is handled.
  while (!runError_) {
    std::string line;
    auto got = lines.Take(nextTick, stop, line);
    if (got == lineQueue::Got::Closed) break;
    if (got == lineQueue::Got::Line) {
      handleLine(line);
      continue;
    }
    if (got == lineQueue::Got::Poked) {
      // Take decides whether there really was a change; a poke without one writes nothing.
      if (capabilities && capabilities->Take()) {
        platform::Devf("claude", "tool capabilities changed: reconnecting its corvel tools");
        input.Write(claudeReconnectRequest());
      }
      continue;
    }
    // The context is tested as well, since it can end just as a wait times out.
    if (got == lineQueue::Got::Done || ctx_.Done()) {
      stopped = true;
      platform::Devf("claude", "stop asked: interrupt sent, waiting for it to close its session");
      auto until = Clock::now() + stopDrain;
      std::stop_token never;
      // Lines are taken and thrown away so that the child is not stuck on a full pipe while it
      // closes its session. The token has to be a fresh one: with `stop`, already requested, an
      // empty queue would end the drain at once.
      while (lines.Take(until, never, line) == lineQueue::Got::Line) {
      }
      break;
    }
    // Counted from now rather than from the last deadline, so ticks missed during a long handler
    // do not pile up.
    nextTick = Clock::now() + tick;
    onTick();
  }

  // On the way out.
  if (capabilities) capabilities->Unwatch();
  // Frees the I/O thread if it waits in Put; the join below depends on it.
  lines.Stop();
  // Noted before the teardown, so a context that ends during it does not turn a finished turn into
  // a canceled one.
  const bool ctxEnded = stopped || ctx_.Done();
  if (!runError_ && !ctxEnded) emit_("session_synced", std::monostate{});
  std::string stderrText;
  {
    std::lock_guard lock(errMu);
    stderrText = trim(errors.String());
  }
  input.Close();
  // A turn that ended normally lets the child exit by itself on its closed input. In the other
  // cases the join below could otherwise wait for a child that keeps running.
  if (ctxEnded || runError_ || overLong) (void)platform::KillProcessTree(cmd);
  waiter.join();
  // The waiter dropped its result, so the status is asked for again, just for the log.
  auto status = child.Wait();
  platform::Devf("claude", "process ended: {}", status ? status->String() : status.error().Message());
  input_ = nullptr;
  // Closed only after the child has exited, because the child may use its tools up to the end.
  if (mcp) mcp->Close();

  if (runError_) return core::Unexpected(*runError_);
  if (ctxEnded) return core::Unexpected(ctx_.Err().value_or(core::CanceledError()));
  // Covers messages added after the last result record, for example when a stopped child left
  // records behind without a final result.
  if (history_.size() != reported_) emit_("history", std::make_shared<const std::vector<Message>>(history_));
  // Claude Code answered: how the program ended afterwards does not undo
  // the turn.
  if (history_.size() > initial_) return {};
  if (!stderrText.empty()) return core::Failure(FirstLine(stderrText));
  return core::Failure("Claude Code stopped without answering");
}

// Waiting messages go before closing, and steering messages before the next queued one. The input
// closes only when no background task is left, since such a task may still lead to another turn.
void claudeRun::onTick() {
  if (!idle_) return;
  if (steer()) return;
  if (inbox_.Next) {
    if (auto next = inbox_.Next()) {
      inject(std::move(*next));
      return;
    }
  }
  if (tasks_.empty() && Clock::now() - idleSince_ > idleClose) {
    // Cleared so that the following ticks do not close again. The closed input lets the child
    // exit, which closes the queue and ends the loop.
    idle_ = false;
    platform::Devf("claude", "nothing runs, nothing waits: closing its input");
    input_->Close();
  }
}

// Takes everything the inbox has for steering and tells whether there was anything, so callers
// know that the child has work again.
bool claudeRun::steer() {
  if (!inbox_.Steer) return false;
  std::vector<Message> steered = inbox_.Steer();
  for (Message& m : steered) inject(std::move(m));
  return !steered.empty();
}

// Clears `idle_` first, so no tick can close the input before the child has taken up the message.
// It is sent without a prefix because the running session already has the context.
void claudeRun::inject(Message m) {
  idle_ = false;
  history_.push_back(m);
  emit_("injected", m);
  activity(Activity{.State = "wait"});
  input_->Write(claudePrompt("", m));
}

void claudeRun::showBackground() {
  if (tasks_.empty()) return;
  // One task is shown by its own description, several by their number: three give "3 background
  // tasks".
  std::string detail = tasks_.size() == 1 ? tasks_[0] : fmt::format("{} background tasks", tasks_.size());
  activity(Activity{.State = "background", .Detail = detail});
}

void claudeRun::handleLine(const std::string& line) {
  auto decoded = decodeClaudeEvent(line);
  // An unreadable line is logged and skipped; it does not end the turn.
  if (!decoded) {
    platform::Devf("claude", "unreadable line: {}", platform::DevText(line, 160));
    return;
  }
  const claudeEvent& e = *decoded;
  if (e.Type != "stream_event") {
    platform::Devf("claude", "{} {}, {} bytes, idle {}, background tasks {}", e.Type, e.Subtype, line.size(), idle_,
                   tasks_.size());
  }
  // Records made on behalf of another tool call stay out of the chat, and by leaving here they do
  // not touch `idle_` either. Results are exempt because they drive the end of the turn.
  if (e.Parent && e.Type != "result") return;
  // These records show that the child is working again, possibly by its own decision after a
  // background task. Without the reset, a tick could close its input in mid-turn.
  if (e.Type == "user" || e.Type == "assistant" || e.Type == "stream_event" || e.Type == "control_request") {
    idle_ = false;
  }
  if (e.Type == "user" && e.Message) userRecord(e);
  else if (e.Type == "assistant" && e.Message) assistantRecord(e);
  else if (e.Type == "stream_event" && e.Event) streamRecord(*e.Event);
  else if (e.Type == "control_request" && e.Request && e.Request->Subtype == "can_use_tool") permission(e);
  else if (e.Type == "result") resultRecord(e);
  else if (e.Type == "system") systemRecord(e);
  else if (e.Type == "rate_limit_event" && e.RateLimit) {
    // The error stops the loop once this record is handled; the plan figures below are still sent.
    if (e.RateLimit->IsUsingOverage) {
      runError_ = core::Error(
          "Claude Code started drawing on extra usage, beyond your plan's limits. corvel stopped the task.");
    }
    PlanUsage plan;
    if (auto it = e.RateLimit->Windows.find("five_hour"); it != e.RateLimit->Windows.end()) plan.FiveHour = it->second;
    if (auto it = e.RateLimit->Windows.find("seven_day"); it != e.RateLimit->Windows.end()) plan.Week = it->second;
    emit_("plan", plan);
  }
}

void claudeRun::userRecord(const claudeEvent& e) {
  for (const claudeBlock& b : claudeBlocks(e.Message->Content)) {
    if (b.Type != "tool_result") continue;
    // A result whose call was never announced, or was already answered, is ignored.
    auto it = pending_.find(b.ToolUseID);
    if (it == pending_.end()) continue;
    pendingCall call = std::move(it->second);
    pending_.erase(it);
    ToolOutcome& out = call.outcome;
    out.Output = claudeText(b.Content);
    if (out.Name.starts_with("browser_") || out.Name.starts_with("terminal_") || out.Name == "computer_use") {
      out.Images = claudeBrowserImages(b.Content);
    }
    // Measured from the last permission granted while this call was pending, or else from its
    // announcement.
    out.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call.started);
    if (b.IsError) {
      out.Err = core::Error(FirstLine(out.Output));
    } else if (out.Name == "edit_file") {
      // The readable content has no diff, so it is built from the structured result that comes
      // beside the message.
      out.Diff = claudeDiff(ToolArgs(out.Args).path, e.ToolUseResult);
    }
    // Call and result enter the history together, under the same id and with the call first. An
    // interrupted call thus leaves no entry without an answer.
    Message ask{.Role = "assistant"};
    ask.ToolCalls.push_back(ToolCall{.ID = b.ToolUseID, .Type = "function", .Function = {out.Name, out.Args}});
    history_.push_back(std::move(ask));
    history_.push_back(Message{.Role = "tool", .Content = out.modelText(), .Images = out.Images, .ToolCallID = b.ToolUseID});
    emit_("tool_result", out);
  }
  // Messages typed meanwhile go in between tool steps, once per record, instead of waiting for the
  // end of the turn.
  steer();
}

void claudeRun::assistantRecord(const claudeEvent& e) {
  const claudeMessage& m = *e.Message;
  // Cached tokens fill the context too, so all three counts are added: 10 + 2000 + 30000 gives
  // 32010. A record without counts keeps the last known figure.
  if (long long used = m.Input + m.CacheCreation + m.CacheRead; used > 0) {
    lastUsage_ = used;
    emit_("usage", used);
  }
  for (const claudeBlock& b : claudeBlocks(m.Content)) {
    if (b.Type == "text") {
      // Text that was streamed has been shown already. Only a block that arrived without deltas is
      // sent whole.
      if (!streamedText_ && !b.Text.empty()) emit_("delta", b.Text);
      history_.push_back(Message{.Role = "assistant", .Content = b.Text, .Usage = lastUsage_});
      emit_("message_end", std::monostate{});
      streamedText_ = false;
    } else if (b.Type == "tool_use") {
      auto [name, args] = claudeTool(cfg_.Workspace, b.Name, b.Input);
      pendingCall call{.outcome = ToolOutcome{}, .started = Clock::now()};
      call.outcome.ID = b.ID;
      call.outcome.Name = name;
      call.outcome.Args = args;
      emit_("tool", call.outcome);
      emit_("tool_exec", call.outcome);
      // Stored last because the move empties `call`, which both events above still read.
      pending_[b.ID] = std::move(call);
    }
  }
}

void claudeRun::streamRecord(const claudeStreamEvent& ev) {
  if (ev.Type == "message_start") {
    streamed_.clear();
  } else if (ev.Type == "content_block_start") {
    if (ev.ContentBlock.Type == "thinking") {
      activity(Activity{.State = "think"});
    } else if (ev.ContentBlock.Type == "tool_use") {
      streamed_[ev.Index] = ToolCall{.ID = ev.ContentBlock.ID, .Type = "function", .Function = {ev.ContentBlock.Name, ""}};
      activity(Activity{.State = "call", .Tool = claudeTool(cfg_.Workspace, ev.ContentBlock.Name, core::Json()).first});
    }
  } else if (ev.Type == "content_block_delta") {
    if (ev.Delta.Type == "text_delta" && !ev.Delta.Text.empty()) {
      // Set without an event, since the delta itself shows the writing. It still has to be
      // recorded, or a later return to the previous state would be swallowed as a repeat.
      last_ = Activity{.State = "write"};
      emit_("delta", ev.Delta.Text);
      streamedText_ = true;
    } else if (ev.Delta.Type == "thinking_delta") {
      activity(Activity{.State = "think"});
    } else if (ev.Delta.Type == "input_json_delta") {
      auto it = streamed_.find(ev.Index);
      // Pieces are collected only until a target can be shown. After `{"file_path":"/w` it is
      // still empty; once the string is closed, Detail is filled and the rest of the arguments,
      // which may be a whole file, is skipped.
      if (it != streamed_.end() && last_.Detail.empty()) {
        it->second.Function.Arguments += ev.Delta.PartialJSON;
        activity(Activity{.State = "call",
                          .Tool = claudeTool(cfg_.Workspace, it->second.Function.Name, core::Json()).first,
                          .Detail = claudeTarget(cfg_.Workspace, it->second.Function.Arguments)});
      }
    }
  }
}

void claudeRun::permission(const claudeEvent& e) {
  const std::string& name = e.Request->ToolName;
  const core::Json& input = e.Request->Input;
  auto [title, preview] = claudeApproval(cfg_.Workspace, name, input);
  std::string_view shortName = name;
  if (shortName.starts_with(claudeToolPrefix)) shortName.remove_prefix(claudeToolPrefix.size());
  const std::string inputText = input.is_null() ? std::string() : core::Marshal(input);
  const std::string prefix(claudeToolPrefix);
  // Calls that go through without asking. For computer_use an unset check function means asking,
  // and the terminal tools decide by their own arguments. Everything else goes to the user.
  bool allowed =
      (launcher_ && (shortName == "read_file" || shortName == "list_directory" || shortName == "recall" ||
                     shortName == "request_user_input")) ||
      name == prefix + "update_todo" ||
      (name == prefix + "computer_use" && computerNeedsApprovalFunc && !computerNeedsApprovalFunc(inputText)) ||
      name.starts_with(prefix + "browser_") ||
      (name.starts_with(prefix + "terminal_") && !terminalNeedsApproval(shortName, inputText));
  if (!allowed) {
    // Whoever decides is told what the text of a terminal call goes to.
    std::optional<TerminalTarget> target;
    // terminal_tabs is left out and takes the plain confirmation.
    if (name.starts_with(prefix + "terminal_") && shortName != "terminal_tabs") target = askTerminalHolder(ctx_, inputText);
    allowed = target ? app_.confirm(ctx_.WithValue(terminalTargetKey, *target), emit_, title,
                                    terminalApprovalDetail(*target, preview))
                     : app_.confirm(ctx_, emit_, title, preview);
  }
  if (allowed) {
    // The request does not say which pending call it belongs to, so all of them restart their
    // clock and are announced as running.
    for (auto& [id, call] : pending_) {
      call.started = Clock::now();
      emit_("tool_exec", call.outcome);
    }
  }
  // Sent on both outcomes and under the request's own id, because the child waits for this answer.
  input_->Write(claudePermissionResponse(e.RequestID, allowed, input));
}

void claudeRun::resultRecord(const claudeEvent& e) {
  for (const auto& [model, window] : e.ModelUsage) {
    if (window <= 0) continue;
    // A single entry must be the chat's model, whatever its full name. With several, the name has
    // to contain the configured one, as "claude-opus-x" contains "opus", so a helper model's
    // window is not learned by mistake.
    if (e.ModelUsage.size() == 1 || model.find(cfg_.Model) != std::string::npos) {
      learnWindow(cfg_.ConnectionID, cfg_.Model, window);
    }
  }
  if (e.IsError && !runError_) {
    runError_ = core::Error(!e.Result.empty() ? e.Result
                                              : "Claude Code ended the turn with an error (" + e.Subtype + ")");
  }
  // Sent before any new message is injected and also on failure, so the messages gained so far are
  // kept.
  emit_("history", std::make_shared<const std::vector<Message>>(history_));
  reported_ = history_.size();
  // With turns still queued in the child, another result will follow and this one is not the end.
  if (runError_ || e.QueuedTurns > 0) return;
  if (steer()) return;
  if (inbox_.Next) {
    if (auto next = inbox_.Next()) {
      inject(std::move(*next));
      return;
    }
  }
  // Only marks the start of the quiet time; closing is left to onTick, so late messages and
  // background tasks still get their turn.
  idle_ = true;
  idleSince_ = Clock::now();
  showBackground();
}

void claudeRun::systemRecord(const claudeEvent& e) {
  if (e.Subtype == "init") {
    // An empty source or "none" passes. Any other source ends the run right at the start of the
    // session.
    if (!e.APIKeySource.empty() && e.APIKeySource != "none") {
      runError_ = core::Error(fmt::format(
          "Claude Code is not using your subscription here (credentials: {}). corvel stopped before anything was "
          "billed to an API key.",
          e.APIKeySource));
    }
    if (!e.SessionID.empty()) emit_("session", e.SessionID);
  } else if (e.Subtype == "status" && e.Status == "requesting") {
    idle_ = false;
    activity(Activity{.State = "wait"});
  } else if (e.Subtype == "api_retry") {
    emit_("notice", std::string("Claude Code is retrying the request\u2026"));
  } else if (e.Subtype == "compact_boundary") {
    std::string reminder = todoResumeReminder(cfg_);
    if (reminder.empty()) return;
    Message m{.Internal = true, .Role = "user", .Content = reminder};
    history_.push_back(m);
    input_->Write(claudePrompt("", m));
    emit_("context_note", "Context compacted \u00b7 " + todoCurrentStep(cfg_));
  } else if (e.Subtype == "background_tasks_changed") {
    // Each record carries the full list and replaces the old one. When idle, the quiet time starts
    // over, which gives the child a moment to react to a task that just ended.
    tasks_ = e.Tasks;
    if (idle_) {
      idleSince_ = Clock::now();
      showBackground();
    }
  }
}

}  // namespace

std::string claudePermissionSettings(std::string_view dataDir) {
  // "//" begins an absolute path in Claude Code's rules; Read rules cover
  // its reading and searching tools, Edit rules every tool that writes.
  core::Json deny = core::Json::array();
  for (const std::string& file : CredentialFiles(dataDir).Patterns()) {
    deny.push_back("Read(/" + file + ")");
    deny.push_back("Edit(/" + file + ")");
  }
  // Only writing is denied for these folders and everything below them; reading them stays
  // possible, unlike the credential files above.
  for (const std::string& own : programPaths(dataDir)) deny.push_back("Edit(/" + own + "/**)");
  return core::Marshal(core::Json{{"permissions", {{"deny", std::move(deny)}}}});
}

std::vector<std::string> claudeRunArgs(const Config& cfg, std::string_view mcp_config, std::string_view system_prompt_file,
                                       std::string_view settings_file) {
  std::vector<std::string> args{"--include-partial-messages", "--permission-prompt-tool", "stdio"};
  // No other mode is passed on; permission questions then arrive on the child's output as control
  // requests, which `permission` answers.
  if (cfg.ApprovalMode == "auto") {
    args.emplace_back("--permission-mode");
    args.emplace_back("auto");
  }
  args.emplace_back("--disallowedTools");
  args.emplace_back("Task,Agent");
  if (!cfg.Model.empty() && cfg.Model != "default") {
    args.emplace_back("--model");
    args.push_back(cfg.Model);
  }
  if (!cfg.Effort.empty()) {
    args.emplace_back("--effort");
    args.push_back(cfg.Effort);
  }
  if (!cfg.Session.empty()) {
    args.emplace_back("--resume");
    args.push_back(cfg.Session);
  }
  if (!mcp_config.empty()) {
    args.emplace_back("--mcp-config");
    args.emplace_back(mcp_config);
  }
  if (!settings_file.empty()) {
    args.emplace_back("--settings");
    args.emplace_back(settings_file);
  }
  if (!system_prompt_file.empty()) {
    args.emplace_back("--append-system-prompt-file");
    args.emplace_back(system_prompt_file);
  }
  return args;
}

std::string claudeSystemPrompt(const Config& cfg) {
  std::string out;
  // Trimming serves only the test for emptiness; the text itself is added as the user wrote it.
  if (!trim(cfg.UserInstructions).empty()) {
    out += "\n\nAdditional user preferences (supplement the base instructions; do not replace them):\n" +
           cfg.UserInstructions;
  }
  out += mobileInstructions(cfg);
  out += projectInstructions(cfg.Workspace);
  if (cfg.Todo) out += persistentTodoRules(cfg);
  out += todoSnapshot(cfg);
  if (platform::ProjectLauncherInUse()) {
    out += "\n\nUse corvel's MCP shell, read_file, list_directory, edit_file and apply_patch tools for project work. "
           "Follow the phone's selected execution policy and stay strictly inside the requested project. Use recall "
           "to retrieve older conversation details. Your own context compaction remains managed by Claude Code.";
  }
  // Not every group brings instructions, hence the test before the call.
  for (const toolGroup& g : availableToolGroups(cfg)) {
    if (g.instructions) out += g.instructions(cfg);
  }
  return out;
}

std::string claudePrefix(const core::Context& ctx, const Config& cfg, const std::vector<Message>& history) {
  // Without a session the child knows nothing of the chat, so the earlier messages are written
  // out, leaving off the last one, which is the prompt itself. The limit grows with the model's
  // window: 200000 gives 320000. Multiplying before dividing keeps the integer arithmetic exact
  // enough.
  if (cfg.Session.empty()) {
    if (history.size() <= 1) return "";
    long long window = ModelContextWindow(cfg);
    std::vector<Message> earlier(history.begin(), history.end() - 1);
    std::string text =
        core::TruncateText(levelText(earlier, "everything", window), static_cast<std::size_t>(window * 160 / 100));
    return "[Earlier conversation in this chat, for context]\n" + text + "\n[End of the earlier conversation]\n\n";
  }
  if (!cfg.HandoffSummary.empty()) {
    return "[Since your last turn in this chat, the user continued with another model. Summary of what happened "
           "meanwhile]\n" +
           cfg.HandoffSummary + "\n[End of the summary]\n\n";
  }
  // A mark below 1 names no usable position in the items, so nothing is claimed about what
  // happened meanwhile. A failed recall likewise just leaves the prefix out.
  if (cfg.SessionMark < 1 || !cfg.Recall) return "";
  auto items = cfg.Recall(ctx);
  if (!items) return "";
  long long k = static_cast<long long>(items->size());
  // A user item at the end is the message about to be sent and must not appear twice. The
  // comparison below also keeps the range valid: with 6 items ending in a user item, k is 5, and a
  // mark of 5 or more returns before any iterator is formed.
  if (!items->empty() && items->back().Kind == "user") --k;
  if (cfg.SessionMark >= k) return "";
  std::vector<ChatItem> meanwhile(items->begin() + cfg.SessionMark, items->begin() + k);
  return "[Since your last turn in this chat, the user continued with another model. What happened meanwhile]\n" +
         itemsText(meanwhile) + "\n[End of what happened meanwhile]\n\n";
}

// Runs the whole turn before it returns, so the run object may hold `app` and `emit` by reference.
core::Status runClaudeCode(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history, Inbox inbox,
                           const Emitter& emit) {
  claudeRun run(app, ctx, std::move(cfg), std::move(history), std::move(inbox), emit);
  return run.Run();
}

}  // namespace corvel::agent
