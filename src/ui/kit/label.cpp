/*
 * Draws one line of text: obj_ keeps the uncut text and its natural size, while each paint fits a
 * copy to the current width.
 */
#include "ui/kit/label.h"

#include <QPainter>
#include <algorithm>

#include "ui/kit/measure.h"

namespace corvel::ui::kit {

Label::Label(const QString& text, Rgba color, float size, bool bold, bool centred, QWidget* parent)
    : Widget(parent), centred_(centred) {
  obj_ = textLine(text, color, size);
  obj_.style.bold = bold;
  obj_.size = kit::textSize(text, obj_.style, size);
}

void Label::setText(const QString& text) {
  if (text == obj_.text) return;
  obj_.text = text;
  // minSize() returns this size, so it must be current before updateGeometry().
  obj_.size = kit::textSize(text, obj_.style, obj_.textSize);
  updateGeometry();
  update();
}

void Label::setColor(Rgba color) {
  obj_.color = color;
  update();
}

void Label::paintEvent(QPaintEvent*) {
  QPainter p(this);
  TextObject t = obj_;
  t.text = fitText(obj_.text, obj_.style, obj_.textSize, float(width()));
  t.size = kit::textSize(t.text, t.style, t.textSize);
  const qreal x = centred_ ? (width() - t.size.width()) / 2 : 0;
  // A text still wider than the label would start left of it; the clamp keeps its beginning
  // visible.
  t.pos = QPointF(std::max<qreal>(0, x), (height() - t.size.height()) / 2);
  drawText(p, t);
}

}  // namespace corvel::ui::kit
