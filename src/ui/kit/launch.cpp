/*
 * Plays a wordmark animation over a canvas widget, then fades out to reveal what lies beneath. The
 * picture follows from the time t: play() advances it, refresh() turns it into translucencies, the
 * wipe and the background alpha, layout() into rectangles, and paintEvent() draws the result.
 * prepare() makes the strip pictures once devicePixels() gives a usable height, and again when
 * that height changes. done_ doubles as the running flag: finish() empties it, after which
 * refresh(), the event filter and further finish() calls do nothing.
 */
#include "ui/kit/launch.h"

#include <QEvent>
#include <QPainter>
#include <cmath>

#include "ui/kit/brand.h"

namespace corvel::ui::kit {

using namespace std::chrono_literals;

namespace {

constexpr float kHeight = 132;
constexpr const char* kWordmark = "corvel-wordmark.png";
// Right edges, in source pixels, of the first three strips; the fourth runs to the picture's
// width.
constexpr std::array<int, 3> kCuts = {246, 334, 830};

struct Timing {
  float start, length;
};
// Milliseconds, by strip: the last one starts at 760 and is solid at 1240.
constexpr std::array<Timing, 4> kFadeIn = {{{0, 520}, {120, 460}, {280, 120}, {760, 480}}};

double Clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace

double easeOutCubic(double x) {
  x = Clamp01(x);
  return 1 - std::pow(1 - x, 3);
}

double easeInOutCubic(double x) {
  x = Clamp01(x);
  return x < 0.5 ? 4 * x * x * x : 1 - std::pow(2 - 2 * x, 3) / 2;
}

// Passes 1 before settling, about 1.08 at x = 0.7, so a strip overshoots its place and swings
// back.
double easeOutBack(double x) {
  x = Clamp01(x);
  const double c1 = 1.70158, c3 = c1 + 1;
  return 1 + c3 * std::pow(x - 1, 3) + c1 * std::pow(x - 1, 2);
}

LaunchScreen::LaunchScreen(QWidget* canvas, std::function<void()> done)
    : Widget(canvas), canvas_(canvas), done_(std::move(done)) {
  const QSize word = brandPictureSize(kWordmark);
  const float scale = kHeight / float(word.height());
  int from = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int to = i < kCuts.size() ? kCuts[i] : word.width();
    bounds_[i] = {float(from) * scale, float(to - from) * scale};
    from = to;
  }
  hide();
}

LaunchScreen::~LaunchScreen() {
  if (canvas_) canvas_->removeEventFilter(this);
}

void LaunchScreen::showOver() {
  setGeometry(canvas_->rect());
  canvas_->installEventFilter(this);
  raise();
  show();
  refresh();
}

bool LaunchScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == canvas_ && event->type() == QEvent::Resize && done_) {
    setGeometry(canvas_->rect());
    refresh();
  }
  return false;
}

void LaunchScreen::play() {
  // Linear, so that t is plain milliseconds; refresh() and layout() apply the curves.
  StartAnimation(anim_, this, 2200ms, curveLinear, [this](double p) {
    t = float(2200 * p);
    refresh();
    if (p >= 1) finish();
  });
}

void LaunchScreen::tapped(QPointF) { finish(); }

void LaunchScreen::finish() {
  if (!done_) return;
  StopAnimation(anim_);
  canvas_->removeEventFilter(this);
  hide();
  for (auto& p : parts_) p = Strip{};
  scaled_ = {};
  // done_ is emptied before the call, so a finish() made from the callback returns at the guard.
  auto done = std::move(done_);
  done_ = nullptr;
  done();
}

