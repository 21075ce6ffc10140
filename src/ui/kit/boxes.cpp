/*
 * Lays out widgets by asking for sizes first and placing afterwards. minWidthOf and heightAt
 * measure a child, a box's heightFor and minWidth combine those figures, and arrange hands out
 * rectangles through place, which sets off the layout of nested boxes in turn. Children that are
 * null or hidden measure as zero. heightFor and arrange of one box have to agree on widths and
 * gaps, or children are cut off or leave holes.
 */
#include "ui/kit/boxes.h"
#include "ui/kit/qt_minimum.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace corvel::ui::kit {

namespace {

constexpr float kBorderPadding = 4;

// isHidden rather than isVisible: a child whose window is not on screen yet still takes up space.
bool shown(const QWidget* w) { return w != nullptr && !w->isHidden(); }

void place(QWidget* w, float x, float y, float width, float height) {
  if (!w) return;
  // The position is rounded to the nearest pixel and the size rounded up, so content is not cut by
  // a fraction: x 10.4 and width 20.2 become 10 and 21. Negative sizes become 0.
  const QRect r(int(std::lround(x)), int(std::lround(y)), std::max(0, int(std::ceil(width))),
                std::max(0, int(std::ceil(height))));
  const QSize old = w->size();
  if (w->geometry() != r) {
    w->setGeometry(r);
    // A widget that is not shown gets its resize event only when it is;
    // lay it out now so that its geometry holds before the first paint.
    if (!w->isVisible() && old != r.size()) {
      QResizeEvent event(r.size(), old);
      QCoreApplication::sendEvent(w, &event);
    }
  } else if (auto* box = qobject_cast<Box*>(w)) {
    // With the geometry unchanged Qt sends no resize event, yet something inside the box may have
    // changed, so it is laid out again directly.
    box->relayout();
  }
}

}  // namespace

float minWidthOf(const QWidget* w) {
  if (!shown(w)) return 0;
  // A Box is asked for its width alone; Box::minSize would work out a height as well.
  if (auto* box = qobject_cast<const Box*>(w)) return box->minWidth();
  if (auto* kw = qobject_cast<const Widget*>(w)) return float(kw->minSize().width());
  return float(QtMinimum(w).width());
}

float heightAt(const QWidget* w, float width) {
  if (!shown(w)) return 0;
  if (auto* box = qobject_cast<const Box*>(w)) return box->heightFor(width);
  // Rounded up as in place(), so the height is measured at the width the widget will really get:
  // 199.2 is measured as 200.
  if (w->hasHeightForWidth()) return float(w->heightForWidth(int(std::ceil(width))));
  if (auto* kw = qobject_cast<const Widget*>(w)) return float(kw->minSize().height());
  return float(QtMinimum(w).height());
}

QSizeF Box::minSize() const {
  // Before the first layout the width is 0, so the height is worked out for 600, or for the
  // minimum width when that is larger.
  const float w = width() > 0 ? float(width()) : std::max(minWidth(), 600.f);
  return {minWidth(), heightFor(w)};
}

int Box::heightForWidth(int width) const { return int(std::ceil(heightFor(float(width)))); }

void Box::resizeEvent(QResizeEvent* event) {
  arrange(float(event->size().width()), float(event->size().height()));
}

void Box::adopt(QWidget* child) {
  if (!child) return;
  // A widget made without a parent counts as hidden until shown; only one
  // hidden on purpose stays hidden here, also when this box is already on
  // screen (where Qt shows no new child by itself).
  const bool hiddenOnPurpose = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
  if (child->parentWidget() != this) child->setParent(this);
  if (!hiddenOnPurpose) child->show();
}

void VBox::setItems(std::vector<QWidget*> items) {
  items_ = std::move(items);
  for (QWidget* w : items_) adopt(w);
  // Comes after adopt(), which may show children: one still hidden would be given no room.
  relayout();
  updateGeometry();
  update();
}

float VBox::heightFor(float width) const {
  float h = 0;
  int n = 0;
  for (QWidget* w : items_) {
    if (!shown(w)) continue;
    h += heightAt(w, width);
    ++n;
  }
  // Gaps lie only between shown items: heights 20 and 30 with a hidden item between them and
  // spacing 8 give 58. With nothing shown the height is 0.
  return n > 0 ? h + spacing_ * float(n - 1) : 0;
}

float VBox::minWidth() const {
  float m = 0;
  for (QWidget* w : items_) m = std::max(m, minWidthOf(w));
  return m;
}

void VBox::arrange(float width, float) {
  float y = 0;
  for (QWidget* w : items_) {
    if (!shown(w)) continue;
    // Rounded up before it is added, so rows start on whole pixels when the spacing is whole: two
    // rows of 20.3 with spacing 4 start at 0 and 25.
    const float h = std::ceil(heightAt(w, width));
    place(w, 0, y, width, h);
    y += h + spacing_;
  }
}

