// Project copy on the desktop: the local copy engine bound to the desktop's
// projects and chats, and the remote window's "Copy project" dialog that
// brings a server's project here or sends this computer's project there,
// always planned first and copied after the user saw the plan.
#pragma once

#include "projectsync/engine.h"

namespace corvel::ui {

class DesktopUI;
class RemoteDesktop;

// A new local engine over the live desktop state. Its callbacks may run on
// any task and do their desktop work on the UI thread; once `ctx` (the
// desktop's root context when not given) has ended they touch nothing.
projectsync::Local SyncEngine(DesktopUI& ui);
projectsync::Local SyncEngine(DesktopUI& ui, const core::Context& ctx);

// Opens the "Copy project" dialog on the remote window.
void CopyProject(RemoteDesktop& window);

}  // namespace corvel::ui