void LaunchScreen::prepare() {
  const int px = devicePixels(this, kHeight);
  if (px <= 0 || px == px_) return;
  px_ = px;
  // The strips are resampled straight from the decoded wordmark; only the
  // resampled strips are kept.
  const QImage word = brandPicture(kWordmark).convertToFormat(QImage::Format_RGBA8888);
  int from = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int to = i < kCuts.size() ? kCuts[i] : word.width();
    // Wraps word's pixels without copying, 4 bytes each, so word must outlive cut; the full
    // picture's stride leads to the next row.
    const QImage cut(word.constBits() + qsizetype(from) * 4, to - from, word.height(), word.bytesPerLine(),
                     QImage::Format_RGBA8888);
    const int w = int(std::lround(double(cut.width()) * px / cut.height()));
    scaled_[i] = scaleTo(cut, w, px);
    parts_[i].image = scaled_[i];
    from = to;
  }
  // Forces refresh() to cut the wipe from the new strip even at an unchanged width.
  wipeRight_ = -1;
}

void LaunchScreen::refresh() {
  if (!done_) return;
  prepare();
  const double fade = easeOutCubic((t - 1800) / 400);
  for (size_t i = 0; i < 4; ++i) {
    // The larger value wins: the fade-in up to 1800 ms, then the fade-out. At t = 1000 the last
    // strip is at 1 - 240 / 480 = 0.5.
    parts_[i].translucency =
        float(std::max(fade, 1 - Clamp01((t - kFadeIn[i].start) / kFadeIn[i].length)));
  }
  const QImage& source = scaled_[2];
  const double r = easeInOutCubic((t - 280) / 700);
  const int right = std::max(1, int(std::lround(source.width() * r)));
  if (!source.isNull() && right != wipeRight_) {
    wipeRight_ = right;
    parts_[2].image = source.copy(0, 0, right, source.height());
  }
  bg_ = colorBackground;
  bg_.a = uint8_t(255 * (1 - fade));
  // Once the window shows through, a click is for the window.
  if (const bool through = fade > 0; testAttribute(Qt::WA_TransparentForMouseEvents) != through) {
    setAttribute(Qt::WA_TransparentForMouseEvents, through);
  }
  // While the background is opaque, the window's content under it is not
  // painted at all.
  if (const bool opaque = bg_.a == 255; testAttribute(Qt::WA_OpaquePaintEvent) != opaque) {
    setAttribute(Qt::WA_OpaquePaintEvent, opaque);
  }
  layout(float(width()), float(height()));
  update();
}

void LaunchScreen::layout(float W, float H) {
  const float m = float(0.96 + 0.04 * easeOutCubic(t / 1500));
  const float left = (W - totalWidth() * m) / 2;
  // Sits 20 above the middle: at H = 760 and full scale, (760 - 132) / 2 - 20 = 294.
  const float top = (H - kHeight * m) / 2 - 20;
  const std::array<float, 4> dx = {0, 0, 0, float(27.831326 * (1 - easeOutBack((t - 760) / 480)))};
  const std::array<float, 4> dy = {float(-39.759033 * (1 - easeOutBack(t / 520))),
                                   float(27.831326 * (1 - easeOutBack((t - 120) / 460))), 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    float w = bounds_[i].width;
    // Narrows the rectangle in step with the cut picture, which would otherwise be stretched.
    if (i == 2) w *= float(easeInOutCubic((t - 280) / 700));
    w *= m;
    if (w < 1) {
      parts_[i].visible = false;
      continue;
    }
    parts_[i].visible = true;
    parts_[i].rect = QRectF(bounds_[i].left * m + left + dx[i], top + dy[i], w, kHeight * m);
  }
}

void LaunchScreen::paintEvent(QPaintEvent*) {
  // Nothing of the wordmark shows in the first frame: the strips are made
  // once it is on screen, before the animation needs them.
  if (px_ == 0 && done_) QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
  QPainter p(this);
  p.fillRect(rect(), bg_.q());
  for (const auto& part : parts_) {
    if (!part.visible || part.translucency >= 1 || part.image.isNull()) continue;
    p.setOpacity(1 - part.translucency);
    p.drawImage(part.rect, part.image);
  }
}

}  // namespace corvel::ui::kit
