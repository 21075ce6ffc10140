// One tool call from start to end: availability, tool hooks, approval,
// dispatch, events and the outcome the model reads.
#include "agent/tool_exec.h"

#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "agent/app.h"
#include "agent/command_safety.h"
#include "agent/connections.h"
#include "agent/hooks.h"
#include "agent/loop_seams.h"
#include "agent/own_files.h"
#include "agent/terminal_tools.h"
#include "agent/tools_catalogue.h"
#include "agent/user_hooks.h"
#include "core/core.h"
#include "platform/devlog.h"

namespace corvel::agent {

namespace {

using Clock = std::chrono::steady_clock;

// The handler under `key` in the run's context, or nullptr when the run has
// none (or holds an empty one).
const PanelToolHandler* contextHandler(const core::Context& ctx, const core::ContextKey<PanelToolHandler>& key) {
  const PanelToolHandler* h = ctx.Value(key);
  return h != nullptr && *h ? h : nullptr;
}

// Calls a panel handler; a missing handler fails with `missing`, and an
// exception thrown by it becomes the tool's error.
core::Result<PanelToolResult> callPanel(const PanelToolHandler* handler, std::string_view missing,
                                        const core::Context& ctx, const ToolCall& call) {
  if (handler == nullptr) return core::Failure(std::string(missing));
  try {
    return (*handler)(ctx, call.Function.Name, call.Function.Arguments);
  } catch (const std::exception& e) {
    // The exception's text is kept for the model: a handler throwing "page gone" yields "The tool
    // failed: page gone".
    return core::Failure(fmt::format("The tool failed: {}", e.what()));
  } catch (...) {
    return core::Failure("The tool failed");
  }
}

// Output, pictures and error of a panel result into the outcome.
void takePanelResult(ToolOutcome& out, core::Result<PanelToolResult> result, bool withImages = true) {
  // A failed result leaves Output and Images as they were. A successful one may still carry an
  // Err, which then stands beside its text.
  if (!result) {
    out.Err = result.error();
    return;
  }
  out.Output = std::move(result->Text);
  if (withImages) out.Images = std::move(result->Images);
  out.Err = std::move(result->Err);
}

void emitNotes(const Emitter& emit, const std::vector<std::string>& notes) {
  if (!emit) return;
  for (const std::string& note : notes) emit("note", note);
}

}  // namespace

// The callbacks hold `app` by reference, so the host must not be used after the App is gone.
BuiltinHost builtinHost(App& app) {
  return BuiltinHost{
      .confirm = [&app](const core::Context& ctx, const Emitter& emit, std::string_view title,
                        std::string_view preview) { return app.confirm(ctx, emit, title, preview); },
      .askUser = [&app](const core::Context& ctx, std::string_view args, const StartAction& start,
                        const Emitter& emit) { return app.askUser(ctx, args, start, emit); },
  };
}

// Every return goes through finish(). An unavailable tool or a blocking PreToolUse hook returns
// early; a denial or a handler's error only sets Err and goes on, so the PostToolUse hook sees
// failed calls too.
ToolOutcome App::executeTool(const core::Context& ctx, std::string_view workspace, const Emitter& emit,
                             const ToolCall& call) {
  const std::string& name = call.Function.Name;
  const std::string& args = call.Function.Arguments;

  ToolOutcome out;
  out.RecallID = core::Identifier().substr(0, 16);
  out.ID = call.ID;
  out.Name = name;
  out.Args = args;
  if (emit) emit("tool", out);

  std::optional<Clock::time_point> started;
  // Later calls do nothing, so "tool_exec" is emitted at most once and the clock keeps its first
  // start.
  const StartAction start = [&] {
    if (started) return;
    started = Clock::now();
    if (emit) emit("tool_exec", out);
  };
  auto finish = [&]() -> ToolOutcome {
    // A call that never started, such as a denied one, keeps its initial Elapsed.
    if (started) out.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *started);
    return std::move(out);
  };
  auto fail = [&](std::string message) { out.Err = core::Error(std::move(message)); };

  // Arguments that do not parse do not end the call here: the hooks get a default Json as
  // tool_input, and the tool still receives the raw text.
  core::Json input = core::Parse(args).value_or(core::Json());
  // Used when the context holds no Config; `cfg` may refer to it, so it must live as long.
  const Config none;
  const Config* found = ctx.Value(configContextKey);
  const Config& cfg = found != nullptr ? *found : none;

  // Checked before the hooks, so none runs for a tool that is not offered.
  if (!toolAvailable(cfg, name)) {
    fail("This tool is unavailable or its permission was revoked");
    return finish();
  }

  core::Json payload = {{"session_id", cfg.ContextKey}, {"cwd", workspace}, {"tool_name", name}, {"tool_input", input}};
  HookResult pre = runHooks(ctx, "PreToolUse", name, payload);
  emitNotes(emit, pre.notes);
  if (pre.blocked) {
    fail(fmt::format("Blocked by the user's hook: {}", pre.reason));
    return finish();
  }

