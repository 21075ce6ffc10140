/*
 * Turns the agent's tool calls into work on a chat's terminals and on one computer-use session
 * that the chats share. A terminal call is decoded on the tool task, crosses to the UI thread once
 * to find or change the chat's tabs, then carries on with the terminal it got back. A computer-use
 * call holds the session's Mu for its whole length, so actions run one at a time. OperationMu
 * guards just the cancel hook and the stop counter, which lets a stop get in meanwhile. The screen
 * choice runs on its own thread under the same Mu.
 */
#include "ui/shell/panel_tools.h"

#include <QBuffer>
#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <cctype>
#include <chrono>

#include "agent/terminal_tools.h"
#include "agent/tool_images.h"
#include "agent/workspace_path.h"
#include "computeruse/session.h"
#include "computeruse/tool.h"
#include "core/json.h"
#include "platform/devlog.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {

using namespace std::chrono_literals;

// --- Terminal tools ----------------------------------------------------------------------

namespace {

// What the terminal step leaves for the tool task.
struct TerminalStep {
  core::Json list = nullptr;  // {"cwd", "session_id"} per terminal; null without any
  // Stays null after list and close. Shared ownership lets the tool task go on using the terminal
  // while the UI thread removes its tab.
  std::shared_ptr<PanelTerminal> chosen;
  QImage picture;
  std::optional<core::Error> err;
};

// The step on the UI thread: finds, opens, closes or selects the chat's
// terminal and commits the chat's tabs.
void TerminalStepOnUI(DesktopRecord& ui, const std::string& chatID, std::string_view tool,
                      const agent::TerminalToolArgs& args, TerminalStep& out) {
  if (!ui.toolPanel) {
    out.err = core::Error("The side panel is not available");
    return;
  }
  SavedChat* saved = ui.runs ? ui.runs->savedChat(chatID) : nullptr;
  if (!saved) {
    // A chat removed while its run ended keeps no tabs.
    out.err = core::Error("This chat was deleted");
    return;
  }
  ToolPanel& panel = *ui.toolPanel;
  auto [list, active] = panel.tabsOf(chatID);
  int chosen = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i]->terminal;
    if (!t) continue;
    if (out.list.is_null()) out.list = core::Json::array();
    out.list.push_back(core::Json{{"cwd", t->dir}, {"session_id", t->id}});
    // An ID that matches no terminal leaves chosen at -1, which becomes an error below except for
    // list and open.
    if (!args.SessionID.empty() && t->id == args.SessionID) chosen = int(i);
  }
  // With the tabs terminal, browser, terminal and the browser active, this gives 2: the active tab
  // has no terminal, so the last one that has is taken.
  if (args.SessionID.empty()) chosen = DefaultToolTab(list, active, [](const auto& t) { return t->terminal != nullptr; });

  if (tool == "terminal_tabs") {
    // Listing leaves before any commit, so it does not change which tab is active.
    if (args.Action == "list") return;
    if (args.Action == "open") {
      const std::string workspace = saved->Config.Workspace;
      std::string folder = workspace;
      if (!args.Cwd.empty()) {
        // A given folder is resolved against the chat's workspace; if that fails, no terminal is
        // made.
        auto p = agent::WorkspacePath(workspace, args.Cwd);
        if (!p) {
          out.err = p.error();
          return;
        }
        folder = *p;
      }
      auto made = panel.makeTerminal(folder);
      if (!made) {
        out.err = made.error();
        return;
      }
      list.push_back(*made);
      chosen = int(list.size()) - 1;
    } else if (args.Action == "close") {
      if (chosen < 0) {
        out.err = core::Error("No terminal with this ID in this chat");
        return;
      }
      // A tool task may still hold this terminal through its own step, so dropping the list's
      // pointer alone need not end it; hence the explicit dispose.
      list[std::size_t(chosen)]->dispose();
      list.erase(list.begin() + chosen);
      // The index stays where it was: the tab after a closed earlier one
      // becomes the active one.
      active = std::min(active, int(list.size()) - 1);
      panel.commit(chatID, std::move(list), active);
      return;
    } else if (args.Action != "select") {
      out.err = core::Error("Unknown terminal tab action");
      return;
    }
  }

  if (chosen < 0) {
    out.err = core::Error("No terminal in this chat; open one with terminal_tabs first");
    return;
  }
  out.chosen = list[std::size_t(chosen)]->terminal;
  // Reading, writing and sending keys come through here as well, so the terminal they use becomes
  // the chat's active tab. The screenshot checks come after this commit, so their errors leave the
  // tab selected.
  panel.commit(chatID, std::move(list), chosen);

  if (tool == "terminal_screen") {
    if (panel.owner != chatID) {
      out.err = core::Error("Open this chat to capture its terminal; terminal_read works in the background");
      return;
    }
    TerminalView* view = out.chosen->widget.data();
    if (!view || view->width() <= 0 || view->height() <= 0) {
      out.err = core::Error("Terminal is not visible yet; retry after its tab opens");
      return;
    }
    // Widgets and pixmaps belong to the UI thread. The picture is turned into a QImage here so
    // that the PNG encoding can run on the tool task.
    out.picture = view->grab().toImage();
    if (out.picture.isNull()) out.err = core::Error("Terminal is not visible yet; retry after its tab opens");
  }
}

