// The desktop's one computer-use session: the running helper, the
// remembered screen choice (computer-use.json) and starting to share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/records.h"
#include "computeruse/helper_client.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::computeruse {

// The remembered screen choice.
struct ComputerGrant {
  std::string Token;  // the helper's restore token, such as "x11:desktop" or "x11:DP-1"
  int Width = 0;      // shared screen in physical pixels
  int Height = 0;
  int X = 0;  // its top-left corner in desktop coordinates (may be negative)
  int Y = 0;
};

// <config>/corvel/computer-use.json; empty when the user has no
// configuration folder.
std::string computerGrantPath();
// The grant on disk; a missing, unreadable or undecodable file gives an
// empty grant.
ComputerGrant LoadComputerGrant();
// An empty token removes the file (a missing file is fine); otherwise the
// folder is made (0700) and the JSON written atomically with mode 0600.
core::Status SaveComputerGrant(const ComputerGrant& grant);

// How a helper is started: program and arguments (args[0] included).
struct HelperCommand {
  std::string program;
  std::vector<std::string> args;
};

// The helper program shipped beside the running executable
// (corvel-computer-helper in the same folder); CORVEL_COMPUTER_HELPER
// names another one.
core::Result<HelperCommand> nativeHelperCommand();

// Starts the native helper bound to `ctx`.
core::Result<std::unique_ptr<HelperProcess>> startNativeComputer(const core::Context& ctx);

// One per desktop program. The tool handler serialises every action on Mu
// and interrupts a running one through OperationMu and CancelAction.
class ComputerSession {
 public:
  using Starter = std::function<core::Result<std::unique_ptr<HelperProcess>>(const core::Context&)>;

  // The helper lives at most as long as `lifetime`; `start` starts it
  // (startNativeComputer when empty).
  explicit ComputerSession(core::Context lifetime, Starter start = {});
  ComputerSession(const ComputerSession&) = delete;
  ComputerSession& operator=(const ComputerSession&) = delete;
  ~ComputerSession();

  std::mutex Mu;           // the session lock; *Locked methods expect it held
  std::mutex OperationMu;  // guards CancelAction and Stopping
  std::function<void()> CancelAction;
  int Stopping = 0;
  std::set<std::string> Instructions;  // chats whose model has read the guide
  std::string StateChat;               // the chat that owns the helper's element indexes

  // The running helper, or "Approve Computer Use sharing first". The
  // pointer stays valid while Mu is held.
  core::Result<HelperProcess*> BackendLocked();
  // Starts the helper when needed and starts sharing; with repick the
  // running helper is closed first so that the user is asked again. A
  // start the helper refused closes it and comes back with Err set and the
  // call's text and images.
  core::Result<agent::PanelToolResult> StartLocked(const core::Context& ctx, bool repick);
  // Closes the running helper, if any.
  void CloseLocked();
  // The context the helper lives within (the desktop's root context).
  const core::Context& Lifetime() const { return lifetime_; }

 private:
  core::Context lifetime_;
  Starter start_;
  std::unique_ptr<HelperProcess> portal_;
};

}  // namespace corvel::computeruse
