/*
 * Translates Qt's mouse events into the kit's handlers and its fractional sizes into whole-unit
 * hints for Qt layouts.
 */
#include "ui/kit/widget.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>

namespace corvel::ui::kit {

// With tracking on, moves arrive even while no button is held.
Widget::Widget(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }

namespace {
// Rounding up keeps content from being cut: 10.2 needs 11.
QSize RoundUp(QSizeF s) { return {int(std::ceil(s.width())), int(std::ceil(s.height()))}; }
}  // namespace

QSize Widget::sizeHint() const { return RoundUp(prefSize().expandedTo(minSize())); }

QSize Widget::minimumSizeHint() const { return RoundUp(minSize()); }

void Widget::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button();
  event->accept();
}

void Widget::mouseReleaseEvent(QMouseEvent* event) {
  Qt::MouseButton was = pressed_;
  pressed_ = Qt::NoButton;
  event->accept();
  // A tap needs the pressed button to be released inside the widget; dragging out before letting
  // go cancels it.
  if (event->button() != was || !rect().contains(event->position().toPoint())) return;
  if (was == Qt::LeftButton) tapped(event->position());
  if (was == Qt::RightButton) tappedSecondary(event->position());
}

void Widget::mouseMoveEvent(QMouseEvent* event) { mouseMoved(event->position()); }

void Widget::enterEvent(QEnterEvent* event) { mouseIn(event->position()); }

void Widget::leaveEvent(QEvent*) { mouseOut(); }

void Widget::wheelEvent(QWheelEvent* event) {
  event->setAccepted(scrolled(QPointF(event->angleDelta())));
}

}  // namespace corvel::ui::kit
