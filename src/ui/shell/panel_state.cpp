#include "ui/shell/panel_state.h"

#include <QWidget>
#include <algorithm>

#include "agent/todo_state.h"
#include "platform/devlog.h"
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <cmath>

#include "ui/kit/animation.h"
#include "ui/kit/easing.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/primitives.h"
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

// --- The panel's page slot -----------------------------------------------------------

// Holds the page of the active tab alone, filling the slot.
class PanelHost : public Container {
 public:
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
  QWidget* shown() const { return shown_; }

 protected:
  void layoutChildren(QSizeF size) override {
    if (shown_) shown_->setGeometry(0, 0, int(size.width()), int(size.height()));
  }

 private:
  QPointer<QWidget> shown_;
};

// --- ToolPanel -------------------------------------------------------------------------

ToolPanel::ToolPanel(DesktopUI& ui) : QObject(&ui), ui_(ui) {
  buildView();
  if (auto* slot = dynamic_cast<Stack*>(ui_.panel)) slot->add(view_);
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

QWidget* ToolPanel::page() const { return host_->shown(); }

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

void ToolPanel::storeSaved(const std::string& chatID) {
  if (auto it = chats_.find(chatID); it != chats_.end()) writeSaved(chatID, SavedOf(it->second));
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
  if (todoChanged) todoChanged(chatID.value_or(""));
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
  if (shown < 1 || target < 1) slide(1);
}

void ToolPanel::close(int index) {
  if (index < 0 || index >= int(tabs.size())) return;
  PanelTabPtr tab = tabs[std::size_t(index)];
  tabs.erase(tabs.begin() + index);
  // The page goes before the tab releases its content.
  if (host_->shown() == tab->content) host_->show(nullptr);
  tab->dispose();
  if (tabs.empty()) {
    active = -1;
    render();
    slide(0);
    return;
  }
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
  if (todoChanged) todoChanged(owner.value_or(""));
  choose(int(tabs.size()) - 1);
  slide(1);
}

bool ToolPanel::showsTool(const std::string& chatID, int index) const {
  if (shown <= 0 || active < 0 || active >= int(tabs.size()) || owner != chatID) return false;
  const PanelTab& tab = *tabs[std::size_t(active)];
  return tab.kind == "tool" && tab.index == index;
}

void ToolPanel::changed(const std::string& chatID, int index) {
  if (owner != chatID || active < 0 || active >= int(tabs.size())) return;
  const PanelTab& tab = *tabs[std::size_t(active)];
  if (tab.kind == "tool" && tab.index == index) render();
}

void ToolPanel::render() {
  renderStrip();
  QWidget* view = nullptr;
  QPointer<QWidget> oldTool = toolPage_;
  toolPage_ = nullptr;
  if (active >= 0 && active < int(tabs.size())) {
    const PanelTab& tab = *tabs[std::size_t(active)];
    if (tab.kind == "tool") {
      if (toolPage && owner) toolPage_ = toolPage(*owner, tab.index);
      view = toolPage_;
    } else {
      view = tab.content;
    }
  }
  if (!view) view = empty_;
  host_->show(view);
  // The old tool page is rebuilt from its item at every render.
  if (oldTool && oldTool != view) oldTool->deleteLater();
  if (rowsChanged) rowsChanged();
  if (syncBrowsers) syncBrowsers();
}

void ToolPanel::renderStrip() {
  strip_->clear();
  stripRows_.clear();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const PanelTab& tab = *tabs[i];
    QString title = tab.title;
    kit::IconPtr icon = tab.icon;
    if (tab.kind == "tool" && toolLabel && owner) std::tie(title, icon) = toolLabel(*owner, tab.index);
    title = kit::fitText(title, kit::TextStyle{}, 13, 190);
    const int at = int(i);
    auto* main = new kit::TapRow;
    main->style = kit::rowCompact;
    main->size = 13;
    main->text = title;
    main->icon = icon;
    main->ink = kit::colorText;
    main->selected = at == active;
    main->onTap = [this, at] { choose(at); };
    main->refresh();
    auto* shut = new kit::TapRow;
    shut->style = kit::rowRoundIcon;
    shut->icon = kit::icon("close");
    shut->size = 14;
    shut->iconPx = 14;
    shut->padPx = 6;
    shut->fill = kit::kTransparent;
    shut->onTap = [this, at] {
      // The tap's own row goes with the strip: close once control is back.
      QMetaObject::invokeMethod(this, [this, at] { close(at); }, Qt::QueuedConnection);
    };
    shut->refresh();
    auto* row = new Box(false, 2);
    row->add(main);
    row->add(new Center(shut));
    auto* back = new Rect(at == active ? kit::Opaque(0x242424) : kit::kTransparent);
    back->radius = 10;
    if (at == active) back->stroke = kit::Opaque(0x2A2A2A);
    strip_->add(new Stack({back, new Padded(row, Insets{4, 4, 5, 4})}));
    stripRows_.emplace_back(main, shut);
  }
  strip_->relayout();
  // The strip row is as tall as the tabs it holds.
  stripScroll_->setMinSize({0, std::max(stripHeight_, float(strip_->minSize().height()))});
  showActiveTab();
}

