/*
 * Turns wheel steps into scrolling and, after a fast stream of them, into a decaying glide. A
 * wheel event goes from the container to its window's hub, which records a sample, moves the
 * content at once and starts a ticker. Each tick either waits for the stream to fall quiet and
 * releases it as a speed, or moves the container by the distance glided since the last tick. The
 * container's offset_ is the exact position; the scroll bars and the content's pixel position are
 * rounded from it. The ticker stops once the active container neither glides nor holds samples.
 */
#include "ui/kit/kinetic.h"

#include <QAbstractAnimation>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "platform/devlog.h"
#include "ui/kit/animation.h"
#include "ui/kit/easing.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

namespace {

bool ScrollsX(ScrollDirection d) { return d == ScrollDirection::Both || d == ScrollDirection::Horizontal; }
bool ScrollsY(ScrollDirection d) { return d == ScrollDirection::Both || d == ScrollDirection::Vertical; }

}  // namespace

QPointF wheelDelta(QPoint angleDelta, QPoint pixelDelta) {
  // Pixel deltas replace the angle on both axes, even where one of them is zero.
  if (!pixelDelta.isNull()) return QPointF(pixelDelta);
  return QPointF(angleDelta) * (10.0 / 120.0);
}

// --- Kinetic ---------------------------------------------------------------

double Kinetic::clampSpeed(double v) { return std::clamp(v, -kMaxSpeed, kMaxSpeed); }

double Kinetic::speed() const { return std::hypot(vx_, vy_); }

void Kinetic::stop() {
  gliding_ = false;
  vx_ = vy_ = 0;
}

void Kinetic::step(KineticTime now, double dx, double dy) {
  stop();
  // Must run before the push, while back() is still the previous step.
  if (!samples_.empty() && now - samples_.back().at > kGap) samples_.clear();
  samples_.push_back({now, dx, dy});
  while (samples_.size() > 1 && now - samples_.front().at > kWindow) samples_.pop_front();
}

std::optional<Kinetic::Released> Kinetic::releaseIfQuiet(KineticTime now) {
  if (gliding_ || samples_.empty() || now - samples_.back().at <= kQuiet) return std::nullopt;
  // A quiet stream needs four samples to glide; release itself accepts three.
  return release(samples_.size() < 4);
}

std::optional<Kinetic::Released> Kinetic::release(bool tooFew) {
  const int n = int(samples_.size());
  if (n == 0) return std::nullopt;
  const double span = Seconds(samples_.back().at - samples_.front().at);
  double sx = 0, sy = 0;
  // Starts at 1 because the first step's distance was covered before the span begins: ten steps of
  // 10 over 80 ms count as 90 units, or 1125 per second.
  for (size_t i = 1; i < samples_.size(); ++i) {
    sx += samples_[i].dx;
    sy += samples_[i].dy;
  }
  // Cleared even when no glide follows, so that a stream is judged once and the hub can go idle.
  samples_.clear();
  // The minimum span also keeps the divisions below away from zero.
  if (tooFew || n < 3 || span < kMinSpan) return std::nullopt;
  vx_ = clampSpeed(sx / span);
  vy_ = clampSpeed(sy / span);
  // Tested after each axis is clamped, so the combined speed can still reach about 9,900 on a
  // diagonal.
  if (speed() < kMinSpeed) {
    vx_ = vy_ = 0;
    return std::nullopt;
  }
  gliding_ = true;
  return Released{speed(), n, span * 1000};
}

QPointF Kinetic::glide(double dt) {
  if (dt <= 0) return {0, 0};
  const double k = std::exp(-dt / kTau);
  const double ox = vx_, oy = vy_;
  vx_ *= k;
  vy_ *= k;
  // The integral of the decaying speed over dt, so the distance does not depend on how time is cut
  // into frames. From 1000 units per second a glide can cover at most 325 units.
  return {ox * kTau * (1 - k), oy * kTau * (1 - k)};
}

// --- KineticScroll ---------------------------------------------------------

KineticScroll::KineticScroll(QWidget* content, ScrollDirection direction, QWidget* parent)
    : QAbstractScrollArea(parent), content_(content), direction_(direction) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  viewport()->installEventFilter(this);
  if (content_) {
    // The viewport now owns the content and deletes it with the container.
    content_->setParent(viewport());
    content_->move(0, 0);
    content_->installEventFilter(this);
  }
  setDirection(direction);
}

KineticScroll::~KineticScroll() = default;

