/*
 * Lets the user select text across many widgets through a transparent layer that lies over them
 * and receives their mouse events. gather walks the widgets under the layer and lists text pieces
 * and tap targets; locate turns a mouse position into a piece and an offset, and refresh turns the
 * two end points into painted marks. Hovers, clicks and wheel turns that are not selection are
 * passed on to the widgets below as new events. stale_ marks the lists as outdated, and below
 * gathers again before using them. A SelectionHolder links several layers so that a press in one
 * clears the selection in another.
 */
#include "ui/kit/selection.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "platform/devlog.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"

namespace corvel::ui::kit {

namespace {

bool takesHovers(QWidget* w) { return qobject_cast<TapRow*>(w) != nullptr; }

bool takesTaps(QWidget* w) {
  return dynamic_cast<LinkSource*>(w) != nullptr || qobject_cast<TapRow*>(w) != nullptr ||
         qobject_cast<TapArea*>(w) != nullptr || qobject_cast<QAbstractButton*>(w) != nullptr;
}

bool isSeparator(char32_t c) {
  static constexpr std::u32string_view kSeparators = U" \t.,;:!?()[]{}\"'«»";
  return kSeparators.find(c) != std::u32string_view::npos;
}

// How far v lies outside the range lo to hi, and 0 inside it: for 10 to 30, both 5 and 35 give 5.
float distance(float v, float lo, float hi) {
  if (v < lo) return lo - v;
  if (v > hi) return v - hi;
  return 0;
}

}  // namespace

void SelectionHolder::clearSelection() {
  if (selected_ == nullptr) return;
  TextSelection* s = selected_;
  // Reset before the call, so that a nested clearSelection finds nothing to do.
  selected_ = nullptr;
  s->clearSelection();
}

bool SelectionHolder::copySelection(QClipboard* clipboard) {
  if (selected_ == nullptr) return false;
  const QString text = selected_->selectedText();
  if (text.isEmpty()) return false;
  clipboard->setText(text);
  // Logs the number of characters, not the text itself.
  platform::Devf("ui", "copied {} selected characters", text.toUcs4().size());
  return true;
}

SelectLayer::SelectLayer(SelectionHolder* holder, QWidget* under, QWidget* parent)
    : Widget(parent), holder_(holder), under_(under) {
  setCursor(Qt::IBeamCursor);
}

SelectLayer::~SelectLayer() {
  if (holder_) holder_->release(this);
}

void SelectLayer::gather() {
  pieces_.clear();
  taps_.clear();
  stale_ = false;
  // Forgetting the hovered widget makes the next hover count as an entry, so a row gets its enter
  // event again.
  over_ = nullptr;
  collect(under_, QPointF(0, 0));
}

// Walks depth first in child order, which becomes the order of the selection. Hidden widgets,
// separate windows and the layer itself are left out with all they contain. Positions are relative
// to under_ and are later compared directly with the layer's own event positions, so both must
// share their top-left corner.
void SelectLayer::collect(QWidget* w, QPointF at) {
  if (w == nullptr || w->isHidden() || w == this) return;
  if (takesTaps(w) || takesHovers(w)) taps_.push_back(Tap{w, at});
  if (auto* source = dynamic_cast<SelSource*>(w)) {
    for (SelPiece p : source->selPieces()) {
      // From the widget's coordinates to those of under_: a piece at (0, 18) in a widget at (10,
      // 40) ends up at (10, 58).
      p.at += at;
      pieces_.push_back(std::move(p));
    }
    // A text source speaks for its whole subtree, so its children are not visited.
    return;
  }
  for (QObject* child : w->children()) {
    if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow()) collect(cw, at + QPointF(cw->pos()));
  }
}

// Finds the piece nearest in height, and among equals the one nearest sideways; a full tie keeps
// the earlier piece. A point 5 below one line and 2 above the next therefore lands in the next,
// however far to the side it is.
SelPoint SelectLayer::locate(QPointF at) {
  if (pieces_.empty()) return {};
  size_t best = 0;
  float bestDy = 0, bestDx = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const SelPiece& p = pieces_[i];
    const float dy = distance(float(at.y()), float(p.at.y()), float(p.at.y() + p.size.height()));
    const float dx = distance(float(at.x()), float(p.at.x()), float(p.at.x() + p.size.width()));
    if (i == 0 || dy < bestDy || (dy == bestDy && dx < bestDx)) {
      best = i;
      bestDy = dy;
      bestDx = dx;
    }
  }
  return SelPoint{int(best), pieces_[best].offsetAt(float(at.x() - pieces_[best].at.x()))};
}

