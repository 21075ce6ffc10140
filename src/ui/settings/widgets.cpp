/*
 * Sizes and places the children of the containers that settings screens are built from. Each
 * container keeps the pointers adopt returns, reports a minimum size, and positions its children
 * in layoutChildren. Holder and Deck can change their content later, and ask for a new layout when
 * set or show does so. ActionRow recognises a Fixed item by its type and lets only that kind
 * shrink, so the two classes depend on each other.
 */
#include "ui/settings/widgets.h"

#include <QPainter>
#include <algorithm>

#include "ui/kit/measure.h"

namespace corvel::ui {

kit::FlowText* WrapText(const QString& text, float size, kit::Rgba ink, const QString& tail) {
  kit::Span span;
  span.text = text.toStdString();
  auto* flow = new kit::FlowText({span}, size, ink);
  flow->tail = tail;
  return flow;
}

Holder::Holder(QWidget* child, QWidget* parent) : Container(parent) { set(child); }

void Holder::set(QWidget* child) {
  // Without this check, setting the current child again would delete the very widget about to be
  // adopted.
  if (child_ == child) return;
  // Deleted at once, unlike in Deck::drop, so set must not be called from a handler of the old
  // child that is still running.
  delete child_;
  child_ = adopt(child);
  relayout();
  update();
}

QSizeF Holder::minSize() const { return child_ ? MinSizeOf(child_) : QSizeF(0, 0); }

void Holder::layoutChildren(QSizeF size) {
  if (child_) child_->setGeometry(0, 0, int(size.width()), int(size.height()));
}

void Holder::paintEvent(QPaintEvent*) {
  if (!leftRule) return;
  QPainter p(this);
  p.fillRect(QRectF(0, 0, 1, height()), leftRule->q());
}

Fixed::Fixed(QWidget* child, QSizeF minimum, QWidget* parent)
    : Container(parent), child_(adopt(child)), minimum_(minimum) {}

QSizeF Fixed::minSize() const {
  // Only the height follows the child: a minimum of 200 x 20 around a child 34 high gives 200 x
  // 34.
  return {minimum_.width(), std::max(minimum_.height(), child_ ? MinSizeOf(child_).height() : 0.0)};
}

void Fixed::layoutChildren(QSizeF size) {
  if (child_) child_->setGeometry(0, 0, int(size.width()), int(size.height()));
}

ActionRow::ActionRow(const std::vector<QWidget*>& items, float spacing, QWidget* parent)
    : Container(parent), spacing_(spacing) {
  for (QWidget* w : items) items_.push_back(adopt(w));
}

QSizeF ActionRow::minSize() const {
  qreal width = 0, height = 0;
  int shown = 0;
  for (QWidget* w : items_) {
    if (!holds(w)) continue;
    ++shown;
    const QSizeF m = MinSizeOf(w);
    // Fixed items add height and spacing but no width, so the result is what the row needs with
    // them shrunk to nothing. Buttons of 80 and 60 with a Fixed of 200, spaced by 8, give 140 + 16
    // = 156.
    if (!qobject_cast<Fixed*>(w)) width += m.width();
    height = std::max(height, m.height());
  }
  if (shown > 1) width += spacing_ * (shown - 1);
  return {width, height};
}

void ActionRow::layoutChildren(QSizeF size) {
  const qreal rigid = minSize().width();
  // What is left for the Fixed items, handed out in order. With the 156 above, a row 300 wide
  // leaves 144, so the Fixed of 200 gets 144. A row 100 wide leaves 0 and starts at -56,
  // overflowing on the left.
  qreal room = std::max<qreal>(0, size.width() - rigid);
  std::vector<qreal> widths;
  qreal total = rigid;
  for (QWidget* w : items_) {
    qreal width = holds(w) ? MinSizeOf(w).width() : 0;
    if (holds(w) && qobject_cast<Fixed*>(w)) {
      width = std::min(width, room);
      room -= width;
      total += width;
    }
    // Items not held get an entry too, so that `widths` and `items_` share their indices.
    widths.push_back(width);
  }
  // A Fixed slot (a status line that wraps) takes the row's height; every
  // other item keeps its own, centred, so a tall status leaves buttons as
  // they are.
  qreal at = size.width() - total;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    QWidget* w = items_[i];
    if (!holds(w)) continue;
    const qreal height = qobject_cast<Fixed*>(w) ? size.height() : std::min(size.height(), MinSizeOf(w).height());
    w->setGeometry(QRectF(at, (size.height() - height) / 2, widths[i], height).toRect());
    at += widths[i] + spacing_;
  }
}

Deck::Deck(QWidget* parent) : Container(parent) {}

void Deck::show(QWidget* child) {
  if (child && std::ranges::find(items_, child) == items_.end()) items_.push_back(adopt(child));
  // Set before relayout, because minSize and layoutChildren look only at `shown_`.
  shown_ = child;
  for (QWidget* w : items_) w->setVisible(w == child);
  relayout();
}

void Deck::drop(QWidget* child) {
  auto it = std::ranges::find(items_, child);
  if (it == items_.end()) return;
  items_.erase(it);
  // No other child takes its place; the deck stays blank until the next show.
  if (shown_ == child) shown_ = nullptr;
  child->hide();
  child->removeEventFilter(this);
  // Deferred so that a child may cause its own removal from one of its handlers. Until then it is
  // hidden and this deck no longer filters its events.
  child->deleteLater();
}

QSizeF Deck::minSize() const { return shown_ ? MinSizeOf(shown_) : QSizeF(0, 0); }

void Deck::layoutChildren(QSizeF size) {
  if (shown_) shown_->setGeometry(0, 0, int(size.width()), int(size.height()));
}

Placed::Placed(std::vector<QWidget*> children, QSizeF minimum, Place place, QWidget* parent)
    : Container(parent), minimum_(minimum), place_(std::move(place)) {
  for (QWidget* c : children) children_.push_back(adopt(c));
}

void Placed::layoutChildren(QSizeF size) {
  // The function gets the children in the order given to the constructor, so it can tell them
  // apart by index.
  if (place_) place_(size, children_);
}

}  // namespace corvel::ui
