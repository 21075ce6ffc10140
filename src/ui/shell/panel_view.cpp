// The side panel's view: its card with the tab strip, the "Tasks", "+" and
// fold buttons and the active tab's page, the slide, the grip's width and
// the split that places the conversation, the card and the grip.
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QAbstractScrollArea>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "platform/devlog.h"
#include "ui/kit/animation.h"
#include "ui/kit/easing.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/primitives.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/layout.h"
#include "ui/shell/panel_state.h"

namespace corvel::ui {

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

ToolPanel::ToolPanel(DesktopRecord& ui) : QObject(&ui), ui_(ui) {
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

void ToolPanel::unshow(QWidget* page) {
  if (page && host_->shown() == page) host_->show(nullptr);
}

namespace {

// A page's scroll areas, the page itself first when it is one.
std::vector<QAbstractScrollArea*> ScrollAreas(QWidget* page) {
  std::vector<QAbstractScrollArea*> out;
  if (!page) return out;
  if (auto* area = qobject_cast<QAbstractScrollArea*>(page)) out.push_back(area);
  for (auto* area : page->findChildren<QAbstractScrollArea*>()) out.push_back(area);
  return out;
}

// Where each scroll area of a page stands.
std::vector<QPoint> PlacesOf(QWidget* page) {
  std::vector<QPoint> at;
  for (auto* area : ScrollAreas(page)) at.emplace_back(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
  return at;
}

}  // namespace

// Moves each scroll area of `to` where the one at the same place in `from`
// stands, now and again once the new page has been laid out. Until the place
// holds, it stays the one to keep: a page rebuilt again before its layout
// (two state changes in one turn) would otherwise hand on its clamped place.
void ToolPanel::keepScrolled(QWidget* from, QWidget* to) {
  std::vector<QPoint> at = keptPlace_.page == from && from ? keptPlace_.at : PlacesOf(from);
  keptPlace_ = {to, at};
  auto apply = [this, self = QPointer<ToolPanel>(this), at, page = QPointer<QWidget>(to)] {
    if (!page) return;
    const auto areas = ScrollAreas(page);
    for (std::size_t i = 0; i < at.size() && i < areas.size(); ++i) {
      areas[i]->horizontalScrollBar()->setValue(at[i].x());
      areas[i]->verticalScrollBar()->setValue(at[i].y());
    }
    if (self && keptPlace_.page == page && PlacesOf(page) == at) keptPlace_ = {};
  };
  apply();
  QMetaObject::invokeMethod(to, apply, Qt::QueuedConnection);
}

void ToolPanel::render() {
  renderStrip();
  QWidget* view = nullptr;
  QPointer<QWidget> oldTool = toolPage_;
  const auto oldToolOf = toolPageOf_;
  toolPage_ = nullptr;
  if (active >= 0 && active < int(tabs.size())) {
    const PanelTab& tab = *tabs[std::size_t(active)];
    if (tab.kind == "tool") {
      if (toolPage && owner) {
        toolPage_ = toolPage(*owner, tab.index);
        toolPageOf_ = {*owner, tab.index};
      }
      view = toolPage_;
    } else {
      view = tab.content;
    }
  }
  if (!view) view = empty_;
  host_->show(view);
  // The old tool page is rebuilt from its item at every render; the same
  // call's new page keeps the place the user scrolled to.
  if (oldTool && toolPage_ && oldTool != view && oldToolOf == toolPageOf_) keepScrolled(oldTool, toolPage_);
  if (oldTool && oldTool != view) oldTool->deleteLater();
  if (rowsChanged) rowsChanged();
  if (syncBrowsers) syncBrowsers();
}

namespace {

// The text of a tab's row in the strip.
QString StripTitle(const QString& title) { return kit::fitText(title, kit::TextStyle{}, 13, 190); }

}  // namespace

void ToolPanel::renderTitle(int index) {
  // A strip out of step with the tabs is built again whole.
  if (stripRows_.size() != tabs.size()) return renderStrip();
  if (index < 0 || index >= int(tabs.size())) return;
  const PanelTab& tab = *tabs[std::size_t(index)];
  if (tab.kind == "tool") return;  // titled by its item
  kit::TapRow* row = stripRows_[std::size_t(index)].first;
  const QString title = StripTitle(tab.title);
  if (row->text == title) return;
  // The row asks the strip for its new width.
  row->SetText(title);
}

void ToolPanel::renderSoon() {
  if (renderQueued_) return;
  renderQueued_ = true;
  QMetaObject::invokeMethod(this, [this] {
    renderQueued_ = false;
    render();
  }, Qt::QueuedConnection);
}

void ToolPanel::renderStrip() {
  strip_->clear();
  stripRows_.clear();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const PanelTab& tab = *tabs[i];
    QString title = tab.title;
    kit::IconPtr icon = tab.icon;
    if (tab.kind == "tool" && toolLabel && owner) std::tie(title, icon) = toolLabel(*owner, tab.index);
    title = StripTitle(title);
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
  explicit PanelGrip(DesktopRecord& ui) : ui_(ui) {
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
  DesktopRecord& ui_;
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
  stripScroll->viewport()->setAutoFillBackground(false);
  // The strip moves with the wheel and follows the chosen tab; a scroll bar
  // would sit over the tabs' titles.
  stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  stripScroll_ = stripScroll;
  tasks_ = kit::IconRow(kit::rowCompact, 13, "Tasks", kit::icon("check"), [this] { openTodo(); });
  plus_ = kit::IconRow(kit::rowIcon, 14, "", kit::icon("plus"), [this] { showMenu(); });
  fold_ = kit::IconRow(kit::rowIcon, 14, "", kit::icon("panel"), [this] { slide(0); });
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

PanelSplit::PanelSplit(DesktopRecord& ui, QWidget* conversation, QWidget* panel, QWidget* parent)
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