QWidget* SelectLayer::below(QPointF at, QPointF* local) {
  if (stale_) gather();
  // Backwards, because children are listed after their parents and later siblings are drawn on
  // top: the topmost target wins.
  for (auto it = taps_.rbegin(); it != taps_.rend(); ++it) {
    QWidget* w = it->widget;
    if (w == nullptr) continue;
    const QPointF d = at - it->at;
    if (d.x() >= 0 && d.y() >= 0 && d.x() < w->width() && d.y() < w->height()) {
      *local = d;
      return w;
    }
  }
  return nullptr;
}

void SelectLayer::leave() {
  if (over_ && takesHovers(over_)) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(over_, &event);
  }
  over_ = nullptr;
}

// The layer covers the widgets, so Qt sends them no hover events of its own. This sends leave and
// enter when the target changes and a move while it stays the same, then picks the cursor.
void SelectLayer::hover(QPointF at) {
  QPointF local;
  QWidget* t = below(at, &local);
  const QPointF global = mapToGlobal(at);
  if (t != over_) {
    leave();
    over_ = t;
    if (t && takesHovers(t)) {
      QEnterEvent event(local, local, global);
      QCoreApplication::sendEvent(t, &event);
    }
  } else if (t && takesHovers(t)) {
    QMouseEvent event(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(t, &event);
  }
  hand_ = false;
  if (t) {
    if (auto* links = dynamic_cast<LinkSource*>(t)) {
      // Text with links shows the hand over a link only; other targets show it everywhere.
      hand_ = !links->linkAt(local).isEmpty();
    } else {
      hand_ = takesTaps(t);
    }
  }
  setCursor(hand_ ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void SelectLayer::enterEvent(QEnterEvent* event) {
  // Widgets may have moved or changed while the mouse was elsewhere.
  stale_ = true;
  hover(event->position());
}

void SelectLayer::leaveEvent(QEvent*) {
  leave();
  hand_ = false;
}

void SelectLayer::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const QPointF at = event->position();
  if (holder_) {
    // One selection per holder: another layer's is cleared before this one registers.
    if (holder_->selected() && holder_->selected() != this) holder_->clearSelection();
    holder_->hold(this);
  }
  gather();
  const auto t = now();
  const QPointF d = at - pressAt_;
  // A second press within 400 ms and less than 4 units away selects a word: a shift of (2, 3),
  // about 3.6, still counts, while (3, 3), about 4.2, does not.
  const bool twice = t - pressed_ < std::chrono::milliseconds(400) && std::hypot(d.x(), d.y()) < 4;
  pressed_ = t;
  pressAt_ = at;
  pressing_ = true;
  dragged_ = false;
  byWord_ = false;
  // Both ends start at the same point, so a plain click selects nothing until the mouse moves.
  from_ = point_ = locate(at);
  active_ = !pieces_.empty();
  if (twice && !pieces_.empty()) {
    byWord_ = true;
    // Grows from the click to the nearest separators: in "go home, now" offset 5 widens to 3 and
    // 7, which is "home". Between two separators the range stays empty.
    const std::u32string& runes = pieces_[size_t(point_.index)].runes;
    int start = point_.offset, end = point_.offset;
    while (start > 0 && !isSeparator(runes[size_t(start - 1)])) --start;
    while (end < int(runes.size()) && !isSeparator(runes[size_t(end)])) ++end;
    from_ = SelPoint{point_.index, start};
    point_ = SelPoint{point_.index, end};
  }
  refresh();
}

void SelectLayer::mouseMoveEvent(QMouseEvent* event) {
  if (pressing_ && (event->buttons() & Qt::LeftButton)) {
    // Without text there is nothing to drag over; dragged_ stays false, so the release still
    // counts as a tap.
    if (!active_) return;
    dragged_ = true;
    point_ = locate(event->position());
    refresh();
    return;
  }
  hover(event->position());
}

void SelectLayer::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  pressing_ = false;
  // A drag or a word selection is not a tap.
  if (dragged_ || byWord_) return;
  QPointF local;
  QWidget* t = below(event->position(), &local);
  if (!t || !takesTaps(t)) return;
  // The press may delete its target, so the pointer is weak and checked again before the release
  // is sent.
  QPointer<QWidget> target(t);
  const QPointF global = event->globalPosition();
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  if (!target) return;
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &release);
}

// The two ends in text order, since a drag can run backwards.
std::pair<SelPoint, SelPoint> SelectLayer::ordered() const {
  if (point_.index > from_.index || (point_.index == from_.index && point_.offset >= from_.offset)) {
    return {from_, point_};
  }
  return {point_, from_};
}

