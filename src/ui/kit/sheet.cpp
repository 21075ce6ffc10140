#include "ui/kit/sheet.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <algorithm>
#include <cmath>

#include "ui/kit/tap_row.h"

namespace corvel::ui::kit {

namespace {

using std::chrono::milliseconds;

constexpr float kShadowBase[4] = {0.24f, 0.192f, 0.144f, 0.096f};

// How long a sheet takes to open.
milliseconds OpeningTime(bool menu) { return milliseconds(menu ? 170 : 200); }

QSizeF MinSizeOf(const QWidget* w) {
  if (!w) return {0, 0};
  if (auto* kw = qobject_cast<const Widget*>(w)) return kw->minSize();
  QSize s = w->minimumSizeHint();
  if (!s.isValid()) s = w->sizeHint();
  return QSizeF(std::max(0, s.width()), std::max(0, s.height()));
}

QRect Snapped(const QRectF& r) {
  return QRect(int(std::lround(r.x())), int(std::lround(r.y())), int(std::lround(r.width())),
               int(std::lround(r.height())));
}

// A text the user can read and select but not edit.
bool ReadOnlyText(const QObject* o) {
  if (auto* t = qobject_cast<const QTextEdit*>(o)) return t->isReadOnly();
  if (auto* t = qobject_cast<const QPlainTextEdit*>(o)) return t->isReadOnly();
  return false;
}

}  // namespace

SheetGeometry sheetLayout(const SheetLayoutInput& in) {
  const double W = in.canvas.width(), H = in.canvas.height();
  const double pad = in.menu ? 5 : 20;
  const double cw = in.contentMin.width(), ch = in.contentMin.height();
  double w = in.width > 0 ? in.width : 2 * pad + cw;
  w = std::max(w, 2 * pad + cw);
  w = std::min(w, W - 32);
  const double h = std::min(ch + 2 * pad, H - 48);
  const double p = in.progress;
  double x, y;
  const bool anchored = in.menu && in.anchor.has_value();
  if (!anchored) {
    x = (W - w) / 2;
    y = 0.42 * (H - h) + 12 * (1 - p);
  } else {
    const QRectF a = *in.anchor;
    const double lift = 6 * (1 - p);
    x = in.alignLeft ? a.x() : a.x() + a.width() - w;
    x = std::min(x, W - w - 8);
    x = std::max(x, 8.0);
    y = a.y() + a.height() + 6 - lift;
    if (y + h > H - 8) y = a.y() - h - 6 + lift;
    if (in.columns) {
      y = std::min(y, H - h - 8);
      y = std::max(y, 8.0);
    }
  }
  SheetGeometry g;
  g.panel = QRectF(x, y, w, h);
  g.drawn = g.panel;
  if (in.menu) {
    const double s = 0.95 + 0.05 * p;
    const double ws = w * s, hs = h * s;
    const bool above = anchored && y < in.anchor->y();
    g.drawn = QRectF(x + (w - ws) / 2, above ? y + h - hs : y, ws, hs);
  }
  g.content = QRectF(x + pad, y + pad, w - 2 * pad, h - 2 * pad);
  return g;
}

Sheet::Sheet(QWidget* canvas, QWidget* content, bool menu)
    : Widget(canvas), canvas_(canvas), content_(content), menu_(menu) {
  setFocusPolicy(Qt::ClickFocus);
  hide();
  if (content_) {
    content_->setParent(this);
    content_->installEventFilter(this);
  }
  if (canvas_) canvas_->installEventFilter(this);
}

Sheet::~Sheet() {
  disconnect(focusWatch_);
  keys_.reset();
  if (canvas_) canvas_->removeEventFilter(this);
}

void Sheet::setContent(QWidget* content) {
  if (content == content_) return;
  if (content_) {
    content_->removeEventFilter(this);
    content_->deleteLater();
    content_->hide();
  }
  content_ = content;
  if (content_) {
    content_->setParent(this);
    content_->installEventFilter(this);
    if (open_) content_->show();
  }
  if (open_) relayout();
}

void Sheet::Show() {
  if (open_ || !canvas_) return;
  open_ = true;
  closing_ = false;
  anchorRect_.reset();
  if (menu_ && anchor) {
    const QPoint at = canvas_->mapFromGlobal(anchor->mapToGlobal(QPoint(0, 0)));
    anchorRect_ = QRectF(at, QSizeF(anchor->size()));
  }
  setGeometry(canvas_->rect());
  focusBefore_ = visibleOrNull(QApplication::focusWidget());
  progress_ = -1;  // forces the first layout
  openingAt_.reset();
  setProgress(0);
  if (content_) {
    content_->show();
    // A read-only text inside (a preview) may take the focus by Tab; the
    // keys that move over the rows still reach the sheet from it.
    for (auto* text : content_->findChildren<QTextEdit*>()) text->installEventFilter(this);
    for (auto* text : content_->findChildren<QPlainTextEdit*>()) text->installEventFilter(this);
  }
  show();
  raise();
  setFocus(Qt::PopupFocusReason);
  if (!menu_) {
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusMoved(now); });
    keys_ = std::make_unique<EventHook>([this](QObject* watched, QEvent* event) { return keyFromUnder(watched, event); });
    qApp->installEventFilter(keys_.get());
  }
  const unsigned shown = ++shows_;
  QMetaObject::invokeMethod(
      this,
      [this, shown] {
        if (shown == shows_ && open_ && !closing_) startOpening();
      },
      Qt::QueuedConnection);
}