core::Result<std::string> PNGBase64(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return core::Failure("Could not encode the terminal screenshot as PNG");
  return agent::base64Encode(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

}  // namespace

agent::PanelToolHandler TerminalTools(DesktopRecord& ui, std::string chatID) {
  // The handler copies the chat ID but refers to the desktop record, which must outlive it.
  return [&ui, chatID = std::move(chatID)](const core::Context& ctx, std::string_view tool,
                                           std::string_view raw) -> core::Result<agent::PanelToolResult> {
    auto args = agent::DecodeTerminalToolArgs(raw);
    if (!args) return core::Unexpected(args.error());
    TerminalStep step;
    onUI(ctx, &ui, [&] { TerminalStepOnUI(ui, chatID, tool, *args, step); });
    // Checked before the step is read: a cancelled call answers with the context's error, whatever
    // the step has left.
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    if (step.err) return core::Unexpected(*step.err);
    // Null for list and close, which return before using it. The other calls have either a
    // terminal here or an error returned above.
    const std::shared_ptr<PanelTerminal>& term = step.chosen;

    if (tool == "terminal_tabs") {
      if (args->Action == "list") return agent::PanelToolResult{core::Marshal(core::Json{{"terminals", step.list}})};
      if (args->Action == "close") return agent::PanelToolResult{"Terminal closed."};
      return agent::PanelToolResult{core::Marshal(core::Json{{"cwd", term->dir}, {"session_id", term->id}})};
    }
    if (tool == "terminal_screen") {
      auto data = PNGBase64(step.picture);
      if (!data) return core::Unexpected(data.error());
      core::ImagePart image;
      image.mime = "image/png";
      image.data = std::move(*data);
      return agent::PanelToolResult{"Integrated terminal screenshot: " + term->id, {std::move(image)}};
    }
    if (tool == "terminal_read") {
      const int64_t offset = args->Offset;
      // The wait's condition is output beyond the caller's offset. If the terminal already holds
      // 500 and the offset is 300, it is true from the start.
      agent::WaitForOutput(ctx, args->WaitMS, [&] { return offset < term->total(); }, term->done());
      return agent::PanelToolResult{term->read(offset, agent::TerminalReadLimit(args->MaxBytes))};
    }
    // Asks for the foreground program at each call, because it can change between the start of a
    // command and its refusal.
    auto holder = [&term] {
      const terminal::Holder h = term->foreground();
      return agent::TerminalTarget{h.programs, h.folder};
    };
    if (tool == agent::kTerminalHolderTool) return agent::PanelToolResult{agent::terminalHolderText(holder())};
    std::string bytes;
    if (tool == "terminal_write") {
      bytes = args->Text;
    } else if (tool == "terminal_keys") {
      for (const auto& name : args->Keys) {
        auto key = agent::TerminalKey(name);
        // The keys are gathered before anything is written, so one unknown name fails the call
        // without sending the keys before it.
        if (!key) return core::Unexpected(key.error());
        bytes += *key;
      }
    } else if (tool == "terminal_command") {
      bytes = args->Command + "\r";
    } else {
      return core::Failure("Unknown terminal tool");
    }
    // Taken before the write, so that the read at the end starts with what this input produced and
    // leaves out older output.
    const int64_t before = term->total();
    if (term->exit()) return core::Failure("Terminal has exited");
    // Only terminal_command looks for a gate in the context. Without one the command is written as
    // plain bytes with its trailing carriage return; with one, writeCommand gets the command
    // without it.
    if (agent::TerminalLineGate* gate = tool == "terminal_command" ? agent::terminalLineGate(ctx) : nullptr) {
      auto typed = term->writeCommand(args->Command, gate->readsInside);
      if (!typed) return core::Unexpected(typed.error());
      // A declined command is not an error: the result is empty, and the caller learns of it from
      // the gate's declined flag and holder.
      if (!*typed) {
        gate->holder = holder();
        gate->declined = true;
        return agent::PanelToolResult{};
      }
    } else if (auto st = term->write(bytes); !st) {
      return core::Unexpected(st.error());
    }
    if (args->WaitMS > 0) {
      // The condition is always false, so new output does not cut the wait short. A request for
      // 20000 ms is cut to 5000.
      agent::WaitForOutput(ctx, std::min<long long>(args->WaitMS, 5000), [] { return false; }, term->done());
      if (auto err = ctx.Err()) return core::Unexpected(*err);
    }
    return agent::PanelToolResult{term->read(before, 8192)};
  };
}

// --- Computer use -------------------------------------------------------------------------

namespace {

// The members of a computer_use call: exactly "action" and "arguments".
struct ComputerRequest {
  std::string action;
  // Arrives as a string that itself holds JSON, and is kept here decoded.
  core::Json arguments;
};

core::Result<ComputerRequest> DecodeComputerRequest(std::string_view raw) {
  auto parsed = core::Parse(raw);
  if (!parsed) return core::Unexpected(parsed.error());
  // A null request passes this check but leaves the arguments empty, so it fails at the object
  // check below.
  if (!parsed->is_object() && !parsed->is_null()) {
    return core::Failure("json: cannot unmarshal the computer_use request: an object is needed");
  }
  ComputerRequest r;
  std::string arguments;
  if (parsed->is_object()) {
    if (auto st = core::CheckKnownKeys(*parsed, {"action", "arguments"}); !st) return core::Unexpected(st.error());
    if (auto st = core::ReadField(*parsed, "action", r.action); !st) return core::Unexpected(st.error());
    if (auto st = core::ReadField(*parsed, "arguments", arguments); !st) return core::Unexpected(st.error());
  }
  auto args = core::Parse(arguments);
  if (!args || !args->is_object()) return core::Failure("arguments must encode a JSON object");
  r.arguments = std::move(*args);
  return r;
}

bool HelperAction(std::string_view a) {
  return a == "screenshot" || a == "click" || a == "move" || a == "scroll" || a == "drag";
}

bool BackendAction(std::string_view a) {
  return a == "doctor" || a == "list_windows" || a == "focused_window" || a == "activate_window" ||
         a == "move_window" || a == "resize_window" || a == "setup_accessibility" || a == "perform_action" ||
         a == "set_value";
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower is undefined for negative values, which a plain
           // char above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether an activate_window answer confirms the focus: an object whose
// "ok" member (any letter case) is true.
bool FocusConfirmed(const std::string& text) {
  auto j = core::Parse(text);
  if (!j || !j->is_object()) return false;
  const core::Json* ok = core::Field(*j, "ok");
  // A text or number in "ok" does not count, only the boolean true.
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

// Handlers and screen-choice tasks hold the session too, so it can outlive this object.
ComputerUse::ComputerUse(DesktopRecord& ui)
    : ui_(ui), session_(std::make_shared<computeruse::ComputerSession>(ui.ctx)) {}

ComputerUse::~ComputerUse() {
  // The tasks' helper calls end with the root context.
  ui_.ctx.Cancel();
  // Destroying a jthread joins it. The cancel has to come first, or this could wait for as long as
  // a screen choice may take.
  tasks_.clear();
}

agent::PanelToolHandler ComputerUse::tools(std::string chatID) {
  std::shared_ptr<computeruse::ComputerSession> session = session_;
  // Captures the session and not this object, so a handler kept by a run stays usable after the
  // object is gone.
  return [session, chatID = std::move(chatID)](const core::Context& ctx, std::string_view,
                                               std::string_view raw) -> core::Result<agent::PanelToolResult> {
    auto request = DecodeComputerRequest(raw);
    if (!request) return core::Unexpected(request.error());
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    const std::string& action = request->action;
    core::Json& args = request->arguments;
    computeruse::ComputerSession& s = *session;

    // A stop reaches the running action without the session lock.
    struct StopMark {
      computeruse::ComputerSession* s = nullptr;
      ~StopMark() {
        // Null for calls other than stop, which then leave the counter alone.
        if (!s) return;
        std::lock_guard lock(s->OperationMu);
        --s->Stopping;
      }
    } stopMark;
    if (action == "stop") {
      // This lock must be released before Mu is requested below. An action takes OperationMu while
      // holding Mu, so a stop that waited for Mu with OperationMu held would deadlock with it.
      std::lock_guard lock(s.OperationMu);
      // A counter and not a flag: when two chats stop at once, the first to finish brings it from
      // 2 to 1, and actions stay refused until the second is done.
      ++s.Stopping;
      stopMark.s = &s;
      if (s.CancelAction) s.CancelAction();
    }

    std::lock_guard sessionLock(s.Mu);
    // Waiting for the lock can take as long as another chat's action, so the call may have been
    // cancelled meanwhile.
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    if (action == "instructions") {
      s.Instructions.insert(chatID);
      return agent::PanelToolResult{computeruse::ComputerGuideText()};
    }
    if (action == "stop") {
      s.CloseLocked();
      return agent::PanelToolResult{"Computer Use sharing stopped."};
    }
    // The instructions count per chat: one chat having read them does not open the tool to
    // another.
    if (!s.Instructions.contains(chatID)) return core::Failure("Read action=instructions before starting Computer Use");

    const core::Context actx = ctx.WithTimeout(130s);
    {
      // The counter is checked and the hook set under one lock. A stop therefore either finds the
      // hook and cancels this action, or has raised the counter first and the action gives up
      // here.
      std::lock_guard lock(s.OperationMu);
      if (s.Stopping >= 1) {
        // ActionEnd does not exist yet on this path, so the context is cancelled by hand.
        actx.Cancel();
        return core::Failure("Computer Use sharing is being stopped");
      }
      s.CancelAction = [actx] { actx.Cancel(); };
    }
    struct ActionEnd {
      computeruse::ComputerSession& s;
      const core::Context& actx;
      // Runs on every return below, before Mu is released because it is declared after that lock.
      // The next action therefore cannot have its own hook cleared by this one.
      ~ActionEnd() {
        {
          std::lock_guard lock(s.OperationMu);
          s.CancelAction = nullptr;
        }
        actx.Cancel();
      }
    } actionEnd{s, actx};

    if (action == "start") return s.StartLocked(actx, false);
    auto helper = s.BackendLocked();
    if (!helper) return core::Failure("Call start and approve desktop sharing before using Computer Use");
    // If the status call fails, the session is closed and the action is not sent; the chat has to
    // call start again.
    if (auto status = (*helper)->Call(actx, "status", core::Json::object()); !status) {
      s.CloseLocked();
      return core::Unexpected(status.error());
    }

    if (HelperAction(action)) return (*helper)->Call(actx, action, std::move(args));
    if (action == "press_key" || action == "type_text") {
      // The members that name a window are moved out of the arguments in lower case. From Title
      // "Notes" and text "hi", the target gets title "Notes" and the arguments keep text "hi".
      core::Json target = core::Json::object();
      for (std::string_view key : {"window_id", "pid", "app_id", "wm_class", "title"}) {
        for (auto it = args.begin(); it != args.end(); ++it) {
          if (EqualFold(it.key(), key)) {
            target[std::string(key)] = it.value();
            args.erase(it);
            // Erasing ends the use of the iterator, so the inner loop must stop here.
            break;
          }
        }
      }
      if (!target.empty()) {
        auto backend = s.BackendLocked();
        if (!backend) return core::Unexpected(backend.error());
        auto focused = (*backend)->Call(actx, "activate_window", std::move(target));
        if (!focused) return core::Unexpected(focused.error());
        // The keys go out only after the focus is confirmed; otherwise the text could land in
        // another window.
        if (!FocusConfirmed(focused->Text)) {
          return core::Failure("Could not verify target focus: " + focused->Text);
        }
      }
      return (*helper)->Call(actx, action, std::move(args));
    }
    if (action == "get_app_state") {
      // Overrides the caller's value, because the picture comes from the separate screenshot call
      // below.
      args["include_screenshot"] = false;
      std::string text;
      auto backend = s.BackendLocked();
      core::Result<agent::PanelToolResult> state =
          backend ? (*backend)->Call(actx, "get_app_state", std::move(args))
                  : core::Result<agent::PanelToolResult>(core::Unexpected(backend.error()));
      if (state) {
        text = state->Text;
        s.StateChat = chatID;
      } else {
        // A failed state read does not fail the call: its message takes the place of the text and
        // the screenshot still follows. StateChat then keeps its earlier value.
        text = "Accessibility unavailable: " + state.error().Message();
      }
      auto shot = (*helper)->Call(actx, "screenshot", core::Json::object());
      if (!shot) return core::Unexpected(shot.error());
      return agent::PanelToolResult{text + "\n" + shot->Text, std::move(shot->Images)};
    }
    if (action == "describe" || BackendAction(action)) {
      auto backend = s.BackendLocked();
      if (!backend) return core::Unexpected(backend.error());
      if (action == "describe") {
        auto listed = (*backend)->Request(actx, "tools/list", core::Json::object());
        if (!listed) return core::Unexpected(listed.error());
        return agent::PanelToolResult{core::Marshal(*listed)};
      }
      // StateChat remembers one chat, the last to read the state. If chat A reads and then chat B,
      // A is refused here until it reads again.
      if ((action == "perform_action" || action == "set_value") && s.StateChat != chatID) {
        return core::Failure("Read get_app_state in this chat before using accessibility selectors");
      }
      return (*backend)->Call(actx, action, std::move(args));
    }
    // An unknown name gets this far only with sharing started and the status call passed; before
    // that, those errors answer first.
    return core::Failure("Unknown Computer Use action: " + action);
  };
}

void ComputerUse::chooseScreen(std::function<void(std::optional<core::Error>)> done) {
  // Tasks that have finished are joined before another starts.
  tasks_.remove_if([](const Task& t) { return t.finished->load(); });
  // Shared by the list entry and the thread, which sets it as its last step, so joining a task
  // marked finished is short.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<computeruse::ComputerSession> session = session_;
  QObject* target = &ui_;
  core::Context lifetime = ui_.ctx;
  tasks_.push_back(Task{finished, std::jthread([session, target, lifetime, finished, done = std::move(done)] {
                          std::optional<core::Error> err;
                          {
                            std::lock_guard lock(session->Mu);
                            // The limit starts once the lock is held, so waiting for another
                            // action does not use it up.
                            const core::Context ctx = session->Lifetime().WithTimeout(130s);
                            auto started = session->StartLocked(ctx, true);
                            ctx.Cancel();
                            if (!started) {
                              err = started.error();
                            } else if (started->Err) {
                              // A start can fail in two ways: with no result at all, or with a
                              // result that carries an error.
                              err = *started->Err;
                            }
                          }
                          if (!lifetime.Done()) {
                            QMetaObject::invokeMethod(
                                target,
                                [lifetime, done, err] {
                                  // Checked again because the root context may end between the
                                  // posting of this call and its turn on the UI thread.
                                  if (!lifetime.Done() && done) done(err);
                                },
                                Qt::QueuedConnection);
                          }
                          finished->store(true);
                        })});
}

core::Status ComputerUse::forgetScreen() {
  std::lock_guard lock(session_->Mu);
  session_->CloseLocked();
  platform::Devf("computer", "screen permission forgotten");
  // Written while Mu is still held, so a start that waits for the lock runs after the grant is
  // cleared. The status covers the saving alone; sharing has already been closed if it fails.
  return computeruse::SaveComputerGrant(computeruse::ComputerGrant{});
}

}  // namespace corvel::ui