void ToolPanel::showActiveTab() {
  if (!stripScroll_ || active < 0 || std::size_t(active) >= strip_->rows().size()) return;
  stripScroll_->relayout();
  const QRect item = strip_->rows()[std::size_t(active)]->geometry();
  const double view = stripScroll_->viewport()->width();
  if (view <= 1) return;
  double x = stripScroll_->offset().x();
  if (item.right() + 1 - x > view) x = item.right() + 1 - view;
  if (item.left() < x) x = item.left();
  stripScroll_->setOffset(QPointF(x, 0));
}

void ToolPanel::showMenu() {
  std::vector<kit::MenuAction> actions;
  auto glyphOf = [this](std::string_view tool) { return glyph ? glyph(tool) : kit::icon("terminal"); };
  if (openBrowser) actions.push_back({"Browser", "", kit::icon("browser"), false, false, openBrowser});
  actions.push_back({"Terminal", "", glyphOf("shell"), false, false, [this] { openTerminal(); }});
  if (openChanges) actions.push_back({"Git changes", "", glyphOf("edit_file"), false, false, openChanges});
  if (openFiles) actions.push_back({"Files", "", kit::icon("folder"), false, false, openFiles});
  kit::showMenu(ui_.window, plus_, actions);
}

float ToolPanel::widthIn(float total) const {
  float a = width;
  if (a <= 0) a = ui_.panelWidth;
  if (a <= 0) a = std::min(0.58f * total, 840.0f);
  if (a >= total - 360) a = total - 360;
  if (a < 320) a = 320;
  return a;
}

void ToolPanel::dragged(float dx) {
  kit::StopAnimation(anim_);
  shown = 1;
  target = 1;
  snap = false;
  const float total = ui_.split ? float(ui_.split->width()) : 0;
  float next = widthIn(total) - dx;
  if (next >= total - 360) next = total - 360;
  if (next < 320) next = 320;
  width = next;
  ui_.panelWidth = next;
  if (ui_.panelToggle) ui_.panelToggle->SetSelected(true);
  layoutSplit();
}

void ToolPanel::dragEnd() { ui_.save(); }

void ToolPanel::layoutSplit() {
  if (ui_.panel) ui_.panel->setVisible(shown > 0);
  if (auto* split = dynamic_cast<Container*>(ui_.split)) split->relayout();
}

void ToolPanel::applySlide(float position) {
  shown = position;
  layoutSplit();
}

void ToolPanel::slide(float to) {
  kit::StopAnimation(anim_);
  target = to;
  if (syncBrowsers) syncBrowsers();
  snap = false;
  if (ui_.panelToggle) ui_.panelToggle->SetSelected(to > 0);
  const float from = shown;
  kit::StartAnimation(anim_, this, std::chrono::milliseconds(240), [](double t) { return double(kit::easeOutQuint(float(t))); },
                      [this, from, to](double p) {
                        const auto start = std::chrono::steady_clock::now();
                        applySlide(from + (to - from) * float(p));
                        // Slow passes let the conversation jump to its final
                        // width while only the panel keeps moving.
                        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(8)) snap = true;
                        if (p >= 1) {
                          snap = false;
                          layoutSplit();
                          if (rowsChanged) rowsChanged();
                        }
                      });
  if (rowsChanged) rowsChanged();
  ui_.save();
}

// --- The panel's view -------------------------------------------------------------------

namespace {

// The grip on the panel's left edge: a 2 x 40 bar that lights up under the
// mouse; dragging it resizes the panel.
class PanelGrip : public kit::Widget {
 public:
  explicit PanelGrip(DesktopUI& ui) : ui_(ui) {
    setCursor(Qt::SizeHorCursor);
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush((hot_ ? kit::colorAccent : kit::Opaque(0x1E1E1E)).q());
    p.drawRoundedRect(QRectF((width() - 2) / 2.0, (height() - 40) / 2.0, 2, 40), 1, 1);
  }
  void mouseIn(QPointF) override {
    hot_ = true;
    update();
  }
  void mouseOut() override {
    hot_ = false;
    update();
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    dragging_ = true;
    last_ = e->globalPosition().x();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!dragging_ || !ui_.toolPanel) return;
    const float x = float(e->globalPosition().x());
    ui_.toolPanel->dragged(x - last_);
    last_ = x;
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    if (ui_.toolPanel) ui_.toolPanel->dragEnd();
  }

 private:
  DesktopUI& ui_;
  bool hot_ = false;
  bool dragging_ = false;
  float last_ = 0;
};

