/*
 * Lays out children by asking them for their minimum width and their height at a given width, then
 * placing them in whole pixels. heightFor() and arrange() must use the same child widths, or a
 * child would get a height computed for another width; the row takes minimum widths in both, the
 * rounded box subtracts its padding and the bubble calls bubbleWidth().
 */
#include "ui/chat/item_boxes.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "ui/kit/flow_text.h"

namespace corvel::ui {
namespace {

// isHidden() rather than isVisible(): a child of a window not yet shown isn't visible, but must
// still be measured.
bool Shown(const QWidget* w) { return w && !w->isHidden(); }

// Negative sizes become 0, as when the padding exceeds the available width.
QRect Snap(float x, float y, float w, float h) {
  return QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(std::max(0.f, w))),
               int(std::lround(std::max(0.f, h))));
}

}  // namespace

// items_ and spacer_ run in parallel, so both grow together here and in addSpacer().
void HRow::add(QWidget* child) {
  adopt(child);
  items_.push_back(child);
  spacer_.push_back(false);
}

void HRow::addSpacer() {
  auto* gap = new QWidget;
  adopt(gap);
  items_.push_back(gap);
  spacer_.push_back(true);
}

// A spacer adds no width of its own but does count for the gaps: children of 40 and 60 around a
// spacer, spacing 8, need 40 + 60 + 2 * 8 = 116.
float HRow::minWidth() const {
  float w = 0;
  int shown = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!Shown(items_[i])) continue;
    if (!spacer_[i]) w += kit::minWidthOf(items_[i]);
    ++shown;
  }
  return w + spacing_ * float(std::max(0, shown - 1));
}

// The offered width doesn't matter, because children keep their minimum widths.
float HRow::heightFor(float) const {
  float h = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (spacer_[i] || !Shown(items_[i])) continue;
    h = std::max(h, kit::heightAt(items_[i], kit::minWidthOf(items_[i])));
  }
  return h;
}

void HRow::arrange(float width, float height) {
  int spacers = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (spacer_[i] && Shown(items_[i])) ++spacers;
  }
  // In a row 200 wide that needs 116, a single spacer gets 84 and the last child ends at the right
  // edge. In a row too narrow this is 0 and children run past the edge.
  const float extra = spacers ? std::max(0.f, width - minWidth()) / float(spacers) : 0;
  float x = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    QWidget* w = items_[i];
    if (!Shown(w)) continue;
    const float len = spacer_[i] ? extra : kit::minWidthOf(w);
    w->setGeometry(Snap(x, 0, len, height));
    x += len + spacing_;
  }
}

RoundBox::RoundBox(QWidget* child, kit::Rgba fill, std::optional<kit::Rgba> stroke, float radius, float padding,
                   QWidget* parent)
    : kit::Box(parent), child_(child), fill_(fill), stroke_(stroke), radius_(radius), padding_(padding) {
  adopt(child_);
}

float RoundBox::heightFor(float width) const { return kit::heightAt(child_, width - 2 * padding_) + 2 * padding_; }
float RoundBox::minWidth() const { return kit::minWidthOf(child_) + 2 * padding_; }

void RoundBox::arrange(float width, float height) {
  child_->setGeometry(Snap(padding_, padding_, width - 2 * padding_, height - 2 * padding_));
}

void RoundBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r(rect());
  // A 1-wide pen is centred on its path; moving the path in by half a unit keeps the outer half of
  // the border inside the widget.
  if (stroke_) r.adjust(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, radius_, radius_);
  p.fillPath(path, fill_.q());
  if (stroke_) p.strokePath(path, QPen(stroke_->q(), 1));
}

BubbleBox::BubbleBox(QWidget* child, kit::FlowText* text, QWidget* tiles, float chrom, QWidget* parent)
    : kit::Box(parent), child_(child), text_(text), tiles_(tiles), chrom_(chrom) {
  adopt(child_);
}

float BubbleBox::bubbleWidth(float width) const {
  // Measured at a width so large that text doesn't wrap, and that width is then forgotten so the
  // real layout flows anew. Nothing resets known_, so text and tiles must be complete before the
  // first layout.
  if (!known_) {
    if (text_) {
      text_->flow(100000);
      natural_ = text_->natural();
      text_->forgetWidth();
    }
    if (tiles_) natural_ = std::max(natural_, kit::minWidthOf(tiles_));
    known_ = true;
  }
  // With width 1000 and chrom 24, a natural width of 300 gives 326, while one of 900 is held at
  // 780.
  return std::min(0.78f * width, natural_ + chrom_ + 2);
}

float BubbleBox::heightFor(float width) const { return kit::heightAt(child_, bubbleWidth(width)); }

void BubbleBox::arrange(float width, float height) {
  const float w = bubbleWidth(width);
  const float h = std::min(height, kit::heightAt(child_, w));
  child_->setGeometry(Snap(width - w, 0, w, h));
}

}  // namespace corvel::ui
