// The side panel's pages and their wiring into the desktop: tool-call
// details, the task list, the Git changes, files and browser tabs, the "+" menu's
// makers, the tab makers of a restored panel, the tool rows' taps and the
// task lists' updates.
#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/todo_state.h"
#include "ui/shell/panel_state.h"

namespace corvel::ui {

class DesktopUI;
struct Conversation;

// Binds the side panel's hooks; the program installs it after the chat view
// and the composer.
void InstallPanel(DesktopUI& ui);

// A "changes" tab of the folder, already loading.
PanelTabPtr ChangesTab(DesktopUI& ui, const std::string& folder);
// A "files" tab browsing the folder.
PanelTabPtr FilesTab(DesktopUI& ui, const std::string& folder);
// An empty "todo" tab of the chat; TodoChanged fills it.
PanelTabPtr TodoTab(DesktopUI& ui, const std::string& chatID);
// Updates the times and the context status of the shown task list.
void RefreshTodoStatus(DesktopUI& ui);
// Rebuilds the chat's task list tabs when it owns the panel.
void TodoChanged(DesktopUI& ui, const std::string& chatID);

// The running time of a task: "%d min %02d s", "%d h %02d min", or ""
// without a start.
QString TaskElapsed(const agent::TodoItem& task, std::chrono::system_clock::time_point now);
// The live record of a saved chat, loaded when it is not; null for an
// unknown or empty identifier.
std::shared_ptr<Conversation> ChatOf(DesktopUI& ui, const std::string& chatID);

// A duration in whole seconds as "45s", "1m5s", "1h0m5s".
std::string ShortDuration(long long seconds);

}  // namespace corvel::ui