// A wrapping label of low importance (the empty page's hint).
class HintText : public kit::Widget {
 public:
  HintText(QString text, kit::Rgba color, float size, bool bold = false) : text_(std::move(text)), color_(color), size_(size) {
    style_.bold = bold;
  }
  QSizeF minSize() const override { return {40, heightFor(width() > 0 ? float(width()) : 300)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(kit::Theme::Get().Font(style_, size_));
    p.setPen(color_.q());
    p.drawText(rect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
  }
  void resizeEvent(QResizeEvent* e) override {
    kit::Widget::resizeEvent(e);
    if (e->oldSize().width() != e->size().width()) updateGeometry();
  }

 private:
  float heightFor(float w) const {
    QFontMetricsF m(kit::Theme::Get().Font(style_, size_));
    return float(m.boundingRect(QRectF(0, 0, w, 1e6), Qt::TextWordWrap, text_).height());
  }
  QString text_;
  kit::Rgba color_;
  float size_;
  kit::TextStyle style_;
};

}  // namespace

void ToolPanel::buildView() {
  host_ = new PanelHost;
  strip_ = new RowList(false, 4);
  auto* stripScroll = new kit::KineticScroll(strip_, kit::ScrollDirection::Horizontal);
  // The strip moves with the wheel and follows the chosen tab; a scroll bar
  // would sit over the tabs' titles.
  stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  stripScroll_ = stripScroll;
  auto row = [](kit::RowStyle style, float size, const QString& text, kit::IconPtr icon, std::function<void()> tap) {
    auto* r = new kit::TapRow;
    r->style = style;
    r->size = size;
    r->text = text;
    r->icon = std::move(icon);
    r->onTap = std::move(tap);
    r->refresh();
    return r;
  };
  tasks_ = row(kit::rowCompact, 13, "Tasks", kit::icon("check"), [this] { openTodo(); });
  plus_ = row(kit::rowIcon, 14, "", kit::icon("plus"), [this] { showMenu(); });
  fold_ = row(kit::rowIcon, 14, "", kit::icon("panel"), [this] { slide(0); });
  const float pad = kit::Theme::Get().Size("padding");
  auto* buttons = new Box(false, pad);
  buttons->add(new Center(tasks_));
  buttons->add(new Center(plus_));
  buttons->add(new Center(fold_));
  auto* stripRow = new Padded(new Border(nullptr, nullptr, nullptr, buttons, stripScroll), Insets{8, 8, 8, 6});
  stripHeight_ = float(tasks_->minSize().height()) + 8;
  stripScroll->setMinSize({0, stripHeight_});
  auto* line = new Rect(kit::Opaque(0x1E1E1E));
  line->minimum = {0, 1};
  auto* head = new Box(true, pad);
  head->add(stripRow);
  head->add(line);
  auto* card = new Rect(kit::Opaque(0x1A1A1A));
  card->radius = 12;
  card->stroke = kit::Opaque(0x1E1E1E);
  view_ = new Padded(new Stack({card, new Border(head, nullptr, nullptr, nullptr, host_)}), Insets{0, 6, 0, 6});

  auto* emptyBox = new Box(true, pad);
  emptyBox->add(new HintText("Side panel", kit::colorText, 18));
  emptyBox->add(new HintText(
      "Open a browser, terminal or Git changes with the + button, or click a tool call in the conversation.",
      kit::colorMuted, 13));
  empty_ = new Padded(emptyBox, Insets{28, 20, 20, 20});
  host_->show(empty_);
}

// --- The split ---------------------------------------------------------------------------

PanelSplit::PanelSplit(DesktopUI& ui, QWidget* conversation, QWidget* panel, QWidget* parent)
    : Container(parent), ui_(ui), conversation_(conversation), panel_(panel), grip_(new PanelGrip(ui)) {
  adopt(conversation_);
  adopt(panel_);
  adopt(grip_);
  grip_->hide();
}

QSizeF PanelSplit::minSize() const { return MinSizeOf(conversation_); }

void PanelSplit::layoutChildren(QSizeF size) {
  const float W = float(size.width()), H = float(size.height());
  ToolPanel* p = ui_.toolPanel;
  if (!p) {
    conversation_->setGeometry(0, 0, int(W), int(H));
    return;
  }
  const float a = p->widthIn(W);
  const float left = W - p->shown * a;
  const float conv = p->snap ? W - p->target * a : left;
  conversation_->setGeometry(0, 0, int(std::lround(conv)), int(H));
  panel_->setGeometry(int(std::lround(left)), 0, int(std::lround(a)), int(H));
  grip_->setGeometry(int(std::lround(left - 4)), 0, 8, std::max(0, int(H - 6)));
  grip_->setVisible(p->target > 0);
  if (grip_->isVisible()) grip_->raise();
}

}  // namespace corvel::ui
