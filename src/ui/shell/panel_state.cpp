#include "ui/shell/panel_state.h"

#include <QWidget>
#include <algorithm>

#include "agent/todo_state.h"
#include "platform/devlog.h"
#include "ui/kit/animation.h"
#include "ui/kit/easing.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/runs.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {

using core::OrderedJson;

// --- Saved records ----------------------------------------------------------------

OrderedJson PanelRecord(const SavedPanel& p) {
  OrderedJson out = OrderedJson::object();
  if (p.Open) out["open"] = true;
  if (p.Width != 0) out["width"] = double(p.Width);
  if (p.Active != 0) out["active"] = p.Active;
  if (!p.Tabs.empty()) {
    OrderedJson tabs = OrderedJson::array();
    for (const SavedTab& t : p.Tabs) {
      OrderedJson tab = OrderedJson::object();
      tab["kind"] = t.Kind;
      if (t.Browser && !t.Browser->is_null()) tab["browser"] = *t.Browser;
      if (t.Index != 0) tab["index"] = t.Index;
      tabs.push_back(std::move(tab));
    }
    out["tabs"] = std::move(tabs);
  }
  return out;
}

std::optional<SavedPanel> ReadPanelRecord(const OrderedJson& r) {
  if (!r.is_object()) return std::nullopt;
  SavedPanel p;
  if (auto it = r.find("open"); it != r.end() && it->is_boolean()) p.Open = it->get<bool>();
  if (auto it = r.find("width"); it != r.end() && it->is_number()) p.Width = it->get<float>();
  if (auto it = r.find("active"); it != r.end() && it->is_number_integer()) p.Active = it->get<int>();
  if (auto it = r.find("tabs"); it != r.end() && it->is_array()) {
    for (const OrderedJson& t : *it) {
      if (!t.is_object()) continue;
      SavedTab tab;
      if (auto k = t.find("kind"); k != t.end() && k->is_string()) tab.Kind = k->get<std::string>();
      if (auto b = t.find("browser"); b != t.end() && b->is_object()) tab.Browser = *b;
      if (auto i = t.find("index"); i != t.end() && i->is_number_integer()) tab.Index = i->get<int>();
      p.Tabs.push_back(std::move(tab));
    }
  }
  return p;
}

std::optional<SavedPanel> SavedOf(const PanelState& s) {
  if (!s.open && s.tabs.empty() && s.width == 0) return std::nullopt;
  SavedPanel p;
  p.Open = s.open;
  p.Width = s.width;
  p.Active = s.active;
  for (const PanelTabPtr& tab : s.tabs) {
    SavedTab t;
    t.Kind = tab->kind;
    t.Index = tab->index;
    if (tab->browserInfo) t.Browser = tab->browserInfo();
    p.Tabs.push_back(std::move(t));
  }
  return p;
}

// --- Tabs ------------------------------------------------------------------------------

PanelTab::~PanelTab() {
  if (content) delete content.data();
}

void PanelTab::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (terminal) terminal->close();
  if (cancel) cancel();
  if (content) {
    content->hide();
    content->deleteLater();
    content = nullptr;
  }
}

// --- The panel's host -----------------------------------------------------------------

// The panel slot's content: the active tab's view filling the panel, as
// wide as the panel's width times its slide position.
class PanelHost : public Container {
 public:
  explicit PanelHost(ToolPanel& panel) : panel_(panel) {}
  QSizeF minSize() const override {
    float w = panel_.width > 0 ? panel_.width : ToolPanel::kDefaultWidth;
    return {w * panel_.shown, 0};
  }
  // Shows `view` alone (null: nothing).
  void show(QWidget* view) {
    for (QObject* child : children()) {
      if (auto* w = qobject_cast<QWidget*>(child); w && w != view) w->hide();
    }
    if (view) {
      if (view->parentWidget() != this) adopt(view);
      view->show();
      view->setGeometry(rect());
    }
    shown_ = view;
  }

 protected:
  void layoutChildren(QSizeF size) override {
    if (shown_) shown_->setGeometry(0, 0, int(size.width()), int(size.height()));
  }

 private:
  ToolPanel& panel_;
  QPointer<QWidget> shown_;
};

// --- ToolPanel -------------------------------------------------------------------------

