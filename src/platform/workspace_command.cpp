/*
 * Carries the workspace-mode flag in a context and rewrites commands to go through the launcher
 * when the environment names one.
 */
#include "platform/workspace_command.h"

#include <cstdlib>

namespace corvel::platform {

core::Context WithWorkspaceMode(const core::Context& ctx, bool yolo) { return ctx.WithValue(workspaceModeKey, yolo); }

std::optional<bool> WorkspaceMode(const core::Context& ctx) {
  if (const bool* flag = ctx.Value(workspaceModeKey)) return *flag;
  return std::nullopt;
}

bool ProjectLauncherInUse() {
  const char* launcher = std::getenv("CORVEL_PROJECT_LAUNCHER");
  return launcher != nullptr && *launcher != '\0';
}

void WorkspaceCommand(Command& cmd, const std::string& workspace, std::optional<bool> yolo) {
  cmd.dir = workspace;
  const char* launcher = std::getenv("CORVEL_PROJECT_LAUNCHER");
  if (launcher == nullptr || *launcher == '\0') return;
  std::vector<std::string> args{launcher};
  if (yolo.value_or(false)) args.emplace_back("--yolo");
  args.push_back(workspace);
  args.push_back(cmd.path);
  // The program path added above stands in for the old argv[0], so copying starts at the second
  // argument; the check keeps begin() + 1 valid when there are none.
  if (!cmd.args.empty()) args.insert(args.end(), cmd.args.begin() + 1, cmd.args.end());
  cmd.path = launcher;
  cmd.args = std::move(args);
}

}  // namespace corvel::platform
