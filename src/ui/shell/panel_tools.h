// The agent's panel tools as the desktop serves them: the terminal tools on
// a chat's terminal tabs of the side panel, and computer use over the
// desktop's one computer-use session, which the General page's screen
// choice shares.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/records.h"
#include "core/error.h"

namespace corvel::computeruse {
class ComputerSession;
}

namespace corvel::ui {

class DesktopRecord;

// The tab a panel tool acts on when the call names none: the active one
// when `ofKind` takes it, else the last one it takes; -1 when none.
template <class Tab, class OfKind>
int DefaultToolTab(const std::vector<Tab>& tabs, int active, OfKind ofKind) {
  if (active >= 0 && active < int(tabs.size()) && ofKind(tabs[std::size_t(active)])) return active;
  for (std::size_t i = tabs.size(); i-- > 0;) {
    if (ofKind(tabs[i])) return int(i);
  }
  return -1;
}

// The terminal tools (terminal_tabs, terminal_screen, terminal_read,
// terminal_write, terminal_keys, terminal_command) of one chat. Called on
// the run's tool tasks; the chat's tabs are read and changed only on the
// UI thread, writes and waits happen on the calling task.
agent::PanelToolHandler TerminalTools(DesktopRecord& ui, std::string chatID);

// The desktop's computer use: one session for every chat, made on first
// use, whose helper lives at most as long as the desktop's root context.
class ComputerUse {
 public:
  explicit ComputerUse(DesktopRecord& ui);
  // Waits for a screen choice still running (the root context ends it).
  ~ComputerUse();
  ComputerUse(const ComputerUse&) = delete;
  ComputerUse& operator=(const ComputerUse&) = delete;

  const std::shared_ptr<computeruse::ComputerSession>& session() const { return session_; }

  // The computer_use tool of one chat: reads the instructions first, then
  // starts sharing, then acts; one action at a time across all chats, each
  // at most 130 s, and "stop" interrupts the action that runs.
  agent::PanelToolHandler tools(std::string chatID);
  // Starts sharing again with a fresh choice of screen, in the background;
  // `done` runs on the UI thread with the error, if any.
  void chooseScreen(std::function<void(std::optional<core::Error>)> done);
  // Stops sharing and deletes the remembered screen; waits for an action
  // that runs.
  core::Status forgetScreen();

 private:
  DesktopRecord& ui_;
  std::shared_ptr<computeruse::ComputerSession> session_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

}  // namespace corvel::ui
