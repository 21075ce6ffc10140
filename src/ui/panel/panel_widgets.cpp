/*
 * Implements the small widgets and factory functions that the panel's pages are composed of. The
 * painted widgets take their picture at construction and scale it to their area on each paint.
 * Slot is the one that changes afterwards: replacing its child retires the old one, adopts the new
 * one and then has the layout redone.
 */
#include "ui/panel/panel_widgets.h"

#include <QPainter>
#include <cmath>

#include "ui/kit/measure.h"

namespace corvel::ui {

kit::KineticScroll* PanelScroll(QWidget* content, kit::ScrollDirection direction) {
  auto* scroll = new kit::KineticScroll(content, direction);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

kit::FlowText* Wrapped(const QString& text, float size, kit::Rgba ink, bool bold) {
  kit::Span span;
  span.text = text.toStdString();
  auto* flow = new kit::FlowText({span}, size, ink);
  flow->bold = bold;
  return flow;
}

IconView::IconView(kit::IconPtr icon, float side, QWidget* parent)
    : kit::Widget(parent), icon_(std::move(icon)), side_(side) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::paintEvent(QPaintEvent*) {
  if (!icon_) return;
  QPainter p(this);
  // The image is requested in device pixels but drawn in logical units, which keeps it sharp: 20
  // units at a ratio of 1.5 ask for 30 pixels.
  const int px = int(std::lround(side_ * devicePixelRatioF()));
  p.drawImage(QRectF(0, 0, side_, side_), kit::iconImage(icon_, px));
}

Slot::Slot(QWidget* child, QWidget* parent) : Container(parent) { set(child); }

void Slot::set(QWidget* child) {
  // Without this test, setting the current child again would schedule it for deletion.
  if (child_ == child) return;
  if (child_) {
    child_->hide();
    child_->deleteLater();
  }
  child_ = child ? adopt(child) : nullptr;
  if (child_) child_->show();
  updateGeometry();
  relayout();
}

QSizeF Slot::minSize() const { return MinSizeOf(child_); }

void Slot::layoutChildren(QSizeF size) {
  if (child_) child_->setGeometry(0, 0, int(size.width()), int(size.height()));
}

FittedImage::FittedImage(QImage image, QSizeF least, QWidget* parent)
    : kit::Widget(parent), image_(std::move(image)), least_(least) {}

void FittedImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // A 200 x 100 picture in a 100 x 100 area becomes 100 x 50 and starts at y 25.
  QSizeF s = image_.size().scaled(size(), Qt::KeepAspectRatio);
  p.drawImage(QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s), image_);
}

}  // namespace corvel::ui
