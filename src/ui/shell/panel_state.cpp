// The side panel's tabs per chat: each chat's live state, its restore from
// the saved record, and the moves of tabs between chats and the panel.
#include "ui/shell/panel_state.h"

#include <QWidget>
#include <algorithm>

#include "agent/todo_state.h"
#include "platform/devlog.h"
#include "ui/kit/animation.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/runs.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {

// --- Tabs ------------------------------------------------------------------------------

PanelTab::~PanelTab() {
  // The QPointer turns null when Qt deletes the widget elsewhere, and dispose() clears it too, so
  // the content is deleted only once.
  if (content) delete content.data();
}

void PanelTab::dispose() {
  if (disposed_) return;
  // Set before the calls below, so that a callback which comes back here returns at once. Lists
  // share tabs by pointer, so one tab may well be disposed through several of them.
  disposed_ = true;
  if (terminal) terminal->close();
  if (cancel) cancel();
  if (content) {
    content->hide();
    // Deletion waits for the event loop, because the call may come from an event of this very
    // widget; until then it is only hidden.
    content->deleteLater();
    content = nullptr;
  }
}

// --- Per-chat state ------------------------------------------------------------------

PanelState& ToolPanel::stateOf(const std::optional<std::string>& chatID) {
  if (!chatID) return home;
  auto it = chats_.find(*chatID);
  if (it != chats_.end()) return it->second;
  // The entry goes in before the restore, so a lookup of the same chat made by a tab maker finds
  // it instead of restoring twice. References into a std::map stay valid when other chats are
  // added.
  PanelState& state = chats_[*chatID];
  restore(*chatID, state);
  return state;
}

void ToolPanel::restore(const std::string& chatID, PanelState& state) {
  std::optional<SavedPanel> saved = readSaved(chatID);
  if (!saved) return;
  state.open = saved->Open;
  state.width = saved->Width;
  std::string workspace;
  for (const SavedChat& chat : ui_.chats) {
    if (chat.ID == chatID) workspace = chat.Config.Workspace;
  }
  for (std::size_t i = 0; i < saved->Tabs.size(); ++i) {
    const SavedTab& t = saved->Tabs[i];
    PanelTabPtr tab;
    if (t.Kind == "terminal") {
      auto made = makeTerminal(workspace);
      if (made) {
        tab = *made;
      } else {
        platform::Devf("ui", "terminal of chat {} not restored: {}", chatID, made.error().Message());
      }
    } else if (t.Kind == "todo") {
      tab = todoTab(chatID);
    } else if (auto m = makers.find(t.Kind); m != makers.end() && m->second) {
      tab = m->second(chatID, t);
    }
    if (!tab) continue;
    // Skipped tabs shift the positions, so the active one is translated to its place in the live
    // list: saved position 2 with position 1 skipped becomes 1. When the active tab itself is
    // skipped, active stays -1 until switchTo() picks the first tab.
    if (int(i) == saved->Active) state.active = int(state.tabs.size());
    state.tabs.push_back(std::move(tab));
  }
}

PanelTabPtr ToolPanel::todoTab(const std::string& chatID) {
  if (auto m = makers.find("todo"); m != makers.end() && m->second) return m->second(chatID, SavedTab{"todo", {}, 0});
  // Without the tasks view the tab holds no content of its own.
  auto tab = std::make_shared<PanelTab>();
  tab->kind = "todo";
  tab->title = "Tasks";
  return tab;
}

// Must run while owner still names the chat whose tabs are shown, as it files them under that
// name. The tabs are shared, not duplicated, so the panel and the state then hold the same
// objects.
void ToolPanel::stash() {
  PanelState& state = stateOf(owner);
  state.tabs = tabs;
  state.active = active;
  state.width = width;
  // The goal of the slide decides, not its position: a panel still halfway through closing is
  // saved as closed.
  state.open = target > 0;
  if (owner) writeSaved(*owner, SavedOf(state));
}

