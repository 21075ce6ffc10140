/*
 * Runs the helper process behind computer use and keeps the user's screen choice on disk between
 * runs. StartLocked does the main work: it replaces a helper that has ended, hands the saved token
 * to the helper's "start" call and saves the grant that the reply brings. The other tools reach
 * the same process through BackendLocked, which fails once there is none or it has ended. The
 * process is held in portal_, so callers must hold Mu throughout.
 */
#include "computeruse/session.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace corvel::computeruse {

std::string computerGrantPath() {
  auto dir = platform::UserConfigDir();
  if (!dir) return {};
  return *dir + "/corvel/computer-use.json";
}

ComputerGrant LoadComputerGrant() {
  ComputerGrant g;
  std::string path = computerGrantPath();
  if (path.empty()) return g;
  std::ifstream in(path, std::ios::binary);
  if (!in) return g;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = core::Parse(ss.str());
  if (!j || !j->is_object()) return g;
  // Fields are read into a second grant so that one of the wrong type gives an empty result, not a
  // half-filled one. A field that is absent keeps its zero, which the saving side relies on.
  ComputerGrant out;
  if (!core::ReadField(*j, "token", out.Token) || !core::ReadField(*j, "width", out.Width) ||
      !core::ReadField(*j, "height", out.Height) || !core::ReadField(*j, "x", out.X) ||
      !core::ReadField(*j, "y", out.Y)) {
    return g;
  }
  return out;
}

core::Status SaveComputerGrant(const ComputerGrant& grant) {
  std::string path = computerGrantPath();
  if (path.empty()) return core::Failure("No configuration folder");
  if (grant.Token.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Failure("remove " + path + ": " + core::ErrnoText(errno));
    }
    return {};
  }
  if (auto s = platform::MakeFolders(path.substr(0, path.rfind('/')), 0700); !s) return s;
  core::OrderedJson j;
  j["token"] = grant.Token;
  // Zeros are left out, since loading gives them back as defaults.
  if (grant.Width != 0) j["width"] = grant.Width;
  if (grant.Height != 0) j["height"] = grant.Height;
  if (grant.X != 0) j["x"] = grant.X;
  if (grant.Y != 0) j["y"] = grant.Y;
  return platform::WriteFileAtomic(path, core::Marshal(j), 0600);
}

core::Result<HelperCommand> nativeHelperCommand() {
  // An empty variable counts as unset. A path given here isn't checked, so a wrong one fails only
  // when the process is started.
  if (const char* env = std::getenv("CORVEL_COMPUTER_HELPER"); env != nullptr && *env != '\0') {
    return HelperCommand{env, {env}};
  }
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return core::Failure("Could not find the running program to locate the Computer Use helper");
  std::string exe(buf, static_cast<std::size_t>(n));
  // Keeps the slash: "/opt/app/corvel" gives "/opt/app/corvel-computer-helper".
  std::string helper = exe.substr(0, exe.rfind('/') + 1) + "corvel-computer-helper";
  if (::access(helper.c_str(), X_OK) != 0) {
    return core::Failure("The Computer Use helper is missing: " + helper + ". Reinstall corvel.");
  }
  return HelperCommand{helper, {helper}};
}

core::Result<std::unique_ptr<HelperProcess>> startNativeComputer(const core::Context& ctx) {
  auto cmd = nativeHelperCommand();
  if (!cmd) return core::Unexpected(cmd.error());
  return HelperProcess::Start(ctx, cmd->program, cmd->args);
}

ComputerSession::ComputerSession(core::Context lifetime, Starter start)
    : lifetime_(std::move(lifetime)), start_(start ? std::move(start) : Starter(startNativeComputer)) {}

ComputerSession::~ComputerSession() = default;

core::Result<HelperProcess*> ComputerSession::BackendLocked() {
  if (portal_ == nullptr || portal_->Done()) return core::Failure("Approve Computer Use sharing first");
  return portal_.get();
}

void ComputerSession::CloseLocked() {
  if (portal_ != nullptr) portal_.reset();
}

core::Result<agent::PanelToolResult> ComputerSession::StartLocked(const core::Context& ctx, bool repick) {
  if (repick) CloseLocked();
  if (portal_ != nullptr && portal_->Done()) CloseLocked();
  if (portal_ == nullptr) {
    // Bound to the session's lifetime and not to `ctx`, because the helper must go on running
    // after this call has ended.
    auto helper = start_(lifetime_);
    if (!helper) return core::Unexpected(helper.error());
    // On failure the new helper is destroyed with the local result and portal_ stays empty, so the
    // next start begins afresh.
    if (auto s = (*helper)->Initialize(ctx); !s) return core::Unexpected(s.error());
    portal_ = std::move(*helper);
  }
  core::Json args = core::Json::object();
  ComputerGrant remembered = LoadComputerGrant();
  // After a re-pick no token is sent, as the helper would otherwise restore the old screen without
  // asking.
  if (!remembered.Token.empty() && !repick) args["restore_token"] = remembered.Token;
  // A failed start ends the helper; what the call showed still goes back.
  auto res = portal_->CallKeepingFailure(ctx, "start", std::move(args));
  if (!res || res->Err) {
    CloseLocked();
    return res;
  }
  auto j = core::Parse(res->Text);
  // A reply that isn't a new share, such as {"sharing":true}, goes back unchanged and leaves the
  // saved grant alone.
  if (!j || !j->is_object()) return res;
  bool started = false;
  std::string token;
  ComputerGrant grant;
  const core::Json* screen = core::Field(*j, "screen");
  if (!core::ReadField(*j, "started", started) || !started || !core::ReadField(*j, "restore_token", token)) return res;
  if (screen != nullptr && screen->is_object()) {
    if (!core::ReadField(*screen, "width", grant.Width) || !core::ReadField(*screen, "height", grant.Height) ||
        !core::ReadField(*screen, "x", grant.X) || !core::ReadField(*screen, "y", grant.Y)) {
      return res;
    }
  }
  grant.Token = token;
  // An empty token removes the saved file here. A failure is only logged, since sharing is already
  // running and just the next start would have to ask again.
  if (auto s = SaveComputerGrant(grant); !s) {
    platform::Devf("computer", "screen permission not kept: {}", s.error().Message());
  }
  platform::Devf("computer", "sharing started, remembered {}", !token.empty());
  core::OrderedJson out;
  // The answer is built anew without the restore token, which stays between the helper and the
  // grant file.
  out["screen"] = core::OrderedJson{{"width", grant.Width}, {"height", grant.Height}, {"x", grant.X}, {"y", grant.Y}};
  out["sharing"] = true;
  return agent::PanelToolResult{core::Marshal(out), std::move(res->Images)};
}

}  // namespace corvel::computeruse