  auto ask = [&](std::string_view title) { return confirm(ctx, emit, title, args); };
  if (name == "install_packages") {
    if (ask("Install Debian packages?")) {
      start();
      takePanelResult(out, callPanel(cfg.Packages ? &cfg.Packages : nullptr, "Debian packages are not available", ctx, call),
                      /*withImages=*/false);
    } else {
      fail("The user denied package installation");
    }
  } else if (name == "phone_use" || name == "adb_shell") {
    // Hooks have run since the first check, so the permission is looked up again just before
    // asking.
    if (!toolAvailable(cfg, name)) {
      fail("Local phone permission was revoked");
    } else if (ask(name == "phone_use" ? "Use the phone?" : "Use local Android shell?")) {
      start();
      takePanelResult(out, callPanel(cfg.Phone ? &cfg.Phone : nullptr, "Local phone permission was revoked", ctx, call));
    } else {
      fail("The user denied this phone action");
    }
  } else if (name == "computer_use") {
    // The handler is looked up first, so a detached run fails without an approval. With no
    // computerNeedsApprovalFunc set, every action asks; otherwise only those it picks.
    const PanelToolHandler* handler = contextHandler(ctx, computerContextKey);
    if (handler == nullptr) {
      fail("Computer Use is not attached to this conversation");
    } else if ((!computerNeedsApprovalFunc || computerNeedsApprovalFunc(args)) && !ask("Configure desktop accessibility")) {
      fail("The user denied this desktop configuration change");
    } else {
      start();
      takePanelResult(out, callPanel(handler, "", ctx, call));
    }
  } else if (name.starts_with("terminal_")) {
    const PanelToolHandler* handler = contextHandler(ctx, terminalContextKey);
    if (handler == nullptr) {
      fail("Terminal tools are not attached to this conversation");
    } else {
      bool ran = false;
      const bool needed = terminalNeedsApproval(name, args);
      std::optional<TerminalTarget> target;
      if (needed && terminalRead(ctx, call, classifyPowerShell)) {
        // The line runs without asking only if the shell waits at an empty
        // prompt when it is typed; the panel says when it did not type it.
        auto gate = std::make_shared<TerminalLineGate>();
        // Command and workspace are copied into the callback, since the gate is shared and may be
        // kept longer than this call's views.
        gate->readsInside = [command = terminalCommandText(call).value_or(""), workspace = std::string(workspace),
                             dataDir = runDataDir(ctx)](const std::string& cwd) {
          return readsInsideWorkspace(command, workspace, dataDir, cwd);
        };
        // Emitted before the panel decides. If it declines, the approval comes after "tool_exec",
        // and the later start() neither repeats the event nor resets the clock.
        start();
        auto result = callPanel(handler, "", ctx.WithValue(terminalLineGateKey, gate), call);
        if (!gate->declined) {
          takePanelResult(out, std::move(result));
          ran = true;
        } else {
          // The decline already told who holds the terminal, so terminal_holder is not asked
          // again.
          target = gate->holder;
        }
      }
      // Whoever decides is told what the text goes to.
      if (!ran && needed && !target && name != "terminal_tabs") target = askTerminalHolder(ctx, args);
      // Without a program there is nothing to name, so the approval shows the plain arguments.
      if (target && target->programs.empty()) target.reset();
      if (!ran) {
        // The target goes out twice: in the detail text, and under terminalTargetKey in the
        // context for a reviewer to read.
        const bool allowed = !needed || (target ? confirm(ctx.WithValue(terminalTargetKey, *target), emit, "Use terminal",
                                                          terminalApprovalDetail(*target, args))
                                                : ask("Use terminal"));
        if (!allowed) {
          fail("The user denied this terminal action");
        } else {
          start();
          // This context carries no gate, so the panel is not told to wait for an empty prompt.
          takePanelResult(out, callPanel(handler, "", ctx, call));
        }
      }
    }
  } else if (name.starts_with("browser_")) {
    // Browser tools need no approval: they start before the handler is looked up.
    start();
    takePanelResult(out, callPanel(contextHandler(ctx, browserContextKey),
                                   "Browser tools are not attached to this conversation", ctx, call));
  } else {
    // Built-ins ask for approval through the host and call `start` themselves. Names that no
    // branch above takes end here too, as "Unknown tool: nosuch".
    BuiltinResult result = runTool(ctx, workspace, start, emit, call, builtinHost(*this));
    out.Output = std::move(result.output);
    out.Diff = std::move(result.diff);
    out.Err = std::move(result.err);
  }

  platform::Devf("tool", "{} {}: {} bytes of output, error {}", name, platform::DevText(args, 120), out.Output.size(),
                 out.Err ? out.Err->Message() : std::string("<nil>"));

  payload["tool_response"] = {{"output", out.Output},
                              {"error", out.Err ? core::Json(out.Err->Message()) : core::Json(nullptr)}};
  HookResult post = runHooks(ctx, "PostToolUse", name, payload);
  emitNotes(emit, post.notes);
  // The hook runs too late to stop the call, so its reason is appended to the text the model
  // reads; Err stays unchanged.
  if (post.blocked) out.Output += "\n[The user's hook says] " + post.reason;
  // Elapsed is measured here, so it includes the PostToolUse hook.
  return finish();
}

}  // namespace corvel::agent