std::pair<std::vector<PanelTabPtr>, int> ToolPanel::tabsOf(const std::string& chatID) {
  if (owner == chatID) return {tabs, active};
  const PanelState& state = stateOf(chatID);
  return {state.tabs, state.active};
}

void ToolPanel::commit(const std::string& chatID, std::vector<PanelTabPtr> list, int index) {
  PanelState& state = stateOf(chatID);
  state.tabs = list;
  state.active = index;
  state.open = true;
  // The shown chat's current width lives in the panel and may be newer than its state; another
  // chat keeps the width its state has.
  if (owner == chatID) state.width = width;
  writeSaved(chatID, SavedOf(state));
  if (owner == chatID) {
    tabs = std::move(list);
    active = index;
    render();
    if (target <= 0) slide(1);
  }
  ui_.save();
}

// Files the shown tabs under the old owner, loads those of the new one and sets the panel to its
// open or closed position without a slide. For the new-chat screen, tabs of a project other than
// the current one are released first.
void ToolPanel::switchTo(const std::optional<std::string>& chatID) {
  stash();
  if (!chatID) {
    std::vector<PanelTabPtr> kept;
    for (auto& tab : home.tabs) {
      // Tabs with an empty workspace belong to no project and stay whichever one is selected.
      if (!tab->workspace.empty() && tab->workspace != ui_.cfg.Workspace) {
        tab->dispose();
      } else {
        kept.push_back(tab);
      }
    }
    if (home.active >= 0 && home.active < int(home.tabs.size())) {
      // The active tab is found again by its pointer: with the first of three tabs released,
      // active 2 becomes 1. If it was released itself, -1 lets the code below choose the first
      // tab.
      auto it = std::find(kept.begin(), kept.end(), home.tabs[std::size_t(home.active)]);
      home.active = it == kept.end() ? -1 : int(it - kept.begin());
    } else {
      home.active = -1;
    }
    home.tabs = std::move(kept);
  }
  owner = chatID;
  PanelState& state = stateOf(chatID);

  // "tool" tabs that no longer point at a tool item are dropped.
  std::shared_ptr<Conversation> chat;
  if (chatID && ui_.runs) {
    if (SavedChat* saved = ui_.runs->savedChat(*chatID)) chat = ui_.runs->conversation(*saved);
  }
  std::vector<PanelTabPtr> kept;
  int keptActive = -1;
  for (std::size_t i = 0; i < state.tabs.size(); ++i) {
    const PanelTabPtr& tab = state.tabs[i];
    if (tab->kind == "tool") {
      // The new-chat screen has no conversation, so there every "tool" tab is dropped. The filter
      // works on the list to be shown; the state keeps its own list until the next stash().
      bool points = chat && tab->index >= 0 && std::size_t(tab->index) < chat->Items.size() &&
                    chat->Items[std::size_t(tab->index)].Kind == "tool";
      if (!points) continue;
    }
    if (int(i) == state.active) keptActive = int(kept.size());
    kept.push_back(tab);
  }
  // A non-empty strip always gets an active tab, also when the former one was dropped or could not
  // be restored.
  if (keptActive < 0 && !kept.empty()) keptActive = 0;
  tabs = std::move(kept);
  active = keptActive;
  width = state.width;

  // A slide still running for the previous chat would otherwise carry on moving the panel after
  // applySlide().
  kit::StopAnimation(anim_);
  snap = false;
  target = state.open ? 1 : 0;
  applySlide(target);
  if (ui_.panelToggle) ui_.panelToggle->SetSelected(state.open);
  if (todoChanged) todoChanged(chatID.value_or(""));
  render();
}

void ToolPanel::adopt(const std::string& chatID) {
  stash();
  // Taken straight from the map and not through stateOf(), which would restore a saved panel only
  // for it to be overwritten. The stash() before has already put the shown tabs into home.
  PanelState& state = chats_[chatID];
  state = home;
  // The tabs now belong to the chat alone; left in home, they would show up again on the new-chat
  // screen.
  home = PanelState{};
  for (auto& tab : state.tabs) {
    if (tab->adopted) tab->adopted(chatID);
  }
  owner = chatID;
  tabs = state.tabs;
  active = state.active;
  width = state.width;
  render();
}

