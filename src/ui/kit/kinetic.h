// Kinetic scrolling: scroll containers that scroll by each wheel step and,
// when a fast stream of steps stops, keep gliding in the same direction with
// a speed that decays exponentially. Only one container of a window glides
// at a time.
//
// `Kinetic` is the glide as pure logic over an explicit clock; `KineticScroll`
// is the scroll container (content moved by blitting the viewport, so a step
// repaints only the exposed strip); `KineticHub` keeps a window's active
// container and steps it once per animation frame.
#pragma once

#include <QAbstractScrollArea>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QWheelEvent;

namespace corvel::ui::kit {

using KineticClock = std::chrono::steady_clock;
using KineticTime = KineticClock::time_point;

// A wheel event's deltas in scroll units: a touchpad's pixel deltas as they
// stand, else 10 units per wheel notch (Qt's 120 angle units). Positive
// deltas scroll towards the start (up, left).
QPointF wheelDelta(QPoint angleDelta, QPoint pixelDelta);

struct KineticSample {
  KineticTime at;
  double dx = 0, dy = 0;
};

// One container's recent wheel steps and glide speed.
class Kinetic {
 public:
  static constexpr auto kWindow = std::chrono::milliseconds(100);  // samples kept
  static constexpr auto kGap = std::chrono::milliseconds(200);     // a longer gap starts a new stream
  static constexpr auto kQuiet = std::chrono::milliseconds(45);    // release after this without a step
  static constexpr double kMinSpan = 0.02;                         // seconds of samples for a glide
  static constexpr double kMaxSpeed = 7000;                        // per axis, units per second
  static constexpr double kMinSpeed = 80;                          // combined, to start a glide
  static constexpr double kTau = 0.325;                            // decay time constant, seconds
  static constexpr double kMaxStep = 0.05;                         // longest glide step, seconds
  static constexpr double kStopSpeed = 12;                         // a glide ends below this

  // What a release that starts a glide reports.
  struct Released {
    double speed = 0;  // combined, units per second
    int events = 0;
    double spanMs = 0;
  };

  // Records a wheel step at `now`: ends a glide, drops a stream older than
  // the gap, keeps the last 100 ms of samples.
  void step(KineticTime now, double dx, double dy);
  // The per-frame check while not gliding: after 45 ms without a step the
  // samples are released. Returns the release when it starts a glide.
  std::optional<Released> releaseIfQuiet(KineticTime now);
  // Drops the samples and, unless too few or too brief, starts a glide at
  // their speed. Returns the release when it starts a glide.
  std::optional<Released> release(bool tooFew);
  // Decays the speed over `dt` seconds and returns the distance covered,
  // with the sign of wheel deltas (positive towards the start).
  QPointF glide(double dt);
  // Ends a glide: not gliding, no speed.
  void stop();

  bool gliding() const { return gliding_; }
  double vx() const { return vx_; }
  double vy() const { return vy_; }
  double speed() const;
  const std::deque<KineticSample>& samples() const { return samples_; }

  static double clampSpeed(double v);

 private:
  std::deque<KineticSample> samples_;
  double vx_ = 0, vy_ = 0;
  bool gliding_ = false;
};

enum class ScrollDirection { Both, Horizontal, Vertical, None };

class KineticHub;

// A scroll container with kinetic wheel scrolling. The content is a child of
// the viewport, sized to the viewport along an axis that does not scroll and
// to at least its minimum size along one that does.
class KineticScroll : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit KineticScroll(QWidget* content, ScrollDirection direction = ScrollDirection::Vertical,
                         QWidget* parent = nullptr);
  ~KineticScroll() override;

  QWidget* content() const { return content_; }
  ScrollDirection direction() const { return direction_; }
  void setDirection(ScrollDirection direction);

  // The scroll offset: the content's point shown at the viewport's top left.
  QPointF offset() const { return offset_; }
  // Moves to `offset` clamped to the ends; true when the offset changed.
  bool setOffset(QPointF offset);
  // Scrolls as a wheel step does: positive deltas towards the start; a
  // container that overflows only sideways takes a vertical delta sideways.
  // True when the offset changed.
  bool scrollBy(QPointF delta);
  // The largest offset on each axis.
  QPointF maxOffset() const;

  // The container's own minimum size (the content's does not count).
  void setMinSize(QSizeF size);
  QSizeF minSize() const { return minSize_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // A wheel step in scroll units, as the wheel handler receives it.
  void scrolled(QPointF delta);

  Kinetic& kinetic() { return kinetic_; }
  const Kinetic& kinetic() const { return kinetic_; }
  // The hub of this container's window (made on first use).
  KineticHub& hub();

  // Sizes the content again (after its minimum size changed).
  void relayout();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void syncBars();
  void moveContent();
  QSizeF contentMin() const;

  QWidget* content_;
  ScrollDirection direction_;
  QPointF offset_;
  QSizeF minSize_;
  Kinetic kinetic_;
  QPointer<KineticHub> hub_;
  bool syncing_ = false;
};

// A window's kinetic state: the container that received the latest wheel
// step, stepped once per animation frame while it holds samples or glides.
class KineticHub : public QObject {
  Q_OBJECT
 public:
  // The hub of `widget`'s window, made as a child of that window on first use.
  static KineticHub& of(QWidget* widget);

  explicit KineticHub(QObject* parent = nullptr);
  ~KineticHub() override;

  // The clock that stamps wheel steps and frames (tests set a manual one).
  std::function<KineticTime()> clock = [] { return KineticClock::now(); };

  // A wheel step on `scroll`: ends another container's glide, makes this
  // one the active one, records the step and scrolls by it.
  void scrolled(KineticScroll& scroll, QPointF delta);
  // One frame: glides the active container by the smaller of `sincePrevious`
  // and 0.05 s, or releases its samples once 45 ms have passed without a step.
  void frame(KineticTime now, std::chrono::nanoseconds sincePrevious);

  KineticScroll* active() const { return active_; }
  // True while frames are being stepped.
  bool running() const;

 private:
  class Ticker;
  void tick();
  void ensureRunning();

  QPointer<KineticScroll> active_;
  std::unique_ptr<Ticker> ticker_;
  KineticTime lastFrame_{};
};

}  // namespace corvel::ui::kit