// Joins the selected part of each piece, adding a piece's `after` text when the selection runs
// past its end into a later piece. Newlines at the very end are dropped.
QString SelectLayer::selectedText() const {
  if (!active_ || pieces_.empty()) return {};
  auto [s, e] = ordered();
  std::u32string out;
  const int last = std::min(e.index, int(pieces_.size()) - 1);
  for (int i = s.index; i <= last; ++i) {
    const SelPiece& p = pieces_[size_t(i)];
    const int lo = std::clamp(i == s.index ? s.offset : 0, 0, p.count());
    const int hi = std::clamp(i == e.index ? e.offset : p.count(), 0, p.count());
    if (hi >= lo) out.append(p.runes, size_t(lo), size_t(hi - lo));
    if (i < e.index && hi == p.count()) {
      // A selection that starts at the end of a line takes nothing from it, not even its break:
      // from the end of "abc" to offset 2 of "def" gives "de". Empty pieces are exempt, so blank
      // lines keep their break.
      const bool startsAtEnd = i == s.index && s.offset == p.count() && p.count() > 0;
      if (!startsAtEnd) {
        QList<uint> after = p.after.toUcs4();
        out.append(after.begin(), after.end());
      }
    }
  }
  while (!out.empty() && out.back() == U'\n') out.pop_back();
  return QString::fromUcs4(out.data(), qsizetype(out.size()));
}

// Keeps a selection alive when the content below changes. Without an active selection the
// gathering waits until the lists are needed.
void SelectLayer::changed() {
  stale_ = true;
  if (active_) {
    gather();
    if (pieces_.empty()) {
      active_ = false;
    } else {
      const int lastIndex = int(pieces_.size()) - 1;
      for (SelPoint* p : {&from_, &point_}) {
        // The index is tested first, so the piece lookup stays in range. An end that no longer
        // exists moves to the end of the text: index 4 with three pieces left becomes the end of
        // piece 2.
        if (p->index > lastIndex || p->offset > pieces_[size_t(p->index)].count()) {
          *p = SelPoint{lastIndex, pieces_.back().count()};
        }
      }
    }
  }
  refresh();
}

void SelectLayer::clearSelection() {
  if (!active_) return;
  active_ = false;
  refresh();
}

// Rebuilds the highlight rectangles, so it has to run after each change to the end points, the
// pieces or active_.
void SelectLayer::refresh() {
  marks_.clear();
  if (active_ && !pieces_.empty()) {
    auto [s, e] = ordered();
    const int last = std::min(e.index, int(pieces_.size()) - 1);
    for (int i = s.index; i <= last; ++i) {
      const SelPiece& p = pieces_[size_t(i)];
      const int a = i == s.index ? s.offset : 0;
      const int b = i == e.index ? e.offset : p.count();
      if (a >= b) continue;
      const float wa = p.width(a), wb = p.width(b);
      // One unit taller at top and bottom than the text: a piece at y 40 with height 18 is marked
      // from 39 to 59.
      marks_.push_back(QRectF(p.at.x() + wa, p.at.y() - 1, wb - wa, p.size.height() + 2));
    }
  }
  update();
}

void SelectLayer::resizeEvent(QResizeEvent* event) {
  stale_ = true;
  const float w = float(event->size().width());
  // A new width can wrap the text differently, which would leave the offsets pointing at other
  // places. A change of height alone keeps the selection.
  if (w != lastWidth_ && active_) {
    active_ = false;
    refresh();
  }
  lastWidth_ = w;
}

void SelectLayer::wheelEvent(QWheelEvent* event) {
  QWidget* target = nullptr;
  // The layer lies over `under` without being its ancestor: map through the screen.
  const QPointF global = mapToGlobal(event->position());
  if (under_) {
    const QPoint at = under_->mapFromGlobal(global).toPoint();
    target = under_->childAt(at);
    // childAt finds nothing where no child lies, so under_ itself gets the turn there.
    if (target == nullptr && under_->rect().contains(at)) target = under_;
  }
  if (target == nullptr) {
    event->ignore();
    return;
  }
  // Sent events are not passed up by Qt: offer the turn to the target and
  // its ancestors up to `under`, and leave it to the layer's own parents when
  // none takes it.
  for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
    // Each widget gets a fresh event with the position in its own coordinates, so an earlier
    // answer does not carry over.
    QWheelEvent copy(w->mapFromGlobal(global), event->globalPosition(), event->pixelDelta(), event->angleDelta(),
                     event->buttons(), event->modifiers(), event->phase(), event->inverted());
    QCoreApplication::sendEvent(w, &copy);
    if (copy.isAccepted()) {
      event->accept();
      return;
    }
    if (w == under_) break;
  }
  // Ignoring the original lets Qt offer it to the layer's parents.
  event->ignore();
}

void SelectLayer::paintEvent(QPaintEvent*) {
  if (marks_.empty()) return;
  QPainter p(this);
  const QColor color = Theme::Get().Color("selection").q();
  for (const QRectF& r : marks_) p.fillRect(r, color);
}

}  // namespace corvel::ui::kit
