// The model menu's stepped vertical slider: one step per reasoning-effort
// level, the lowest at the bottom. Taps, drags and four keys move it; the
// thumb glides to a new step. What a step means is its owner's business.
#pragma once

#include <QColor>
#include <QRectF>
#include <functional>
#include <memory>
#include <vector>

#include "ui/kit/animation.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace corvel::ui {

class StepSlider : public kit::Widget {
  Q_OBJECT
 public:
  // A slider of `steps` steps resting on `index`.
  StepSlider(int steps, int index, bool disabled, std::function<void(int)> onChanged, QWidget* parent = nullptr);
  ~StepSlider() override;

  int steps = 1;
  int index = 0;
  float pos = 0;    // the drawn thumb position in steps
  float hover = 0;  // 0…1
  bool dragging = false;
  bool disabled = false;
  std::function<void(int)> onChanged;

  // Clamps the step, glides to it, and reports it when it is new; nothing
  // when disabled.
  void set(int step);
  // Up, Down, Home and End move the slider and are taken (also when it is
  // disabled); every other key is declined.
  bool key(int qtKey);

  // The step a vertical position points at (unrounded), 0…steps-1.
  float stepAt(float y) const;
  // The centre of step p at the current height.
  float centreOf(float p) const;

  // The drawing objects at the current size and state.
  struct Drawn {
    QRectF track, fill, thumb, shadow;
    std::vector<QRectF> dots;
    std::vector<kit::Rgba> dotColors;
    kit::Rgba thumbColor;
    bool fillShown = true, shadowShown = true;
  };
  Drawn drawn() const;
  QSizeF minSize() const override { return {38, 202}; }

  // Pointer handling as the toolkit reports it (positions in the slider).
  void tapAt(QPointF at);
  void dragTo(QPointF at);
  void dragEnd();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseIn(QPointF) override;
  void mouseOut() override;
  void paintEvent(QPaintEvent*) override;

 private:
  void glide(float target);
  void fadeHover(float target);
  std::unique_ptr<kit::Animation> anim_, hoverAnim_;
  bool pressed_ = false;
  QPointF pressAt_;
};

}  // namespace corvel::ui