ToolPanel::ToolPanel(DesktopUI& ui) : QObject(&ui), ui_(ui) {
  host_ = new PanelHost(*this);
  if (auto* slot = dynamic_cast<Stack*>(ui_.panel)) slot->add(host_);
  width = ui_.panelWidth;
  if (ui_.panelToggle) ui_.panelToggle->onTap = [this] { slide(target > 0 ? 0 : 1); };
  makeTerminal = [this](const std::string& folder) { return terminalTab(folder); };
  // The saved lists count as seen, so a restart does not open them again.
  for (const SavedChat& chat : ui_.chats) {
    auto it = chat.Rest.find("todo");
    if (it != chat.Rest.end() && it->is_array()) todoCount_[chat.ID] = it->size();
  }
  applySlide(0);
}

ToolPanel::~ToolPanel() { dispose(); }

QWidget* ToolPanel::host() const { return host_; }

std::optional<SavedPanel> ToolPanel::readSaved(const std::string& chatID) const {
  for (const SavedChat& chat : ui_.chats) {
    if (chat.ID != chatID) continue;
    auto it = chat.Rest.find("panel");
    if (it == chat.Rest.end()) return std::nullopt;
    return ReadPanelRecord(*it);
  }
  return std::nullopt;
}

void ToolPanel::writeSaved(const std::string& chatID, const std::optional<SavedPanel>& panel) {
  for (SavedChat& chat : ui_.chats) {
    if (chat.ID != chatID) continue;
    if (panel) {
      chat.Rest["panel"] = PanelRecord(*panel);
    } else {
      chat.Rest.erase("panel");
    }
    return;
  }
}

PanelState& ToolPanel::stateOf(const std::optional<std::string>& chatID) {
  if (!chatID) return home;
  auto it = chats_.find(*chatID);
  if (it != chats_.end()) return it->second;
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

void ToolPanel::stash() {
  PanelState& state = stateOf(owner);
  state.tabs = tabs;
  state.active = active;
  state.width = width;
  state.open = target > 0;
  if (owner) writeSaved(*owner, SavedOf(state));
}

void ToolPanel::switchTo(const std::optional<std::string>& chatID) {
  stash();
  if (!chatID) {
    std::vector<PanelTabPtr> kept;
    for (auto& tab : home.tabs) {
      if (!tab->workspace.empty() && tab->workspace != ui_.cfg.Workspace) {
        tab->dispose();
      } else {
        kept.push_back(tab);
      }
    }
    if (home.active >= 0 && home.active < int(home.tabs.size())) {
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
      bool points = chat && tab->index >= 0 && std::size_t(tab->index) < chat->Items.size() &&
                    chat->Items[std::size_t(tab->index)].Kind == "tool";
      if (!points) continue;
    }
    if (int(i) == state.active) keptActive = int(kept.size());
    kept.push_back(tab);
  }
  if (keptActive < 0 && !kept.empty()) keptActive = 0;
  tabs = std::move(kept);
  active = keptActive;
  width = state.width;

  kit::StopAnimation(anim_);
  snap = false;
  target = state.open ? 1 : 0;
  applySlide(target);
  if (ui_.panelToggle) ui_.panelToggle->SetSelected(state.open);
  render();
}

void ToolPanel::adopt(const std::string& chatID) {
  stash();
  PanelState& state = chats_[chatID];
  state = home;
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
  std::size_t& known = todoCount_[chatID];
  const std::size_t previous = known;
  known = count;
  if (previous == 0 && count != 0) {
    platform::Devf("ui", "first tasks in {}: opening its task list", core::Quote(title));
    showTodo(chatID);
    ui_.save();
  }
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
  render();
  if (QWidget* view = tabs[std::size_t(index)]->content) {
    if (tabs[std::size_t(index)]->terminal) view->setFocus();
  }
  ui_.save();
}

void ToolPanel::render() {
  QWidget* view = nullptr;
  if (active >= 0 && active < int(tabs.size())) view = tabs[std::size_t(active)]->content;
  host_->show(view);
}

void ToolPanel::applySlide(float position) {
  shown = position;
  if (ui_.panel) ui_.panel->setVisible(shown > 0);
  host_->updateGeometry();
  host_->relayout();
  if (auto* slot = dynamic_cast<Container*>(ui_.panel)) slot->relayout();
  if (auto* split = dynamic_cast<Container*>(ui_.split)) split->relayout();
}

void ToolPanel::slide(float to) {
  target = to;
  if (to > 0 && width == 0) width = ui_.panelWidth > 0 ? ui_.panelWidth : kDefaultWidth;
  if (ui_.panelToggle) ui_.panelToggle->SetSelected(to > 0);
  const float from = shown;
  kit::StartAnimation(anim_, this, std::chrono::milliseconds(240), [](double t) { return double(kit::easeOutQuint(float(t))); },
                      [this, from, to](double p) { applySlide(from + (to - from) * float(p)); });
  ui_.save();
}

}  // namespace corvel::ui
