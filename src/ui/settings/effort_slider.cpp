/*
 * Draws a vertical stepped slider and turns pointer and key input into a step. Two values carry
 * its state: index is the chosen step and pos the fractional position being drawn, and they differ
 * during a drag or a glide. Taps, keys and the end of a drag go through set(), which starts the
 * glide and reports a new step, while dragTo() moves pos alone. drawn() works out the shapes from
 * size and state, and paintEvent() paints them.
 */
#include "ui/settings/effort_slider.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/kit/easing.h"

namespace corvel::ui {

namespace {

constexpr kit::Rgba kThumb = kit::Opaque(0xF4F4F4);
constexpr kit::Rgba kThumbOff = kit::Opaque(0x777777);
constexpr kit::Rgba kShadow = kit::WithAlpha(0x000000, 0x33);
constexpr kit::Rgba kDotReached = kit::WithAlpha(0x111111, 89);
constexpr kit::Rgba kDotAhead = kit::WithAlpha(0xFFFFFF, 0x55);

QColor ToQ(kit::Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

}  // namespace

StepSlider::StepSlider(int steps, int index, bool disabled, std::function<void(int)> onChanged, QWidget* parent)
    : kit::Widget(parent),
      steps(steps),
      index(index),
      pos(float(index)),
      disabled(disabled),
      onChanged(std::move(onChanged)) {
  setCursor(disabled ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

StepSlider::~StepSlider() = default;

float StepSlider::centreOf(float p) const {
  const float h = float(height());
  // The thumb's centre keeps 19 from both ends. At height 202 the run is 164, so with 3 steps step
  // 1 lies at 202 - 19 - 164 / 2 = 101. The floor of 1 matters to stepAt(), which divides by the
  // same run.
  const float run = std::max(1.f, h - 38);
  const int k = steps - 1;
  // A single step would divide by zero below; it rests at the bottom.
  if (k <= 0) return h - 19;
  return h - 19 - run * p / float(k);
}

float StepSlider::stepAt(float y) const {
  const int k = steps - 1;
  if (k <= 0) return 0;
  const float h = float(height());
  const float run = std::max(1.f, h - 38);
  // The inverse of centreOf(). Positions beyond the ends are clamped, so a drag may leave the
  // slider and pos stays in range.
  return std::clamp((h - 19 - y) / run * float(k), 0.f, float(k));
}

void StepSlider::set(int step) {
  if (disabled) return;
  step = std::clamp(step, 0, std::max(0, steps - 1));
  // Glides even when the step is unchanged: a drag let go at 1.2 on step 1 has to settle back to
  // 1.
  glide(float(step));
  if (step != index) {
    // Stored before the callback, so an owner that reads index there sees the new step.
    index = step;
    if (onChanged) onChanged(step);
  }
}

bool StepSlider::key(int qtKey) {
  switch (qtKey) {
    // Counts from index, not pos, so quick presses add up while the thumb is still gliding.
    case Qt::Key_Up: set(index + 1); return true;
    case Qt::Key_Down: set(index - 1); return true;
    case Qt::Key_Home: set(0); return true;
    case Qt::Key_End: set(steps - 1); return true;
    default: return false;
  }
}

void StepSlider::tapAt(QPointF at) { set(int(std::round(stepAt(float(at.y()))))); }

void StepSlider::dragTo(QPointF at) {
  if (disabled) return;
  // A glide left running would go on writing pos against the pointer.
  kit::StopAnimation(anim_);
  dragging = true;
  pos = stepAt(float(at.y()));
  update();
}

void StepSlider::dragEnd() {
  dragging = false;
  set(int(std::round(pos)));
  update();
}

void StepSlider::glide(float target) {
  // Captured now, so a glide begun midway through another starts where the thumb stands.
  const float start = pos;
  kit::StartAnimation(anim_, this, std::chrono::milliseconds(240), [](double t) { return double(kit::easeOutQuint(float(t))); },
                      [this, start, target](double t) {
                        pos = start + (target - start) * float(t);
                        update();
                      });
}

void StepSlider::fadeHover(float target) {
  const float start = hover;
  kit::StartAnimation(hoverAnim_, this, std::chrono::milliseconds(140), kit::curveEaseInOut,
                      [this, start, target](double t) {
                        hover = start + (target - start) * float(t);
                        update();
                      });
}

void StepSlider::mouseIn(QPointF) {
  if (!disabled) fadeHover(1);
}

void StepSlider::mouseOut() { fadeHover(0); }

void StepSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  pressAt_ = event->position();
}

void StepSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  // Movement under 2 pixels still counts as a tap. Once a drag has begun, smaller moves are
  // followed too.
  if (!dragging && (event->position() - pressAt_).manhattanLength() < 2) return;
  dragTo(event->position());
}

void StepSlider::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  if (dragging) {
    dragEnd();
  } else if (rect().contains(event->position().toPoint())) {
    tapAt(event->position());
  }
}

StepSlider::Drawn StepSlider::drawn() const {
  Drawn d;
  const float w = float(width()), h = float(height());
  d.track = QRectF((w - 38) / 2, 0, 38, h);
  const float c = centreOf(pos);
  // Reaches from the thumb's top edge to the bottom: with c = 101 and h = 202 it starts at 82 and
  // is 120 high.
  d.fill = QRectF(d.track.x(), c - 19, 38, h - c + 19);
  for (int i = 0; i < steps; ++i) {
    d.dots.push_back(QRectF(w / 2 - 3, centreOf(float(i)) - 3, 6, 6));
    // The 0.01 keeps a dot lit when rounding leaves pos a little below its step.
    d.dotColors.push_back(!disabled && float(i) <= pos + 0.01f ? kDotReached : kDotAhead);
  }
  const float dia = dragging ? 31.5f : 30 + hover;
  d.thumb = QRectF(w / 2 - dia / 2, c - dia / 2, dia, dia);
  d.shadow = d.thumb.translated(0, 2);
  d.thumbColor = disabled ? kThumbOff : kThumb;
  d.fillShown = d.shadowShown = !disabled;
  return d;
}

void StepSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const Drawn d = drawn();
  p.setBrush(ToQ(kit::colorTrack));
  p.drawRoundedRect(d.track, 19, 19);
  if (d.fillShown) {
    p.setBrush(ToQ(kit::colorAccent));
    p.drawRoundedRect(d.fill, 19, 19);
  }
  for (std::size_t i = 0; i < d.dots.size(); ++i) {
    p.setBrush(ToQ(d.dotColors[i]));
    p.drawEllipse(d.dots[i]);
  }
  if (d.shadowShown) {
    p.setBrush(ToQ(kShadow));
    p.drawEllipse(d.shadow);
  }
  p.setBrush(ToQ(d.thumbColor));
  p.drawEllipse(d.thumb);
}

}  // namespace corvel::ui
