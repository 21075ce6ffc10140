// Browser tabs of the side panel: making a tab for a chat (the program's
// browser engine on first use, one browser session shared by a chat's
// tabs), the page's news moved onto the UI thread, the "+" menu's
// "Browser", which page streams, tabs whose page closed, popups, and the
// handler of the agent's browser tools for one chat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/records.h"
#include "browser/page.h"
#include "ui/shell/panel_state.h"

namespace corvel::ui {

class DesktopUI;

// A new browser tab of the chat (none: the new-chat screen), not yet added
// to a list. It shares the browser session of the first live page among
// `tabs`; with an attach target the page attaches to that browser target
// instead of opening one. Every local file the page loads passes the
// chat's file fence, except `approvedFile` (a path the user approved).
PanelTabPtr BrowserTabAttached(DesktopUI& ui, const std::optional<std::string>& chat,
                               const std::vector<PanelTabPtr>& tabs, const std::string& attachTarget,
                               browser::Info info, const std::string& approvedFile = "");
// A blank browser tab added to the panel, chosen, slid open, its address
// entry focused.
void OpenBrowser(DesktopUI& ui);
// Only the active tab of an open panel streams.
void SyncBrowsers(DesktopUI& ui);
// Removes the tab that holds the page.
void RemoveBrowser(DesktopUI& ui, const std::optional<std::string>& chat, const browser::Page* page);

// The handler of the agent's browser tools for a chat; called on the
// run's tool threads.
agent::PanelToolHandler BrowserTools(DesktopUI& ui, const std::string& chatID);

// Binds the browser's hooks of the panel and the runs.
void InstallBrowser(DesktopUI& ui);

}  // namespace corvel::ui