void Sheet::startOpening() {
  openingAt_ = std::chrono::steady_clock::now();
  StartAnimation(anim_, this, OpeningTime(menu_), [](double t) { return double(easeOutQuint(float(t))); },
                 [this](double v) { setProgress(float(v)); });
}

bool Sheet::openedForKeys() const {
  if (progress_ >= 1) return true;
  // Judged by the clock, not by the last frame drawn: when the UI thread was
  // held up mid-opening, a key handled after the opening's time was typed at
  // a sheet already on the screen.
  return openingAt_ && std::chrono::steady_clock::now() - *openingAt_ >= OpeningTime(menu_);
}

bool Sheet::topmostModal() const {
  const QObjectList& siblings = canvas_->children();
  for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
    auto* sheet = qobject_cast<Sheet*>(*it);
    if (sheet && sheet->open_ && !sheet->menu_ && !sheet->closing_) return sheet == this;
  }
  return false;
}

bool Sheet::outsideEverySheet(QWidget* w) const {
  if (!w || w->window() != window()) return false;
  for (; w; w = w->parentWidget()) {
    if (qobject_cast<Sheet*>(w)) return false;  // this sheet, a menu or another modal
  }
  return true;
}

QWidget* Sheet::visibleOrNull(QWidget* w) {
  // A hidden widget given the focus under the sheet (a composer behind
  // the settings) is not where the keys go back to.
  return w && w->isVisible() ? w : nullptr;
}

void Sheet::focusMoved(QWidget* now) {
  if (!outsideEverySheet(now) || !topmostModal()) return;
  if (QWidget* shown = visibleOrNull(now)) focusBefore_ = shown;
  setFocus(Qt::PopupFocusReason);
}

bool Sheet::keyFromUnder(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  // Only where Qt delivers a key first (the window's focus widget), not
  // the parents it passes an ignored key on to.
  if (!w || w != w->window()->focusWidget()) return false;
  if (redirecting_ || !outsideEverySheet(w) || !topmostModal()) return false;
  // A window that is not active takes no focus change, yet its keys still
  // reach the widget it last gave the focus: they come here instead. A key
  // the sheet leaves goes on to its parents as Qt passes it.
  if (QWidget* shown = visibleOrNull(w)) focusBefore_ = shown;
  setFocus(Qt::PopupFocusReason);
  QWidget* target = window()->focusWidget();
  if (!target || (target != this && !isAncestorOf(target))) target = this;
  redirecting_ = true;
  QCoreApplication::sendEvent(target, event);
  redirecting_ = false;
  return true;
}