void ToolPanel::showTodo(const std::string& chatID) {
  if (owner == chatID) {
    int at = -1;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i]->kind == "todo") at = int(i);
    }
    if (at < 0) {
      tabs.push_back(todoTab(chatID));
      at = int(tabs.size()) - 1;
    }
    choose(at);
    slide(1);
    return;
  }
  if (auto it = chats_.find(chatID); it != chats_.end()) {
    PanelState& state = it->second;
    int at = -1;
    for (std::size_t i = 0; i < state.tabs.size(); ++i) {
      if (state.tabs[i]->kind == "todo") at = int(i);
    }
    if (at < 0) {
      state.tabs.push_back(todoTab(chatID));
      at = int(state.tabs.size()) - 1;
    }
    state.open = true;
    state.active = at;
    writeSaved(chatID, SavedOf(state));
    return;
  }
  // No live state is made for this, as restoring one would start the chat's saved terminals merely
  // to add a tab. The tab is built from the record when the chat is next shown.
  SavedPanel copy = readSaved(chatID).value_or(SavedPanel{});
  int at = -1;
  for (std::size_t i = 0; i < copy.Tabs.size(); ++i) {
    if (copy.Tabs[i].Kind == "todo") at = int(i);
  }
  if (at < 0) {
    copy.Tabs.push_back(SavedTab{"todo", std::nullopt, 0});
    at = int(copy.Tabs.size()) - 1;
  }
  copy.Open = true;
  copy.Active = at;
  writeSaved(chatID, copy);
}

void ToolPanel::todoUpdated(const std::string& chatID) {
  std::size_t count = 0;
  std::string title;
  if (ui_.runs) {
    if (SavedChat* saved = ui_.runs->savedChat(chatID)) {
      title = saved->Title;
      auto chat = ui_.runs->conversation(*saved);
      if (chat && chat->todo) count = chat->todo->Snapshot().size();
    }
  }
  // A chat not seen before starts at 0, so its first update with tasks opens the list. Going from
  // 1 to 3 tasks does not, but emptying the list and filling it again does.
  std::size_t& known = todoCount_[chatID];
  const std::size_t previous = known;
  known = count;
  if (previous == 0 && count != 0) {
    platform::Devf("ui", "first tasks in {}: opening its task list", core::Quote(title));
    showTodo(chatID);
    ui_.save();
  }
  if (todoChanged) todoChanged(chatID);
}

void ToolPanel::forget(const std::string& chatID) {
  // The shown chat's live tabs are the panel's own.
  if (owner == chatID) stash();
  auto it = chats_.find(chatID);
  if (it != chats_.end()) {
    for (auto& tab : it->second.tabs) tab->dispose();
    chats_.erase(it);
  }
  todoCount_.erase(chatID);
  if (owner == chatID) {
    // The panel falls back to the new-chat screen's tabs, so that the next
    // stash keeps them.
    owner.reset();
    tabs = home.tabs;
    active = home.active;
    width = home.width;
    kit::StopAnimation(anim_);
    target = home.open ? 1 : 0;
    applySlide(target);
    render();
  }
}

void ToolPanel::dispose() {
  kit::StopAnimation(anim_);
  // The panel's own list is walked too, since tabs added after the last stash() are in no state.
  // Those found in both are released once, thanks to disposed_.
  for (auto& tab : tabs) tab->dispose();
  for (auto& tab : home.tabs) tab->dispose();
  for (auto& [id, state] : chats_) {
    for (auto& tab : state.tabs) tab->dispose();
  }
  tabs.clear();
  active = -1;
  home = PanelState{};
  chats_.clear();
}

