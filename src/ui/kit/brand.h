// The product's ring mark, the work ring it animates while the agent works,
// the ring art behind both, the embedded brand pictures and `columnLayout`.
#pragma once

#include <QImage>
#include <QSizeF>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/animation.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

using MarkClock = std::chrono::steady_clock;
using MarkTime = MarkClock::time_point;

// --- Embedded pictures -----------------------------------------------------

// A decoded embedded picture ("corvel-logo.png"); a missing or broken one is
// a build fault and stops the program.
QImage brandPicture(const QString& file);
// An embedded picture's size, read from its header without decoding it.
QSize brandPictureSize(const QString& file);
// "corvel-ring.png", decoded (callers keep what they resample from it).
QImage brandRing();
// Frame `index` (0..63) of the intro sprite sheet; the sheet is decoded and
// cut on first use and held until releaseIntroFrames.
QImage introFrame(int index);
void releaseIntroFrames();
// The picture resampled to w x h pixels with the Catmull-Rom kernel.
QImage scaleTo(const QImage& picture, int w, int h);
// Device pixels that `units` span on the widget's window; 0 when the widget
// is not on a shown window.
int devicePixels(const QWidget* widget, float units);

// An embedded picture drawn whole, aspect ratio kept and centred. Only a
// copy resampled to the drawn size is held: the picture is decoded when it
// is first drawn, and again only when the drawn size changes.
class BrandImage : public Widget {
  Q_OBJECT
 public:
  BrandImage(const QString& file, QSizeF minimum, QWidget* parent = nullptr);
  QSizeF minSize() const override { return min_; }
  void setMinSize(QSizeF size);
  // What was last drawn (null before the first paint).
  const QImage& drawn() const { return drawn_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString file_;
  QSize size_;  // the picture's own pixels
  QImage drawn_;
  QSizeF min_;
};

// --- Ring art ----------------------------------------------------------------

// Renders an SVG fragment of the 120-unit design space into a transparent
// px x px picture, scaled by `scale` about the centre.
QImage drawLayer(const std::string& fragment, int px, double scale);

// The ring's fragments in the design space.
std::string spinnerFragment();
std::string gapDotFragment();
std::string glyphFragment(const std::string& state);

// Cached ring pictures of one pixel size; never shrinks.
class RingArt {
 public:
  explicit RingArt(int px) : px(px) {}
  using Slots = std::array<QImage, 72>;

  // The fragment turned by `angle`, in 5-degree steps.
  const QImage& turned(Slots& cache, const std::string& fragment, double angle);
  // The full ring in a colour ("#FFB000").
  const QImage& full(const std::string& color);
  // A state's glyph at a scale rounded to two decimals.
  const QImage& icon(const std::string& state, double scale);

  const int px;
  Slots spin;
  Slots dots;
  std::map<std::string, QImage> closed;
  std::map<std::string, QImage> icons;
};

// The task marks' shared ring art by pixel size.
std::shared_ptr<RingArt> taskMarkArt(int px);

// --- Work ring ---------------------------------------------------------------

struct Fade {
  double from = 0, to = 0;
  MarkTime at{};
  std::chrono::milliseconds length{0};
  double value(MarkTime now) const;
  bool done(MarkTime now) const { return now - at >= length; }
};

struct GlyphLayer {
  std::string state;
  MarkTime at;
  bool leaving = false;
};

// The dots' pulse: brighten for 0.4 of the period, dim for the rest.
double thinkOpacity(double x);

class WorkRing {
 public:
  std::shared_ptr<RingArt> art;
  std::string state;
  double angle = 0;
  MarkTime last{}, drawn{};
  Fade open, full;
  std::string fullColor;
  std::vector<GlyphLayer> glyphs;
  MarkTime thinkOrigin{};

  void change(const std::string& state, bool reset, MarkTime now);
  struct Frame {
    std::optional<QImage> picture;
    bool finished = false;
  };
  Frame frame(MarkTime now);
};

// --- Mark ----------------------------------------------------------------------

class CorvelMark : public Widget {
  Q_OBJECT
 public:
  explicit CorvelMark(float size, QWidget* parent = nullptr);
  ~CorvelMark() override;

  int pixels();
  using QWidget::resize;
  void resize(float size);
  void showBrand();
  void intro();
  void setState(const std::string& name);
  void tick();
  // Stops and detaches the running animation (shutdown).
  void stop();

  QSizeF minSize() const override { return {size_, size_}; }
  const std::string& state() const { return state_; }
  const WorkRing& work() const { return work_; }
  const QImage& shown() const { return shown_; }
  int px() const { return px_; }
  bool animating() const { return anim_ && anim_->state() == QAbstractAnimation::Running; }
  // The time source of the ring's frames (tests pass their manual clock).
  std::function<MarkTime()> clock = [] { return MarkClock::now(); };

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void display(const QImage& picture);

  float size_;
  std::string state_ = "brand";
  std::unique_ptr<Animation> anim_;
  int px_ = 0;
  QImage brand_;
  std::array<QImage, 64> introAt_;
  WorkRing work_;
  QImage shown_;
};

// --- Column layout -------------------------------------------------------------

// Centres a column of at most `width` with `inset` on every side.
struct ColumnLayout {
  float width;
  float inset;
  QSizeF MinSize(const std::vector<QWidget*>& objects) const;
  void Layout(const std::vector<QWidget*>& objects, QSizeF size) const;
};

}  // namespace corvel::ui::kit