void Sheet::Hide() {
  if (!open_) return;
  open_ = false;
  closing_ = false;
  StopAnimation(anim_);
  disconnect(focusWatch_);
  focusWatch_ = {};
  keys_.reset();
  // The window's own focus widget: an inactive window has one too.
  const QWidget* focused = window()->focusWidget();
  const bool hadFocus = focused && (focused == this || isAncestorOf(focused));
  hide();
  if (hadFocus && focusBefore_ && focusBefore_->isVisible()) focusBefore_->setFocus(Qt::OtherFocusReason);
  focusBefore_ = nullptr;
  if (deleteWhenHidden) deleteLater();
  if (onClosed) onClosed();
  if (afterClose) {
    auto run = std::move(afterClose);
    afterClose = nullptr;
    run();
  }
}

void Sheet::startClosing() {
  if (!menu_) {
    Hide();
  } else if (open_ && !closing_) {
    closing_ = true;
    const float from = progress_;
    StartAnimation(anim_, this, milliseconds(120), curveEaseIn, [this, from](double v) {
      setProgress(from * float(1 - v));
      if (v >= 1) Hide();
    });
  }
}

void Sheet::dismiss() {
  startClosing();
  if (onDismiss) onDismiss();
}

void Sheet::highlight(int index) {
  for (size_t i = 0; i < items.size(); ++i) {
    TapRow* row = items[i];
    if (!row) continue;
    if (int(i) == index) {
      row->setHover(true, 1);
    } else if (row->hover > 0 || row->animating()) {
      // A row still rising from an earlier key press counts as raised.
      row->setHover(true, 0);
    }
  }
  active = index;
}

Sheet::Look Sheet::look() const {
  Look l;
  const float p = progress_;
  if (menu_) {
    l.dim = kTransparent;
    l.fill = Scaled(columns ? colorSurface : colorMenu, p);
    l.border = Scaled(columns ? colorBorder : colorMenuBorder, p);
    l.radius = columns ? 14 : 10;
  } else {
    l.dim = WithAlpha(0x000000, uint8_t(150 * p));
    l.fill = colorSurface;
    l.border = colorBorder;
    l.radius = 14;
  }
  for (int i = 0; i < 4; ++i) {
    const float a = std::min(1.0f, kShadowBase[i]) * 255;
    l.shadow[i] = uint8_t(menu_ ? a * p : a);
  }
  return l;
}

QRectF Sheet::paintedArea() const {
  // The widest shadow layer reaches 12 units left and right, 4 above and 20 below.
  return geometry_.drawn.adjusted(-13, -13, 13, 21);
}

void Sheet::setProgress(float p) {
  if (p == progress_) return;
  const QRectF before = paintedArea();
  progress_ = p;
  relayout();
  if (menu_) {
    const float rowAlpha = std::clamp((p - 0.25f) / 0.75f, 0.0f, 1.0f);
    for (TapRow* row : items) {
      if (row && row->alpha != rowAlpha) {
        row->alpha = rowAlpha;
        row->refresh();
      }
    }
    update(before.united(paintedArea()).toAlignedRect());
  } else {
    update();
  }
}

void Sheet::relayout() {
  if (!canvas_) return;
  SheetLayoutInput in;
  in.canvas = QSizeF(canvas_->size());
  in.contentMin = MinSizeOf(content_);
  in.width = width;
  in.menu = menu_;
  in.alignLeft = alignLeft;
  in.columns = columns;
  in.anchor = anchorRect_;
  in.progress = std::max(0.0f, progress_);
  geometry_ = sheetLayout(in);
  if (content_) {
    const QRect r = Snapped(geometry_.content);
    if (content_->geometry() != r) content_->setGeometry(r);
  }
}

