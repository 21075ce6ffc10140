/*
 * Connects the side panel to the chats, the tool rows and the tab pages by assigning lambdas to
 * callback fields of the panel and the chat view. Where a hook needs a chat, it gets an identifier
 * and looks the chat up through ChatOf or WorkspaceOf at the moment of the call, so no hook holds
 * on to a conversation. InstallPanel wires the hooks first and renders last, and the chat view has
 * to exist by then for its own two hooks to be set. A timer then keeps the shown task list
 * current.
 */
#include "ui/panel/panel.h"

#include <QTimer>

#include "agent/tool_texts.h"
#include "ui/chat/live_turn.h"
#include "ui/chat/tool_row.h"
#include "ui/chat/transcript.h"
#include "ui/panel/browser_tabs.h"
#include "ui/panel/tool_details.h"
#include "ui/shell/desktop.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

std::shared_ptr<Conversation> ChatOf(DesktopUI& ui, const std::string& chatID) {
  if (!ui.runs || chatID.empty()) return nullptr;
  SavedChat* saved = ui.runs->savedChat(chatID);
  return saved ? ui.runs->conversation(*saved) : nullptr;
}

namespace {

// With 3 items, indexes 0 to 2 give a pointer into the chat's vector, while -1 and 3 give null.
// The pointer goes stale once Items reallocates.
const agent::ChatItem* ItemOf(const std::shared_ptr<Conversation>& chat, int index) {
  if (!chat || index < 0 || std::size_t(index) >= chat->Items.size()) return nullptr;
  return &chat->Items[std::size_t(index)];
}

// The chat's own workspace wins; the global one stands in when the identifier is not found.
std::string WorkspaceOf(DesktopUI& ui, const std::string& chatID) {
  if (ui.runs) {
    if (SavedChat* saved = ui.runs->savedChat(chatID)) return saved->Config.Workspace;
  }
  return ui.cfg.Workspace;
}

// Chooses the panel's tab of `kind`, else appends the one `make` gives;
// then slides the panel open.
void OpenOne(ToolPanel& panel, const std::string& kind, const std::function<PanelTabPtr()>& make) {
  // The first tab of the kind is reused without calling `make`, so it keeps the folder it was made
  // with.
  for (std::size_t i = 0; i < panel.tabs.size(); ++i) {
    if (panel.tabs[i]->kind == kind) {
      panel.choose(int(i));
      panel.slide(1);
      return;
    }
  }
  panel.tabs.push_back(make());
  panel.choose(int(panel.tabs.size()) - 1);
  panel.slide(1);
}

}  // namespace

// The hooks capture the desktop and the panel as raw pointers, so both must outlive every call of
// a hook. Without a panel, nothing is wired and the browser is not installed either.
void InstallPanel(DesktopUI& ui) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel) return;
  DesktopUI* root = &ui;

  panel->glyph = [](std::string_view tool) { return ToolGlyph(tool); };
  panel->openChanges = [root, panel] {
    OpenOne(*panel, "changes", [root] { return ChangesTab(*root, root->cfg.Workspace); });
  };
  panel->openFiles = [root, panel] {
    OpenOne(*panel, "files", [root] { return FilesTab(*root, root->cfg.Workspace); });
  };
  // The makers use the workspace of the tab's own chat, unlike openChanges and openFiles, which
  // use the global one.
  panel->makers["changes"] = [root](const std::string& chatID, const SavedTab&) {
    return ChangesTab(*root, WorkspaceOf(*root, chatID));
  };
  panel->makers["files"] = [root](const std::string& chatID, const SavedTab&) {
    return FilesTab(*root, WorkspaceOf(*root, chatID));
  };
  panel->makers["todo"] = [root](const std::string& chatID, const SavedTab&) { return TodoTab(*root, chatID); };
  panel->makers["tool"] = [](const std::string&, const SavedTab& saved) {
    auto tab = std::make_shared<PanelTab>();
    tab->kind = "tool";
    tab->index = saved.Index;
    return tab;
  };
  panel->todoChanged = [root](const std::string& chatID) { TodoChanged(*root, chatID); };

  panel->toolLabel = [root](const std::string& chatID, int index) -> std::pair<QString, kit::IconPtr> {
    const agent::ChatItem* item = ItemOf(ChatOf(*root, chatID), index);
    if (!item) return {QString(), nullptr};
    std::string target = agent::DescribeTool(false, *item).target;
    // A path is cut to its last component, so "src/ui/a.cpp" reads "a.cpp". Shell commands stay
    // whole because a slash in them need not belong to a path, and so does a target ending in a
    // slash, which would be cut to nothing.
    if (item->Tool != "shell") {
      if (auto slash = target.find_last_of("/\\"); slash != std::string::npos && slash + 1 < target.size()) {
        target = target.substr(slash + 1);
      }
    }
    return {QString::fromStdString(target), ToolGlyph(item->Tool)};
  };
  panel->toolPage = [root](const std::string& chatID, int index) -> QWidget* {
    auto chat = ChatOf(*root, chatID);
    const agent::ChatItem* item = ItemOf(chat, index);
    if (!item) return nullptr;
    // "done" stands unless the chat is running and its turn has a non-empty state for this index.
    std::string state = "done";
    if (ChatView* view = ChatView::of(*root); view && chat->run) {
      if (auto turn = view->turnOf(*chat)) {
        if (auto it = turn->states.find(index); it != turn->states.end() && !it->second.empty()) state = it->second;
      }
    }
    return ToolPage(state, *item);
  };
  panel->rowsChanged = [root, panel] {
    ChatView* view = ChatView::of(*root);
    if (!view) return;
    for (auto& [index, widget] : view->views) {
      auto* row = qobject_cast<ToolRow*>(widget);
      if (!row) continue;
      const bool selected = panel->showsTool(row->chat, row->index);
      // Only rows whose selection flips are refreshed.
      if (row->selected == selected) continue;
      row->selected = selected;
      row->refresh();
    }
  };

  if (ChatView* view = ChatView::of(ui)) {
    view->openTool = [panel](const std::string& chatID, int index) { panel->open(chatID, index); };
    view->toolSelected = [panel](const std::string& chatID, int index) { return panel->showsTool(chatID, index); };
  }

  // Times and the context status of the shown task list, once a second.
  auto* ticker = new QTimer(panel);
  ticker->setInterval(1000);
  // The panel is the connection's context object and the timer's parent, so the ticks end with it.
  QObject::connect(ticker, &QTimer::timeout, panel, [root] {
    if (!root->ctx.Done()) RefreshTodoStatus(*root);
  });
  ticker->start();

  InstallBrowser(ui);

  // The panel shows the tabs of the chat on screen.
  panel->render();
}

}  // namespace corvel::ui