Padded::Padded(QWidget* child, float top, float bottom, float left, float right, QWidget* parent)
    : Box(parent), child_(child), top_(top), bottom_(bottom), left_(left), right_(right) {
  adopt(child_);
}

float Padded::heightFor(float width) const {
  // The child is measured at the width left inside the padding: 200 with 10 on either side gives
  // 180. A hidden child still leaves the top and bottom padding.
  return top_ + bottom_ + heightAt(child_, std::max(0.f, width - left_ - right_));
}

float Padded::minWidth() const { return left_ + right_ + minWidthOf(child_); }

void Padded::arrange(float width, float height) {
  place(child_, left_, top_, std::max(0.f, width - left_ - right_), std::max(0.f, height - top_ - bottom_));
}

BorderBox::BorderBox(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* center,
                     QWidget* parent)
    : Box(parent), top_(top), bottom_(bottom), left_(left), right_(right), center_(center) {
  for (QWidget* w : {top_, bottom_, left_, right_, center_}) adopt(w);
}

// The width left for the centre once the shown sides have their minimum width and a gap: 400 with
// only a left side of 50 gives 346. heightFor measures the centre at this width, and arrange
// arrives at the same one.
float BorderBox::centerWidth(float width) const {
  float w = width;
  if (shown(left_)) w -= minWidthOf(left_) + kBorderPadding;
  if (shown(right_)) w -= minWidthOf(right_) + kBorderPadding;
  return std::max(0.f, w);
}

float BorderBox::heightFor(float width) const {
  float h = 0;
  if (shown(top_)) h += heightAt(top_, width) + kBorderPadding;
  if (shown(bottom_)) h += heightAt(bottom_, width) + kBorderPadding;
  // The middle row is as high as the tallest of left, centre and right.
  float middle = heightAt(center_, centerWidth(width));
  if (shown(left_)) middle = std::max(middle, heightAt(left_, minWidthOf(left_)));
  if (shown(right_)) middle = std::max(middle, heightAt(right_, minWidthOf(right_)));
  return h + middle;
}

float BorderBox::minWidth() const {
  float middle = minWidthOf(center_);
  if (shown(left_)) middle += minWidthOf(left_) + kBorderPadding;
  if (shown(right_)) middle += minWidthOf(right_) + kBorderPadding;
  return std::max({middle, minWidthOf(top_), minWidthOf(bottom_)});
}

// Top and bottom take their heights first and the middle row gets the rest. At height 100, with a
// top of 20 and a bottom of 10, the middle runs from 24 to 86. The sides then take their minimum
// widths from that row, and the centre fills what remains.
void BorderBox::arrange(float width, float height) {
  float y = 0, bottomY = height;
  if (shown(top_)) {
    const float h = std::ceil(heightAt(top_, width));
    place(top_, 0, 0, width, h);
    y = h + kBorderPadding;
  }
  if (shown(bottom_)) {
    const float h = std::ceil(heightAt(bottom_, width));
    place(bottom_, 0, height - h, width, h);
    bottomY = height - h - kBorderPadding;
  }
  const float middle = std::max(0.f, bottomY - y);
  float x = 0, right = width;
  if (shown(left_)) {
    const float w = minWidthOf(left_);
    place(left_, 0, y, w, middle);
    x = w + kBorderPadding;
  }
  if (shown(right_)) {
    const float w = minWidthOf(right_);
    place(right_, width - w, y, w, middle);
    right = width - w - kBorderPadding;
  }
  place(center_, x, y, std::max(0.f, right - x), middle);
}

Stack::Stack(std::vector<QWidget*> items, QWidget* parent) : Box(parent), items_(std::move(items)) {
  for (QWidget* w : items_) adopt(w);
}

float Stack::heightFor(float width) const {
  float h = 0;
  // The items share one rectangle, so the tallest decides the height.
  for (QWidget* w : items_) h = std::max(h, heightAt(w, width));
  return h;
}

float Stack::minWidth() const {
  float m = 0;
  for (QWidget* w : items_) m = std::max(m, minWidthOf(w));
  return m;
}

void Stack::arrange(float width, float height) {
  for (QWidget* w : items_) place(w, 0, 0, width, height);
}

namespace {

// Wheel units (120 a notch) to units of sideways travel.
constexpr float kUnitsPerWheelUnit = 40.f / 120.f;
constexpr float kBarHeight = 6;

// The position bar of a sideways scroller: a thumb that can be dragged.
class ScrollThumb : public QWidget {
 public:
  explicit ScrollThumb(HScroll* owner) : QWidget(owner), owner_(owner) {}