void KineticScroll::setDirection(ScrollDirection direction) {
  direction_ = direction;
  setVerticalScrollBarPolicy(ScrollsY(direction) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(ScrollsX(direction) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  relayout();
}

QSizeF KineticScroll::contentMin() const {
  if (!content_) return {0, 0};
  if (auto* w = qobject_cast<const Widget*>(content_)) return w->minSize();
  QSize s = content_->minimumSizeHint();
  // Without a layout the hint can be invalid, with negative sides; the max below turns a side
  // still negative into 0.
  if (!s.isValid()) s = content_->sizeHint();
  return QSizeF(std::max(0, s.width()), std::max(0, s.height()));
}

void KineticScroll::relayout() {
  if (!content_) return;
  const QSize vp = viewport()->size();
  const QSizeF min = contentMin();
  const int w = ScrollsX(direction_) ? std::max(int(std::ceil(min.width())), vp.width()) : vp.width();
  const int h = ScrollsY(direction_) ? std::max(int(std::ceil(min.height())), vp.height()) : vp.height();
  if (content_->size() != QSize(w, h)) content_->resize(w, h);
  // Read after the resize, since the limits come from the content's size. An axis that does not
  // scroll fits the viewport, so its offset falls back to 0.
  const QPointF m = maxOffset();
  offset_ = QPointF(std::clamp(offset_.x(), 0.0, m.x()), std::clamp(offset_.y(), 0.0, m.y()));
  syncBars();
  moveContent();
}

QPointF KineticScroll::maxOffset() const {
  if (!content_) return {0, 0};
  const QSize vp = viewport()->size();
  return QPointF(std::max(0, content_->width() - vp.width()), std::max(0, content_->height() - vp.height()));
}

bool KineticScroll::setOffset(QPointF offset) {
  const QPointF m = maxOffset();
  offset = QPointF(std::clamp(offset.x(), 0.0, m.x()), std::clamp(offset.y(), 0.0, m.y()));
  // Compared unrounded: a move of 0.2 units counts as a change though no pixel moves, so a slow
  // glide is not taken for one stuck at the end.
  if (offset == offset_) return false;
  offset_ = offset;
  syncBars();
  moveContent();
  return true;
}

bool KineticScroll::scrollBy(QPointF delta) {
  double dx = delta.x(), dy = delta.y();
  const QSize vp = viewport()->size();
  const QSizeF min = contentMin();
  const bool fitsDown = !ScrollsY(direction_) || vp.height() >= min.height();
  // Glide distances pass through here too, so a glide turns sideways just as the steps that
  // started it did.
  if (vp.width() < min.width() && fitsDown && dx == 0) std::swap(dx, dy);
  return setOffset(offset_ - QPointF(dx, dy));
}

void KineticScroll::syncBars() {
  if (!content_) return;
  // Setting the bars calls back into scrollContentsBy; without the flag that would count as the
  // user's move and stop the glide that caused it.
  syncing_ = true;
  const QSize vp = viewport()->size();
  const QPointF m = maxOffset();
  QScrollBar* v = verticalScrollBar();
  // The range comes before the value, because a bar clamps its value to the range it has.
  v->setRange(0, int(m.y()));
  v->setPageStep(vp.height());
  v->setSingleStep(10);
  v->setValue(int(std::lround(offset_.y())));
  QScrollBar* h = horizontalScrollBar();
  h->setRange(0, int(m.x()));
  h->setPageStep(vp.width());
  h->setSingleStep(10);
  h->setValue(int(std::lround(offset_.x())));
  syncing_ = false;
}

void KineticScroll::moveContent() {
  if (!content_) return;
  const QPoint target(-int(std::lround(offset_.x())), -int(std::lround(offset_.y())));
  // Measured from where the content stands, so rounding errors do not add up: offsets 10.4 and
  // then 10.8 put it at -10 and then -11.
  const QPoint d = target - content_->pos();
  if (d.isNull()) return;
  // QWidget::scroll does nothing on a widget that is not visible, hence the plain move below.
  if (viewport()->isVisible()) {
    // Moves the content and blits the viewport; only the exposed strip is
    // repainted.
    viewport()->scroll(d.x(), d.y());
  } else {
    content_->move(target);
  }
}

void KineticScroll::scrollContentsBy(int, int) {
  if (!syncing_) {
    // The user moved a scroll bar.
    double x = offset_.x(), y = offset_.y();
    // Only an axis whose bar differs from the rounded offset is taken over; the other keeps its
    // fraction.
    if (horizontalScrollBar()->value() != int(std::lround(x))) x = horizontalScrollBar()->value();
    if (verticalScrollBar()->value() != int(std::lround(y))) y = verticalScrollBar()->value();
    offset_ = QPointF(x, y);
    kinetic_.stop();
  }
  moveContent();
}

void KineticScroll::setMinSize(QSizeF size) {
  minSize_ = size;
  updateGeometry();
}

QSize KineticScroll::sizeHint() const {
  return QSize(int(std::ceil(minSize_.width())), int(std::ceil(minSize_.height())));
}

QSize KineticScroll::minimumSizeHint() const { return sizeHint(); }

KineticHub& KineticScroll::hub() {
  // The hub is looked up again when the container has moved to another window or the old hub is
  // gone.
  if (!hub_ || hub_->parent() != window()) hub_ = &KineticHub::of(this);
  return *hub_;
}

void KineticScroll::scrolled(QPointF delta) { hub().scrolled(*this, delta); }

void KineticScroll::wheelEvent(QWheelEvent* event) {
  scrolled(wheelDelta(event->angleDelta(), event->pixelDelta()));
  // Accepted even when nothing moved, so an outer container does not scroll at this one's end.
  event->accept();
}

void KineticScroll::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

bool KineticScroll::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == content_ && event->type() == QEvent::LayoutRequest) ||
      (watched == viewport() && event->type() == QEvent::Resize)) {
    relayout();
  }
  return QAbstractScrollArea::eventFilter(watched, event);
}