void ToolPanel::choose(int index) {
  if (index < 0 || index >= int(tabs.size())) return;
  active = index;
  // The page is put in place before it gets the focus. Only terminals take it, so that typing goes
  // there at once; other tabs leave the focus where it was.
  render();
  if (QWidget* view = tabs[std::size_t(index)]->content) {
    if (tabs[std::size_t(index)]->terminal) {
      if (auto* t = tabs[std::size_t(index)]->terminal->widget.data()) {
        t->setFocus();
      } else {
        view->setFocus();
      }
    }
  }
  ui_.save();
}

void ToolPanel::open(const std::string& chatID, int index) {
  int at = -1;
  if (owner == chatID) {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i]->kind == "tool" && tabs[i]->index == index) at = int(i);
    }
  }
  if (at < 0) {
    auto tab = std::make_shared<PanelTab>();
    tab->kind = "tool";
    tab->index = index;
    tabs.push_back(std::move(tab));
    at = int(tabs.size()) - 1;
  }
  choose(at);
  // Also turns round a panel that is just closing; one that is fully open and staying so is not
  // slid again.
  if (shown < 1 || target < 1) slide(1);
}

void ToolPanel::close(int index) {
  if (index < 0 || index >= int(tabs.size())) return;
  // This copy keeps the tab alive once it has left the list, as unshow() and dispose() still need
  // it.
  PanelTabPtr tab = tabs[std::size_t(index)];
  tabs.erase(tabs.begin() + index);
  // The page goes before the tab releases its content.
  unshow(tab->content);
  tab->dispose();
  if (tabs.empty()) {
    active = -1;
    render();
    slide(0);
    return;
  }
  // Closing a tab left of the active one moves that one down by one. Closing the active tab
  // selects its right neighbour, or the left one at the end: with three tabs and the last active,
  // closing it turns 2 into 1.
  if (active >= int(tabs.size()) || index < active) --active;
  render();
  ui_.save();
}

void ToolPanel::openTodo() {
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i]->kind == "todo") {
      choose(int(i));
      slide(1);
      return;
    }
  }
  tabs.push_back(todoTab(owner.value_or("")));
  // The new tab's list is filled before choose() shows it.
  if (todoChanged) todoChanged(owner.value_or(""));
  choose(int(tabs.size()) - 1);
  slide(1);
}

bool ToolPanel::showsTool(const std::string& chatID, int index) const {
  // A panel sliding shut still counts as showing the tool until its position reaches 0.
  if (shown <= 0 || active < 0 || active >= int(tabs.size()) || owner != chatID) return false;
  const PanelTab& tab = *tabs[std::size_t(active)];
  return tab.kind == "tool" && tab.index == index;
}

void ToolPanel::changed(const std::string& chatID, int index) {
  if (owner != chatID || active < 0 || active >= int(tabs.size())) return;
  const PanelTab& tab = *tabs[std::size_t(active)];
  if (tab.kind == "tool" && tab.index == index) render();
}

// --- Terminals --------------------------------------------------------------------------

core::Result<PanelTabPtr> ToolPanel::terminalTab(const std::string& folder) {
  auto pane = OpenTerminal(ui_.ctx.WithCancel(), folder);
  if (!pane) return std::unexpected(pane.error());
  auto tab = std::make_shared<PanelTab>();
  tab->kind = "terminal";
  tab->title = "Terminal";
  tab->icon = kit::icon("terminal");
  tab->terminal = pane->terminal;
  // Ties the tab to the project, so that switchTo() releases it from the new-chat screen once
  // another project is current.
  tab->workspace = folder;
  tab->content = pane->content;
  return tab;
}

void ToolPanel::openTerminal() {
  auto tab = makeTerminal(ui_.cfg.Workspace);
  if (!tab) {
    ui_.notice("Terminal", QString::fromStdString(tab.error().Message()));
    return;
  }
  tabs.push_back(*tab);
  choose(int(tabs.size()) - 1);
  slide(1);
}

}  // namespace corvel::ui
