/*
 * Takes a tooltip from a delayed start through layout to a fade. `show` only arms the delay; when
 * that runs out, `place` measures the lines, positions the box and starts fading in, and `hide`
 * cancels the delay and fades out. The box and its text are both coloured from the one opacity in
 * alpha_, so each fade step recolours the lines and repaints. A new fade starts from the current
 * opacity, so interrupting one causes no jump.
 */
#include "ui/kit/tooltip.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "ui/kit/measure.h"
#include "ui/kit/sheet.h"

namespace corvel::ui::kit {

namespace {

using std::chrono::milliseconds;

constexpr float kTextSize = 12.5f;

// Rounds to the nearest quarter, so 0.6 becomes 0.5; text colour then changes in a few steps
// during a fade.
float Quarter(float a) { return std::floor(4 * a + 0.5f) / 4; }

Rgba LineColor(size_t i, float alpha) { return Scaled(i == 0 ? colorText : colorMuted, Quarter(alpha)); }

}  // namespace

class TipLayer::Box : public QWidget {
 public:
  Box(TipLayer& tip, QWidget* canvas) : QWidget(canvas), tip_(tip) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without an explicit hide, a child made before its parent is shown would appear along with
    // it.
    QWidget::hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-unit inset keeps the whole 1-unit border inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, tip_.boxFill().q());
    painter.strokePath(path, QPen(tip_.boxBorder().q(), 1));
    for (const TextObject& line : tip_.lines()) drawText(painter, line);
  }

 private:
  TipLayer& tip_;
};

TipLayer::TipLayer(QWidget* canvas) : QObject(canvas), canvas_(canvas), boxWidget_(new Box(*this, canvas)) {}

TipLayer::~TipLayer() {
  StopAnimation(anim_);
  StopAnimation(delay_);
  // If the canvas deleted the box first, the pointer is null and this does nothing.
  delete boxWidget_.data();
}

QWidget* TipLayer::layer() const { return boxWidget_; }

Rgba TipLayer::boxFill() const { return Scaled(colorButton, alpha_); }

Rgba TipLayer::boxBorder() const { return Scaled(colorMenuBorder, alpha_); }

void TipLayer::show(QWidget* anchor, const QString& text) {
  StopAnimation(delay_);
  // The anchor may be destroyed during the delay; the pointer then turns null and no tooltip
  // appears.
  QPointer<QWidget> target(anchor);
  StartAnimation(delay_, this, milliseconds(220), curveLinear, [this, target, text](double v) {
    // The animation serves as a timer, so only its last step acts.
    if (v < 1) return;
    StopAnimation(delay_);
    if (target) place(target, text);
  });
}

void TipLayer::place(QWidget* anchor, const QString& text) {
  if (!anchor || !boxWidget_) return;
  anchor_ = anchor;
  lines_.clear();
  double y = 6, widest = 0;
  const QStringList parts = text.split('\n');
  for (qsizetype i = 0; i < parts.size(); ++i) {
    TextObject line = textLine(parts[i], LineColor(size_t(i), alpha_), kTextSize);
    line.pos = QPointF(10, y);
    y += line.size.height();
    widest = std::max(widest, line.size.width());
    lines_.push_back(std::move(line));
  }
  const double bw = 20 + widest, bh = y - 6 + 12;

  const QPoint at = canvas_->mapFromGlobal(anchor->mapToGlobal(QPoint(0, 0)));
  const double W = canvas_->width(), H = canvas_->height();
  double x = at.x() + (anchor->width() - bw) / 2;
  x = std::min(x, W - bw - 8);
  // Applied last, so a box wider than the window keeps its left edge visible.
  x = std::max(x, 8.0);
  double top = at.y() - bh - 8;
  if (top < 8) top = at.y() + anchor->height() + 8;
  // Kept inside the window when neither above nor below has room.
  top = std::max(8.0, std::min(top, H - bh - 8));
  box_ = QRectF(x, top, bw, bh);

  boxWidget_->setGeometry(QRect(int(std::lround(x)), int(std::lround(top)), int(std::ceil(bw)), int(std::ceil(bh))));
  // Above the window's content, under any sheet that is shown.
  boxWidget_->raise();
  // Children are kept in stacking order, so the first visible sheet found is the lowest one.
  for (QObject* child : canvas_->children()) {
    auto* sheet = qobject_cast<Sheet*>(child);
    if (sheet && sheet->isVisible()) {
      boxWidget_->stackUnder(sheet);
      break;
    }
  }
  boxWidget_->show();
  boxWidget_->update();
  fade(1);
}

void TipLayer::hide() {
  StopAnimation(delay_);
  anchor_ = nullptr;
  if (boxWidget_ && boxWidget_->isVisible()) fade(0);
}

void TipLayer::fade(float target) {
  const float from = alpha_;
  StartAnimation(anim_, this, milliseconds(120), curveEaseOut, [this, from, target](double v) {
    alpha_ = from + (target - from) * float(v);
    applyAlpha();
    if (v >= 1 && target == 0) {
      StopAnimation(anim_);
      if (boxWidget_) boxWidget_->hide();
    }
  });
}

void TipLayer::applyAlpha() {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Rgba c = LineColor(i, alpha_);
    if (lines_[i].color != c) lines_[i].color = c;
  }
  if (boxWidget_) boxWidget_->update();
}

}  // namespace corvel::ui::kit
