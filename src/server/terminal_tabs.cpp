// The chat's terminal tabs and the agent's terminal tool handler.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/terminal_tools.h"
#include "agent/tool_images.h"
#include "agent/workspace_path.h"
#include "platform/workspace_command.h"
#include "browser/engine.h"
#include "server/server.h"
#include "server/terminals.h"

namespace corvel::server {

// Compares the object and not just the ID, so a chat that was removed, or replaced by another
// under the same ID, is not current. A null pointer is accepted and gives false.
bool headlessServer::chatCurrentLocked(const std::shared_ptr<serverChat>& chat) const {
  return chat && chatLocked(chat->ID) == chat;
}

// Takes a tab out of the list without closing it; the caller does that after releasing the mutex.
// Later tabs move down by one, so an index found earlier is stale after this. An index past the
// end gives nullopt.
std::optional<serverTab> headlessServer::detachTabLocked(serverChat& chat, std::size_t index) {
  if (index >= chat.tabs.size()) return std::nullopt;
  serverTab tab = std::move(chat.tabs[index]);
  chat.tabs.erase(chat.tabs.begin() + static_cast<std::ptrdiff_t>(index));
  // The last browser tab gone, the chat's next one starts a fresh session.
  if (tab.browser) {
    bool any = false;
    for (const auto& t : chat.tabs) any = any || t.browser != nullptr;
    if (!any && engine) chat.session = browser::NewBrowserSession(engine);
  }
  return tab;
}

// Builds the handler for the agent's terminal tools. Each call selects a terminal under the mutex,
// then types, captures or reads without it. Opening or selecting a tab also runs on to the final
// read, so the reply carries the terminal's output.
agent::PanelToolHandler headlessServer::terminalTools(const std::shared_ptr<serverChat>& chat) {
  // The handler does not keep the chat alive; a call made after the chat is gone fails below.
  std::weak_ptr<serverChat> weak = chat;
  return [this, weak](const core::Context& callCtx, std::string_view tool,
                      std::string_view raw) -> core::Result<agent::PanelToolResult> {
    auto args = agent::DecodeTerminalToolArgs(raw);
    if (!args) return core::Unexpected(args.error());
    std::unique_lock lock(mu);
    auto chat = weak.lock();
    if (!chatCurrentLocked(chat)) return core::Failure("Chat not found");

    core::OrderedJson entries = core::OrderedJson::array();
    std::shared_ptr<serverTerminal> selected;
    std::size_t selectedIndex = 0;
    for (std::size_t i = 0; i < chat->tabs.size(); ++i) {
      const auto& t = chat->tabs[i].terminal;
      if (!t) continue;
      core::OrderedJson e = core::OrderedJson::object();
      e["session_id"] = t->id();
      e["cwd"] = t->dir();
      entries.push_back(std::move(e));
      // With no session ID the last terminal in the list wins, as each match replaces the one
      // before.
      if (args->SessionID.empty() || t->id() == args->SessionID) {
        selected = t;
        selectedIndex = i;
      }
    }

    if (tool == "terminal_tabs") {
      if (args->Action == "list") {
        lock.unlock();
        core::OrderedJson j = core::OrderedJson::object();
        j["terminals"] = std::move(entries);
        return agent::PanelToolResult{core::Marshal(j)};
      }
      if (args->Action == "open") {
        std::size_t inChat = 0;
        // Starts from the terminals still being started, which are in no chat's tabs yet. With 2
        // starting and 3 open the count is 5, so parallel calls cannot pass the server's limit
        // together.
        std::size_t inServer = terminalsStarting;
        for (const auto& t : chat->tabs) inChat += t.terminal ? 1 : 0;
        for (const auto& c : chats) {
          for (const auto& t : c->tabs) inServer += t.terminal ? 1 : 0;
        }
        if (inChat >= kMaxChatTerminals) {
          return core::Failure(fmt::format("A chat can have at most {} terminals; close one first", kMaxChatTerminals));
        }
        if (inServer >= kMaxTerminals) {
          return core::Failure(fmt::format("The server has {} terminals open; close one first", kMaxTerminals));
        }
        // Counted until it joins the chat's tabs or fails.
        ++terminalsStarting;
        // Gives the place back on each way out, by return or by exception. It takes the lock again
        // when needed because the counter is guarded by it, and it is declared after the lock so
        // that it is destroyed first.
        struct Started {
          headlessServer& s;
          std::unique_lock<std::mutex>& lock;
          ~Started() {
            if (!lock.owns_lock()) lock.lock();
            --s.terminalsStarting;
          }
        } counted{*this, lock};
        // Remembered so that a change made while the mutex is free below can be noticed before the
        // terminal is handed over.
        const std::uint64_t revision = terminalRevision;
        const bool yolo = approvalMode == "yolo";
        const std::string workspace = chat->Config.Workspace;
        const core::Context termCtx = platform::WithWorkspaceMode(ctx, yolo);
        // Starting a shell can take a while, so other requests may use the server meanwhile. What
        // it needs was copied above.
        lock.unlock();
        std::string folder = workspace;
        if (!args->Cwd.empty()) {
          // A folder named by the agent must resolve within the workspace; without one the
          // terminal starts in the workspace itself.
          auto p = agent::WorkspacePath(workspace, args->Cwd);
          if (!p) return core::Unexpected(p.error());
          folder = *p;
        }
        if (auto err = callCtx.Err()) return core::Unexpected(*err);
        auto started = serverTerminal::start(termCtx, folder, phoneTerminals.get());
        if (!started) return core::Unexpected(started.error());
        lock.lock();
        // What held before the unlock may no longer hold: the server may be closing, the call
        // cancelled, the permissions changed or the chat gone. The new terminal is then closed and
        // does not join the tabs.
        if (closing || ctx.Done() || callCtx.Done() || terminalRevision != revision || !chatCurrentLocked(chat)) {
          lock.unlock();
          (*started)->close();
          return core::Failure("Terminal startup was cancelled or permissions changed");
        }
        chat->tabs.push_back(serverTab{.terminal = *started, .browser = nullptr});
        // Lets the steps below work on the new terminal, not on the one the scan picked.
        selected = *started;
      } else if (args->Action == "close") {
        if (!selected) return core::Failure("Unknown terminal");
        // The lock has been held since the scan, so the index still names the selected terminal.
        auto tab = detachTabLocked(*chat, selectedIndex);
        lock.unlock();
        if (tab) tab->close();
        return agent::PanelToolResult{"Terminal closed."};
      } else if (args->Action != "select") {
        return core::Failure("Unknown terminal action");
      }
    }
    if (lock.owns_lock()) lock.unlock();
    if (!selected) return core::Failure("Open a terminal with terminal_tabs first");

    // Asks the terminal at the moment of the call what runs in its foreground, so the answer is
    // not kept from earlier.
    auto holder = [&selected] {
      const terminal::Holder h = selected->foreground();
      return agent::TerminalTarget{h.programs, h.folder};
    };
    if (tool == agent::kTerminalHolderTool) return agent::PanelToolResult{agent::terminalHolderText(holder())};
    if (tool == "terminal_keys") {
      // Keys are sent one by one. If the third name is unknown the call fails, but the first two
      // have already reached the terminal.
      for (const auto& name : args->Keys) {
        auto bytes = agent::TerminalKey(name);
        if (!bytes) return core::Unexpected(bytes.error());
        if (auto st = selected->write(*bytes); !st) return core::Unexpected(st.error());
      }
    } else if (tool == "terminal_write") {
      // The text goes in as given, with no Enter added, unlike a command.
      if (auto st = selected->write(args->Text); !st) return core::Unexpected(st.error());
    } else if (tool == "terminal_command") {
      // With a gate in the call's context the terminal may decline the line. The gate then records
      // who holds the terminal, and the empty result leaves the reply to whoever set the gate.
      // Without one the command is written with a carriage return: "ls" is sent as "ls\r".
      if (agent::TerminalLineGate* gate = agent::terminalLineGate(callCtx)) {
        auto typed = selected->writeCommand(args->Command, gate->readsInside);
        if (!typed) return core::Unexpected(typed.error());
        if (!*typed) {
          gate->holder = holder();
          gate->declined = true;
          return agent::PanelToolResult{};
        }
      } else if (auto st = selected->write(args->Command + "\r"); !st) {
        return core::Unexpected(st.error());
      }
    } else if (tool == "terminal_screen") {
      core::ImagePart image;
      image.mime = "image/png";
      // A screenshot returns here, without the wait and the text output below.
      image.data = agent::base64Encode(selected->capture());
      return agent::PanelToolResult{"Terminal screenshot", {std::move(image)}};
    } else if (tool != "terminal_read" && tool != "terminal_tabs") {
      return core::Failure("Unknown terminal tool");
    }

    if (tool == "terminal_read") {
      const std::int64_t offset = args->Offset;
      // Waits only while nothing lies beyond the caller's offset: at offset 120 a total of 120
      // waits and 121 returns at once. The shell's exit ends the wait too.
      agent::WaitForOutput(callCtx, args->WaitMS, [&] { return offset < selected->total(); }, selected->done());
    } else if (args->WaitMS > 0) {
      // Waits for the first of: the shell exiting, the limit, the call ending.
      agent::WaitForOutput(callCtx, std::min<long long>(args->WaitMS, 5000), [] { return false; }, selected->done());
      if (auto err = callCtx.Err()) return core::Unexpected(*err);
    }
    return agent::PanelToolResult{core::Marshal(selected->read(args->Offset, agent::TerminalReadLimit(args->MaxBytes)))};
  };
}

}  // namespace corvel::server