 protected:
  QRectF thumb() const {
    const float w = float(width());
    const float total = w + owner_->maxOffset();
    // The thumb covers the same share of the bar as the view does of the content, but at least 20.
    // A view of 300 over content of 900 gives a thumb of 100; at offset 300 of 600 it starts at x
    // 100.
    const float tw = std::max(20.f, w * w / total);
    const float x = owner_->maxOffset() > 0 ? owner_->offset() / owner_->maxOffset() * (w - tw) : 0;
    return QRectF(x, 2, tw, height() - 3);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r = thumb();
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(path, Theme::Get().Color("scrollBar").q());
  }
  void mousePressEvent(QMouseEvent* e) override {
    // The drag is measured from the press point and the offset at that moment, not from move to
    // move, so clamping at an end adds up no error.
    grab_ = float(e->position().x());
    start_ = owner_->offset();
    e->accept();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!(e->buttons() & Qt::LeftButton)) return;
    const QRectF r = thumb();
    const float travel = float(width() - r.width());
    // Thumb travel is scaled to content travel: with 200 of travel and a maximum offset of 600,
    // one pixel of drag scrolls 3.
    if (travel > 0) owner_->scrollTo(start_ + (float(e->position().x()) - grab_) / travel * owner_->maxOffset());
  }

 private:
  HScroll* owner_;
  float grab_ = 0, start_ = 0;
};

}  // namespace

HScroll::HScroll(QWidget* content, QWidget* parent) : Box(parent), content_(content) {
  adopt(content_);
  bar_ = new ScrollThumb(this);
  bar_->hide();
}

float HScroll::maxOffset() const { return std::max(0.f, float(content_->width()) - float(width())); }

bool HScroll::barShown() const { return !bar_->isHidden(); }

void HScroll::scrollTo(float x) {
  // Callers may pass any position; the range is enforced here. Scrolling only moves the content
  // and repaints the thumb, with no new layout.
  const float clamped = std::clamp(x, 0.f, maxOffset());
  if (clamped == offset_) return;
  offset_ = clamped;
  content_->move(int(std::lround(-offset_)), 0);
  bar_->update();
}

// Measured at the width the content will get, which is its minimum width when the view is
// narrower.
float HScroll::heightFor(float width) const { return heightAt(content_, std::max(width, minWidthOf(content_))); }

void HScroll::arrange(float width, float height) {
  const float cw = std::max(width, minWidthOf(content_));
  // A wider view shortens the range: content of 900 at offset 600 falls back to 200 when the view
  // grows from 300 to 700. The limit comes from cw, because maxOffset() reads the content's old
  // width until place() has run.
  offset_ = std::clamp(offset_, 0.f, std::max(0.f, cw - width));
  place(content_, -offset_, 0, cw, height);
  bar_->setGeometry(0, int(height - kBarHeight), int(std::ceil(width)), int(kBarHeight));
  bar_->setVisible(cw > width);
  // The bar lies over the bottom strip of the content, so it has to be on top to be seen and
  // dragged.
  bar_->raise();
}

void HScroll::wheelEvent(QWheelEvent* event) {
  const QPoint angle = event->angleDelta();
  float dx = float(angle.x());
  // Shift turns a vertical wheel into sideways scrolling.
  if (dx == 0 && (event->modifiers() & Qt::ShiftModifier)) dx = float(angle.y());
  if (dx == 0 || maxOffset() <= 0) {
    // An ignored event goes on to the parent, so plain vertical scrolling still works with the
    // pointer over this box.
    event->ignore();
    return;
  }
  // One notch of 120 moves the content by 40; a positive delta scrolls back towards the start.
  scrollTo(offset_ - dx * kUnitsPerWheelUnit);
  event->accept();
}

RectWidget::RectWidget(Rgba fill, QSizeF min, float radius, QWidget* parent)
    : Widget(parent), fill_(fill), min_(min), radius_(radius) {}

void RectWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (radius_ > 0) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.fillPath(path, fill_.q());
  } else {
    p.fillRect(rect(), fill_.q());
  }
}

LineLabel::LineLabel(TextObject text, QWidget* parent) : Widget(parent), text_(std::move(text)) {
  // The text is painted in the label's own coordinates, so any position it came with is dropped.
  text_.pos = QPointF(0, 0);
}

void LineLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawText(p, text_);
}

}  // namespace corvel::ui::kit

namespace corvel::ui::kit {

// These widgets leave the wheel to their parents, so a scroll container around them gets it;
// HScroll has its own handler.
void Box::wheelEvent(QWheelEvent* event) { event->ignore(); }
void RectWidget::wheelEvent(QWheelEvent* event) { event->ignore(); }
void LineLabel::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace corvel::ui::kit
