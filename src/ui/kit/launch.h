// The launch overlay: the wordmark arrives in four strips over 2.2 s on the
// window background, then everything fades away to reveal the window. A tap
// ends it at once.
#pragma once

#include <QImage>
#include <QRectF>
#include <array>
#include <functional>
#include <memory>

#include "ui/kit/animation.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

class LaunchScreen : public Widget {
  Q_OBJECT
 public:
  // The strips start invisible on an opaque background; the wordmark is
  // decoded and cut once the overlay is on a shown window. `done` runs once,
  // when the overlay is gone.
  LaunchScreen(QWidget* canvas, std::function<void()> done);
  ~LaunchScreen() override;

  // Sizes the overlay to the canvas and raises it over the canvas's children.
  void showOver();
  // Plays the 2.2 s animation; its end calls finish.
  void play();
  // Stops the animation, removes the overlay, releases the pictures and runs
  // `done`; later calls do nothing.
  void finish();
  // Recomputes the strips and background for `t` and repaints.
  void refresh();

  struct Strip {
    QImage image;
    float translucency = 1;
    QRectF rect;
    bool visible = false;
  };
  struct Bounds {
    float left, width;
  };

  float t = 0;  // animation time in ms, 0 to 2200
  const std::array<Strip, 4>& strips() const { return parts_; }
  const std::array<Bounds, 4>& bounds() const { return bounds_; }
  Rgba background() const { return bg_; }
  int px() const { return px_; }
  bool finished() const { return !done_; }
  float totalWidth() const { return bounds_[3].left + bounds_[3].width; }

 protected:
  void tapped(QPointF) override;
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void prepare();
  void layout(float w, float h);

  QWidget* canvas_;
  Rgba bg_ = colorBackground;
  std::array<Strip, 4> parts_;
  std::array<QImage, 4> scaled_;
  int px_ = 0;
  int wipeRight_ = -1;
  std::array<Bounds, 4> bounds_{};
  std::unique_ptr<Animation> anim_;
  std::function<void()> done_;
};

// The launch curves, x clamped to [0, 1].
double easeOutCubic(double x);
double easeInOutCubic(double x);
double easeOutBack(double x);

}  // namespace corvel::ui::kit