// --- KineticHub ------------------------------------------------------------

// An endless animation: one hub frame per animation frame.
class KineticHub::Ticker : public QAbstractAnimation {
 public:
  explicit Ticker(KineticHub& hub) : hub_(hub) {}
  int duration() const override { return -1; }

 protected:
  void updateCurrentTime(int) override { hub_.tick(); }
  void updateState(State newState, State) override { motion_.follow(newState); }

 private:
  KineticHub& hub_;
  MotionShare motion_;
};

KineticHub::KineticHub(QObject* parent) : QObject(parent), ticker_(std::make_unique<Ticker>(*this)) {}

// Stopped while the Ticker is whole: during the base class's destruction its updateState override
// would no longer be called and motion_ would miss the stop.
KineticHub::~KineticHub() { ticker_->stop(); }

KineticHub& KineticHub::of(QWidget* widget) {
  QWidget* win = widget->window();
  // Direct children only, since a dialog below this window can have a hub of its own.
  if (auto* hub = win->findChild<KineticHub*>(QString(), Qt::FindDirectChildrenOnly)) return *hub;
  return *new KineticHub(win);
}

bool KineticHub::running() const { return ticker_->state() == QAbstractAnimation::Running; }

void KineticHub::scrolled(KineticScroll& scroll, QPointF delta) {
  if (active_ && active_ != &scroll) active_->kinetic().stop();
  active_ = &scroll;
  // Records the delta as received, before scrollBy may turn it sideways, and ends this container's
  // own glide before the new move.
  scroll.kinetic().step(clock(), delta.x(), delta.y());
  if (scroll.direction() != ScrollDirection::None) scroll.scrollBy(delta);
  ensureRunning();
}

void KineticHub::frame(KineticTime now, std::chrono::nanoseconds sincePrevious) {
  if (!active_) return;
  KineticScroll& scroll = *active_;
  Kinetic& k = scroll.kinetic();
  if (k.gliding()) {
    const double dt = std::min(Seconds(sincePrevious), Kinetic::kMaxStep);
    // Has to return before scrollBy: a zero distance moves nothing, and that would end the glide.
    if (dt <= 0) return;
    const QPointF d = k.glide(dt);
    const bool moved = scroll.direction() != ScrollDirection::None && scroll.scrollBy(d);
    if (!moved || k.speed() < Kinetic::kStopSpeed || !scroll.isVisible()) k.stop();
    return;
  }
  // The frame that releases does not move the content; the glide begins with the next one.
  if (auto r = k.releaseIfQuiet(now)) {
    platform::Devf("ui", "scroll released at {:.0f} points/s ({} events over {:.0f} ms): gliding", r->speed,
                   r->events, r->spanMs);
  }
}

void KineticHub::ensureRunning() {
  if (running()) return;
  // Makes the first interval start here and not at the last frame before the idle time.
  lastFrame_ = clock();
  ticker_->start();
}

void KineticHub::tick() {
  const KineticTime now = clock();
  const auto since = now - lastFrame_;
  lastFrame_ = now;
  frame(now, std::chrono::duration_cast<std::chrono::nanoseconds>(since));
  // Held samples keep the ticker going, since only a later frame can find the stream quiet. Judged
  // after frame, which may have just ended the glide or dropped the samples.
  const bool busy = active_ && (active_->kinetic().gliding() || !active_->kinetic().samples().empty());
  if (!busy) ticker_->stop();
}

}  // namespace corvel::ui::kit