void Sheet::tapped(QPointF at) {
  if (menu_ && open_ && !geometry_.drawn.contains(at)) dismiss();
}

void Sheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const Look l = look();
  if (l.dim.a != 0) painter.fillRect(rect(), l.dim.q());
  const QRectF panel = geometry_.drawn;
  painter.setPen(Qt::NoPen);
  for (int i = 3; i >= 0; --i) {
    if (l.shadow[i] == 0) continue;
    const double s = 3.0 * (i + 1);
    const QRectF r(panel.x() - s, panel.y() + 2 - s / 2, panel.width() + 2 * s, panel.height() + 2 * s);
    painter.setBrush(QColor(0, 0, 0, l.shadow[i]));
    painter.drawRoundedRect(r, l.radius + s, l.radius + s);
  }
  QPainterPath path;
  const QRectF box = panel.adjusted(0.5, 0.5, -0.5, -0.5);
  path.addRoundedRect(box, l.radius, l.radius);
  if (l.fill.a != 0) painter.fillPath(path, l.fill.q());
  if (l.border.a != 0) painter.strokePath(path, QPen(l.border.q(), 1));
}

void Sheet::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (onKey && onKey(*event)) return;
  const int key = event->key();
  const int n = int(items.size());
  const bool rowKey = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Space || key == Qt::Key_Return ||
                      key == Qt::Key_Enter;
  // Keys typed while a modal is still opening were meant for what lay under
  // it: they neither move its highlight nor press a row.
  if (rowKey && !menu_ && !openedForKeys()) return;
  if ((key == Qt::Key_Up || key == Qt::Key_Down) && n > 0) {
    const int step = key == Qt::Key_Down ? 1 : -1;
    int next;
    if (active >= 0 && active < n) {
      next = (active + step + n) % n;
    } else {
      next = step > 0 ? 0 : n - 1;
    }
    highlight(next);
    return;
  }
  if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (active >= 0 && active < n) {
      TapRow* row = items[size_t(active)];
      if (row && !row->disabled && row->onTap) {
        auto tap = row->onTap;
        tap();
      }
    }
    return;
  }
  if (key == Qt::Key_Escape) dismiss();
}

bool Sheet::focusNextPrevChild(bool next) {
  // Tab reaches the sheet here, before its key handler, from the sheet or any
  // widget inside it: onKey sees it first, as it sees every key.
  if (onKey) {
    const QKeyEvent tab(QEvent::KeyPress, next ? Qt::Key_Tab : Qt::Key_Backtab,
                        next ? Qt::NoModifier : Qt::ShiftModifier);
    if (onKey(tab)) return true;
  }
  QWidget* start = QApplication::focusWidget();
  if (!start || !isAncestorOf(start)) start = this;
  QWidget* w = start;
  // The window's focus chain is a ring; walk it once, keeping to our widgets.
  for (int guard = 0; guard < 100000; ++guard) {
    w = next ? w->nextInFocusChain() : w->previousInFocusChain();
    if (!w || w == start) break;
    if (w != this && isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled()) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  if (start == this) setFocus(Qt::TabFocusReason);
  return true;
}

bool Sheet::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && open_ && !items.empty() && ReadOnlyText(watched)) {
    auto* key = static_cast<QKeyEvent*>(event);
    const int k = key->key();
    const bool plain = (key->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)) == Qt::NoModifier;
    if (plain && (k == Qt::Key_Up || k == Qt::Key_Down || k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space)) {
      keyPressEvent(key);
      return true;
    }
  }
  if (watched == canvas_ && event->type() == QEvent::Resize && open_) {
    setGeometry(canvas_->rect());
    relayout();
    update();
  } else if (watched == content_ && event->type() == QEvent::LayoutRequest && open_) {
    relayout();
    update();
  }
  return false;
}

}  // namespace corvel::ui::kit
