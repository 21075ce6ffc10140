/*
 * Keeps one fractional offset as the reference and brings the scroll bars, the viewport's pixels
 * and the subclass's rows into line with it. Wheel input passes through wheelStep, scrollBy and
 * setOffset, while a bar moved by the user arrives in scrollContentsBy; both paths end in moved,
 * which shifts the pixels and then calls place. A subclass has to call extentChanged when its
 * content grows or shrinks, since nothing here watches extent.
 */
#include "ui/panel/row_scroll.h"

#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace corvel::ui {

namespace {

// Content pixels per scroll bar step: 1 until the range passes what an int
// holds comfortably.
double Unit(double max) { return std::max(1.0, std::ceil(max / 1e9)); }

}  // namespace

RowScroll::RowScroll(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// An axis whose content fits gives 0, not a negative number, so the clamps to this range keep
// their bounds in order.
QPointF RowScroll::maxOffset() const {
  const QSizeF e = extent();
  const QSize vp = viewport()->size();
  return {std::max(0.0, e.width() - vp.width()), std::max(0.0, e.height() - vp.height())};
}

QPointF RowScroll::pixelOffset() const { return {std::round(offset_.x()), std::round(offset_.y())}; }

bool RowScroll::setOffset(QPointF offset) {
  const QPointF m = maxOffset();
  offset = QPointF(std::clamp(offset.x(), 0.0, m.x()), std::clamp(offset.y(), 0.0, m.y()));
  if (offset == offset_) return false;
  // Read before offset_ changes, because moved shifts by the difference of the two rounded
  // offsets: going from 10.4 to 10.6 is 10 to 11, a shift of -1.
  const QPointF before = pixelOffset();
  offset_ = offset;
  syncBars();
  moved(before);
  return true;
}

void RowScroll::moved(QPointF before) {
  const QPointF d = before - pixelOffset();
  const QSize vp = viewport()->size();
  if (d.isNull()) {
    // Nothing on screen moves.
  } else if (viewport()->isVisible() && std::abs(d.x()) < vp.width() && std::abs(d.y()) < vp.height()) {
    viewport()->scroll(int(d.x()), int(d.y()));
  } else {
    // A jump of a whole viewport or more leaves no pixels to reuse.
    viewport()->update();
  }
  place();
}

bool RowScroll::scrollBy(QPointF delta) {
  double dx = delta.x(), dy = delta.y();
  const QPointF m = maxOffset();
  if (m.x() > 0 && m.y() == 0 && dx == 0) std::swap(dx, dy);
  return setOffset(offset_ - QPointF(dx, dy));
}

// Does not go through setOffset, which returns early when the offset stays the same; the bars and
// rows need updating even then.
void RowScroll::extentChanged() {
  const QPointF m = maxOffset();
  offset_ = QPointF(std::clamp(offset_.x(), 0.0, m.x()), std::clamp(offset_.y(), 0.0, m.y()));
  syncBars();
  place();
  viewport()->update();
}

void RowScroll::syncBars() {
  // Changing a bar's range or value calls scrollContentsBy, which would read half-updated bars
  // back into the offset without this flag.
  syncing_ = true;
  const QPointF m = maxOffset();
  const QSize vp = viewport()->size();
  const double line = lineStep();
  auto sync = [line](QScrollBar* bar, double max, double at, int page) {
    // A maximum of 3e9 pixels gives a unit of 3, so the bar runs from 0 to 1e9 and one step stands
    // for 3 pixels.
    const double unit = Unit(max);
    bar->setRange(0, int(std::ceil(max / unit)));
    bar->setPageStep(std::max(1, int(page / unit)));
    bar->setSingleStep(std::max(1, int(line / unit)));
    bar->setValue(int(std::lround(at / unit)));
  };
  sync(verticalScrollBar(), m.y(), offset_.y(), vp.height());
  sync(horizontalScrollBar(), m.x(), offset_.x(), vp.width());
  syncing_ = false;
}

void RowScroll::scrollContentsBy(int, int) {
  if (syncing_) return;
  // The user moved a scroll bar: only the axis whose bar moved follows it.
  const QPointF m = maxOffset();
  double x = offset_.x(), y = offset_.y();
  const double ux = Unit(m.x()), uy = Unit(m.y());
  // Comparing with the rounded value keeps the fraction of an axis that did not move: an offset of
  // 10.4 with its bar at 10 stays 10.4.
  if (horizontalScrollBar()->value() != int(std::lround(x / ux))) x = horizontalScrollBar()->value() * ux;
  if (verticalScrollBar()->value() != int(std::lround(y / uy))) y = verticalScrollBar()->value() * uy;
  const QPointF before = pixelOffset();
  offset_ = QPointF(std::clamp(x, 0.0, m.x()), std::clamp(y, 0.0, m.y()));
  moved(before);
}

QPointF RowScroll::wheelStep(QPoint angleDelta, QPoint pixelDelta) const {
  if (!pixelDelta.isNull()) return QPointF(pixelDelta);
  // As Qt's own scroll areas step: the wheel lines per notch (120 angle
  // units), no further than a page.
  const double lines = lineStep() * QApplication::wheelScrollLines() / 120.0;
  const QSize vp = viewport()->size();
  // With lines of 24 pixels and 3 wheel lines, one notch of 120 gives 72 pixels.
  auto step = [lines](double angle, double page) { return std::clamp(angle * lines, -page, page); };
  return {step(angleDelta.x(), std::max(1, vp.width())), step(angleDelta.y(), std::max(1, vp.height()))};
}

void RowScroll::wheelEvent(QWheelEvent* event) {
  scrollBy(wheelStep(event->angleDelta(), event->pixelDelta()));
  event->accept();
}

void RowScroll::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  extentChanged();
}

}  // namespace corvel::ui
