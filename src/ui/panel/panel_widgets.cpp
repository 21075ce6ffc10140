#include "ui/panel/panel_widgets.h"

#include <QPainter>
#include <cmath>

#include "ui/kit/measure.h"

namespace corvel::ui {

Line::Line(const QString& text, kit::Rgba color, float size, bool bold, QWidget* parent)
    : kit::Widget(parent), obj_(kit::textLine(text, color, size)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (bold) {
    obj_.style.bold = true;
    obj_.size = kit::textSize(text, obj_.style, size);
  }
}

void Line::setText(const QString& text) {
  if (text == obj_.text) return;
  obj_.text = text;
  obj_.size = kit::textSize(text, obj_.style, obj_.textSize);
  updateGeometry();
  update();
}

void Line::setColor(kit::Rgba color) {
  obj_.color = color;
  update();
}

void Line::paintEvent(QPaintEvent*) {
  QPainter p(this);
  kit::TextObject t = obj_;
  t.text = kit::fitText(obj_.text, obj_.style, obj_.textSize, float(width()));
  t.pos = QPointF(0, (height() - obj_.size.height()) / 2);
  kit::drawText(p, t);
}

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
  const int px = int(std::lround(side_ * devicePixelRatioF()));
  p.drawImage(QRectF(0, 0, side_, side_), kit::iconImage(icon_, px));
}

Slot::Slot(QWidget* child, QWidget* parent) : Container(parent) { set(child); }

void Slot::set(QWidget* child) {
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
  QSizeF s = image_.size().scaled(size(), Qt::KeepAspectRatio);
  p.drawImage(QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s), image_);
}

}  // namespace corvel::ui
