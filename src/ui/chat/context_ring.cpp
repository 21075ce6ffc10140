/*
 * Draws a small ring gauge of token use and words the tooltip that goes with it. set() turns the
 * two counts into an angle, paintEvent() draws a full ring in the text colour and lays the accent
 * arc over it, and the mouse handlers show or hide the text from describe(). Painting only reads
 * box_ and fillAngle_, so code that changes either must call update().
 */
#include "ui/chat/context_ring.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include <fmt/format.h>

#include "agent/context_budget.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"

namespace corvel::ui {
namespace {

constexpr float kArc = 16;
constexpr float kCutOut = 0.76f;  // inner radius over outer radius

// A ring sector from 12 o'clock, clockwise through `degrees`.
QPainterPath RingArc(const QRectF& box, float degrees) {
  QPainterPath path;
  if (degrees <= 0) return path;
  const QPointF c = box.center();
  const qreal r = box.width() / 2, inner = r * kCutOut;
  const QRectF outerBox(c.x() - r, c.y() - r, 2 * r, 2 * r);
  const QRectF innerBox(c.x() - inner, c.y() - inner, 2 * inner, 2 * inner);
  // A full turn takes both ellipses; the odd-even rule leaves their overlap, the hole, unpainted.
  if (degrees >= 360) {
    path.addEllipse(outerBox);
    path.addEllipse(innerBox);
    path.setFillRule(Qt::OddEvenFill);
    return path;
  }
  // Qt counts angles counterclockwise from 3 o'clock, so 90 is the top and a negative sweep runs
  // clockwise; the inner arc sweeps back to close the band.
  path.arcMoveTo(outerBox, 90);
  path.arcTo(outerBox, 90, -degrees);
  path.arcTo(innerBox, 90 - degrees, degrees);
  path.closeSubpath();
  return path;
}

}  // namespace

ContextRing::ContextRing(QWidget* parent) : kit::Widget(parent) { setMouseTracking(true); }

void ContextRing::set(long long used, long long window) {
  used_ = used;
  window_ = window;
  float share = 0;
  if (window > 0) share = std::min(1.0f, float(used) / float(window));
  const float angle = 360 * share;
  if (angle != fillAngle_) {
    fillAngle_ = angle;
    update();
  }
  // Outside the angle check, since the counts can change while a full ring stays at 360.
  if (tips && tips->anchor() == this) tips->place(this, describe());
}

QString ContextRing::describe() const {
  std::string out;
  if (window_ <= 0) {
    out = "Context usage\nAvailable once a model is selected";
  } else {
    // Rounded down: 1999 of 2000 gives 99.
    const long long percent = std::min<long long>(100, used_ * 100 / window_);
    out = fmt::format("{}% of the context used\n{} of {} tokens", percent, agent::Tokens(used_), agent::Tokens(window_));
  }
  if (plan.FiveHour != 0 || plan.Week != 0) {
    out += fmt::format("\nClaude plan: {:.0f}% of the 5 h window \u00b7 {:.0f}% of the week", plan.FiveHour * 100,
                       plan.Week * 100);
  }
  return QString::fromStdString(out);
}

void ContextRing::mouseIn(QPointF) {
  if (tips) tips->show(this, describe());
}

void ContextRing::mouseOut() {
  if (tips) tips->hide();
}

void ContextRing::resizeEvent(QResizeEvent*) {
  const QRectF box((width() - kArc) / 2, (height() - kArc) / 2, kArc, kArc);
  if (box != box_) {
    box_ = box;
    update();
  }
}

void ContextRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kit::colorText.q());
  p.drawPath(RingArc(box_, 360));
  p.setBrush(kit::colorAccent.q());
  p.drawPath(RingArc(box_, fillAngle_));
}

}  // namespace corvel::ui
