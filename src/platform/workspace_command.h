// Preparing a command to run in a workspace, optionally through the
// project launcher named by CORVEL_PROJECT_LAUNCHER.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "platform/process.h"

namespace corvel::platform {

// The workspace-mode flag of a run's context: true in "yolo" mode.
inline const core::ContextKey<bool> workspaceModeKey;

// A child of ctx that carries the workspace-mode flag.
core::Context WithWorkspaceMode(const core::Context& ctx, bool yolo);
// The flag that ctx carries, or none.
std::optional<bool> WorkspaceMode(const core::Context& ctx);

// Whether CORVEL_PROJECT_LAUNCHER is set and not empty.
bool ProjectLauncherInUse();

// Sets the command's folder to the workspace. With CORVEL_PROJECT_LAUNCHER
// set and not empty, the command runs through the launcher instead: the
// launcher as program and argv[0], then "--yolo" when yolo is given and
// true, the workspace, the command's program path and its arguments after
// argv[0].
void WorkspaceCommand(Command& cmd, const std::string& workspace, std::optional<bool> yolo);

}  // namespace corvel::platform
