/*
 * Keeps the whole text in text_ and a cut copy in label_, which is what gets painted. Changes of
 * text, colour or width go through refresh, which cuts again from the whole text, so a label that
 * grows wider regains what it had lost.
 */
#include "ui/shell/fit_label.h"

#include <QPainter>
#include <algorithm>

#include "ui/kit/measure.h"

namespace corvel::ui {

FitLabel::FitLabel(const QString& text, kit::Rgba color, float size, QWidget* parent)
    : kit::Widget(parent), text_(text), size_(size), color_(color), label_(kit::textLine(text, color, size)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FitLabel::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  refresh();
  // The preferred width follows the whole text, so the layout has to ask again; a new colour
  // leaves the size alone.
  updateGeometry();
}

void FitLabel::setColor(kit::Rgba color) {
  color_ = color;
  refresh();
}

QSizeF FitLabel::minSize() const { return {24, kit::textSize("Ag", kit::TextStyle{}, size_).height()}; }

QSizeF FitLabel::prefSize() const {
  // The minimum also bounds the preferred width: a text 10 wide asks for 24, one 140 wide asks for
  // 140.
  return {std::max<qreal>(24, kit::textSize(text_, kit::TextStyle{}, size_).width()), minSize().height()};
}

void FitLabel::refresh() {
  label_.color = color_;
  label_.text = kit::fitText(text_, kit::TextStyle{}, size_, float(width()));
  label_.size = kit::textSize(label_.text, kit::TextStyle{}, size_);
  // Centres the line: a height of 30 and a text height of 18 give y = 6.
  QPointF at(0, (height() - label_.size.height()) / 2);
  if (at != label_.pos) label_.pos = at;
  update();
}

void FitLabel::resizeEvent(QResizeEvent*) { refresh(); }

void FitLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  kit::drawText(p, label_);
}

}  // namespace corvel::ui
