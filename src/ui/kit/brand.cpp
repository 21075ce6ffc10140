/*
 * Draws the ring mark, its pictures and its animation. CorvelMark::setState hands a change to
 * WorkRing, which records fades and glyph layers; the repeating animation then calls tick,
 * WorkRing::frame composes cached RingArt pictures for the current time, and display keeps the
 * result for paintEvent. RingArt gets its pictures from drawLayer, which renders SVG fragments,
 * while PNG pictures go through scaleTo. Cached pictures hold for one pixel size, so pixels() has
 * to run before a frame is composed: it creates the art and drops what an older size left. The
 * static caches have no locking and belong to the UI thread.
 */
#include "ui/kit/brand.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <map>

#include "ui/kit/easing.h"
#include "ui/kit/icons.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace corvel::ui::kit {

using namespace std::chrono_literals;

namespace {

// Takes one to three numbers: printf ignores arguments beyond the format's conversions. Output
// past 127 characters is cut.
std::string Format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

struct IntroSheet {
  std::vector<QImage> frames;
};

// Empty frames mean "not decoded": introFrame fills them and releaseIntroFrames returns to that
// state, so the sheet can be loaded again later.
IntroSheet& Intro() {
  static IntroSheet sheet;
  return sheet;
}

// Composes a part through a uniform alpha; nearly invisible parts are skipped.
void Compose(QPainter& p, const QImage& part, double opacity) {
  // The cutoff lies just above one step of 8-bit alpha (1/255 is about 0.0039), so what is skipped
  // could hardly change a pixel.
  if (opacity <= 0.004) return;
  // Opacity snaps to 255 steps: 0.5 becomes 128/255.
  p.setOpacity(std::round(255 * std::min(1.0, opacity)) / 255.0);
  p.drawImage(0, 0, part);
}

}  // namespace

// --- Embedded pictures -------------------------------------------------------

QImage brandPicture(const QString& file) {
  QImage picture = QImage::fromData(kitResource("art/" + file), "PNG");
  // Ends the program, so callers need no null check.
  if (picture.isNull()) qFatal("kit: embedded picture %s cannot be decoded", qPrintable(file));
  return picture;
}

QSize brandPictureSize(const QString& file) {
  QByteArray bytes = kitResource("art/" + file);
  // The buffer refers to `bytes` without copying, so `bytes` has to outlive the reader. The reader
  // opens the buffer itself.
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, "PNG");
  const QSize size = reader.size();
  if (!size.isValid()) qFatal("kit: embedded picture %s cannot be read", qPrintable(file));
  return size;
}

QImage brandRing() { return brandPicture("corvel-ring.png"); }

namespace {
// The brand ring resampled to a square of `px` pixels, made once per size:
// every mark shows it when its run ends.
QImage brandRingAt(int px) {
  static std::map<int, QImage> sizes;  // the UI thread's
  // Indexing inserts a null image for a new size, which the next line takes as the sign to
  // resample.
  QImage& at = sizes[px];
  if (at.isNull()) at = scaleTo(brandRing(), px, px);
  return at;
}
}  // namespace

QImage introFrame(int index) {
  auto& sheet = Intro();
  if (sheet.frames.empty()) {
    QImage all = brandPicture("work-intro.png");
    // Tiles run row by row, eight to a row: frame 10 is cut at x = 2 * 144 = 288, y = 1 * 144 =
    // 144. copy() detaches the tiles, so the whole sheet is freed at the end of this block.
    for (int i = 0; i < 64; ++i) sheet.frames.push_back(all.copy((i % 8) * 144, (i / 8) * 144, 144, 144));
  }
  return sheet.frames.at(size_t(std::clamp(index, 0, 63)));
}

void releaseIntroFrames() { Intro().frames.clear(); }

QImage scaleTo(const QImage& picture, int w, int h) {
  // The resampler call below counts on four bytes per pixel with alpha last and colours not
  // premultiplied, whatever format the caller passed.
  QImage src = picture.convertToFormat(QImage::Format_RGBA8888);
  QImage out(std::max(1, w), std::max(1, h), QImage::Format_RGBA8888);
  // 4 channels with alpha at index 3; flags 0 says the colours are not premultiplied, so they are
  // weighted by alpha while filtering and transparent pixels don't bleed into edges. Strides are
  // passed because QImage may pad its rows.
  stbir_resize_uint8_generic(src.constBits(), src.width(), src.height(), int(src.bytesPerLine()), out.bits(),
                             out.width(), out.height(), int(out.bytesPerLine()), 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

int devicePixels(const QWidget* widget, float units) {
  if (!widget) return 0;
  const QWidget* top = widget->window();
  // Without a shown native window the screen's ratio is not settled; 0 tells the caller to choose
  // its own size, as CorvelMark::pixels does.
  if (!top->windowHandle() || !top->isVisible()) return 0;
  return int(std::lround(units * widget->devicePixelRatioF()));
}

BrandImage::BrandImage(const QString& file, QSizeF minimum, QWidget* parent)
    : Widget(parent), file_(file), size_(brandPictureSize(file)), min_(minimum) {}

void BrandImage::setMinSize(QSizeF size) {
  min_ = size;
  updateGeometry();
}

void BrandImage::paintEvent(QPaintEvent*) {
  // A 200x100 picture in a 100x100 widget fits as 100x50; at a device ratio of 2 that is resampled
  // to 200x100 pixels.
  const QSizeF fit = QSizeF(size_).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  const double ratio = devicePixelRatioF();
  const QSize pixels(int(std::lround(fit.width() * ratio)), int(std::lround(fit.height() * ratio)));
  if (pixels.isEmpty()) return;
  if (drawn_.size() != pixels) {
    // Premultiplied ARGB is the format QPainter composes fastest, so the conversion is paid once
    // per size and not on each paint.
    drawn_ = scaleTo(brandPicture(file_), pixels.width(), pixels.height())
                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(QPointF((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit), drawn_);
}

// --- Ring art --------------------------------------------------------------------

QImage drawLayer(const std::string& fragment, int px, double scale) {
  // The group's matrix scales coordinates and, in QtSvg, stroke widths too,
  // so the fragment's stroke widths stay in design units.
  const double s = px / 120.0 * scale;
  // Moves the design centre (60, 60) to the picture's centre at whatever scale. With px 240 and
  // scale 0.5, s is 1 and c is 120 - 60 = 60, so 60 lands on 120.
  const double c = px / 2.0 - 60 * s;
  const QString scaled = QString::fromStdString(fragment);
  const std::string group =
      Format("<g transform=\"matrix(%.5f,0,0,%.5f,", s, s) + Format("%.3f,%.3f)\">", c, c);
  // arg() runs on the header alone, before the fragment is appended, so text in the fragment is
  // not taken for a placeholder.
  QString doc = QString("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %1 %1\" fill=\"none\">").arg(px) +
                QString::fromStdString(group) + scaled + "</g></svg>";
  QImage picture(std::max(1, px), std::max(1, px), QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  QSvgRenderer renderer(doc.toUtf8());
  if (!renderer.isValid()) qFatal("kit: ring art does not parse: %s", qPrintable(doc));
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(0, 0, px, px));
  return picture;
}

// An arc of radius 46 about (60, 60) that leaves 40 degrees open at the upper right. The circle of
// gapDotFragment lies on the same radius in the middle of that opening, so both must be turned by
// the same angle.
std::string spinnerFragment() {
  return "<path d=\"M95.238 30.432 A46 46 0 1 1 67.988 14.699\" stroke=\"#FFB000\" stroke-width=\"12\" "
         "stroke-linecap=\"round\"/>";
}

std::string gapDotFragment() { return "<circle cx=\"83\" cy=\"20.2\" r=\"6\" fill=\"#F4F4F4\"/>"; }

std::string glyphFragment(const std::string& state) {
  struct Glyph {
    const char* state;
    const char* width;
    const char* body;
  };
  static const Glyph glyphs[] = {
      {"write", "8", "<path d=\"M60 45v30M49 40c6 0 11 1 11 5c0-4 5-5 11-5M49 80c6 0 11-1 11-5c0 4 5 5 11 5\"/>"},
      {"wait", "8.5", "<path d=\"M60 60V33M60 60l17 11\"/><circle cx=\"60\" cy=\"60\" r=\"6\" fill=\"#F4F4F4\" stroke=\"none\"/>"},
      {"call", "7",
       "<path d=\"M52 40c-6 0-8 3-8 8v5c0 4-2 7-6 7c4 0 6 3 6 7v5c0 5 2 8 8 8M68 40c6 0 8 3 8 8v5c0 4 2 7 6 7c-4 0-6 3-6 "
       "7v5c0 5-2 8-8 8\"/>"},
      {"read", "8", "<path d=\"M42 49h36M42 60h36M42 71h22\"/>"},
      {"list", "8", "<path d=\"M40 46a4 4 0 0 1 4-4h10l5 5h17a4 4 0 0 1 4 4v22a4 4 0 0 1-4 4H44a4 4 0 0 1-4-4z\"/>"},
      {"edit", "7", "<path d=\"M70 38l12 12-28 28H42V66z\"/><path d=\"M64 44l12 12\"/>"},
      {"bash", "8", "<path d=\"M42 46l12 14-12 14\"/><path d=\"M62 76h16\"/>"},
      {"approval", "8", "<path d=\"M60 38l18 7v13c0 12-8 20-18 24c-10-4-18-12-18-24V45z\"/>"},
      {"compact", "8", "<path d=\"M42 60h36\"/><path d=\"M60 36v13M53 43l7 6 7-6\"/><path d=\"M60 84V71M53 77l7-6 7 6\"/>"},
      {"done", "9", "<path d=\"M44 61l11 11 22-24\" stroke=\"#FFB000\"/>"},
      {"stopped", "9", "<path d=\"M47 47l26 26M73 47L47 73\"/>"},
  };
  // Left without its closing bracket so that the branches below can add a stroke width or go
  // straight to the body.
  const std::string open = "<g stroke=\"#F4F4F4\" stroke-linecap=\"round\" stroke-linejoin=\"round\" fill=\"none\"";
  // A dot's name carries its x coordinate: "dot46" gives a circle at cx 46.
  if (state.rfind("dot", 0) == 0) {
    return open + "><circle cx=\"" + state.substr(3) + "\" cy=\"60\" r=\"5\" fill=\"#F4F4F4\" stroke=\"none\"/></g>";
  }
  for (const auto& g : glyphs) {
    if (state == g.state) return open + " stroke-width=\"" + g.width + "\">" + g.body + "</g>";
  }
  // An unknown state gives an empty fragment, which RingArt::icon turns into a transparent
  // picture.
  return {};
}

// The slot depends on the angle alone, so a cache must be used with one fragment throughout; a
// second fragment would get the first one's pictures.
const QImage& RingArt::turned(Slots& cache, const std::string& fragment, double angle) {
  // Rounds to the nearest 5 degrees and wraps: 358 gives 71.6, rounded to 72, then slot 0. A
  // negative angle leaves a negative remainder, which the next line lifts: -5 becomes slot 71.
  int k = int(std::lround(angle / 360 * 72)) % 72;
  if (k < 0) k += 72;
  if (cache[size_t(k)].isNull()) {
    cache[size_t(k)] = drawLayer(Format("<g transform=\"rotate(%.1f 60 60)\">", k * 5.0) + fragment + "</g>", px, 1);
  }
  return cache[size_t(k)];
}

const QImage& RingArt::full(const std::string& color) {
  auto it = closed.find(color);
  if (it == closed.end()) {
    it = closed
             .emplace(color, drawLayer("<circle cx=\"60\" cy=\"60\" r=\"46\" stroke=\"" + color +
                                           "\" stroke-width=\"12\"/>",
                                       px, 1))
             .first;
  }
  return it->second;
}

const QImage& RingArt::icon(const std::string& state, double scale) {
  // Glyph scales change continuously during an animation; two decimals keep the number of cached
  // pictures small. A scale of 0.853 is drawn and keyed as 0.85.
  const double rounded = std::round(scale * 100) / 100;
  char key[160];
  std::snprintf(key, sizeof key, "%s@%.2f", state.c_str(), rounded);
  auto it = icons.find(key);
  if (it == icons.end()) {
    std::string fragment = glyphFragment(state);
    QImage picture;
    if (fragment.empty()) {
      picture = QImage(px, px, QImage::Format_ARGB32_Premultiplied);
      picture.fill(Qt::transparent);
    } else {
      picture = drawLayer(fragment, px, rounded);
    }
    it = icons.emplace(key, std::move(picture)).first;
  }
  return it->second;
}

std::shared_ptr<RingArt> taskMarkArt(int px) {
  static std::map<int, std::shared_ptr<RingArt>> cache;
  auto& art = cache[px];
  if (!art) art = std::make_shared<RingArt>(px);
  return art;
}

// --- Work ring -------------------------------------------------------------------

double Fade::value(MarkTime now) const {
  // Also keeps a default Fade, whose length is zero, from dividing by zero.
  if (length.count() <= 0) return to;
  return from + (to - from) * easeStandard(Seconds(now - at) / Seconds(length));
}

double thinkOpacity(double x) {
  // floor makes negative phases wrap as well: -0.125 becomes 0.875. The two branches meet at 0.4
  // and at the period's end, so the pulse has no jump.
  const double f = x - std::floor(x);
  if (f < 0.4) return 0.25 + 0.75 * easeInOut(f / 0.4);
  return 1 - 0.75 * easeInOut((f - 0.4) / 0.6);
}

// The open arc and the full ring fade in opposite directions: "done" and "stopped" close the ring,
// other states open it.
void WorkRing::change(const std::string& next, bool reset, MarkTime now) {
  const bool finished = next == "done" || next == "stopped";
  const double openTarget = finished ? 0 : 1;
  const double fullTarget = finished ? 1 : 0;
  if (reset) {
    // Equal ends show the target at once, though done() still waits out the 250 ms.
    open = Fade{openTarget, openTarget, now, 250ms};
    full = Fade{fullTarget, fullTarget, now, 250ms};
    glyphs.clear();
    // Without this the first frame would turn the ring by the whole time since the last one.
    last = now;
  } else {
    // Starting from the current value lets a change in the middle of a fade continue without a
    // jump.
    open = Fade{open.value(now), openTarget, now, 250ms};
    full = Fade{full.value(now), fullTarget, now, 250ms};
  }
  fullColor = next == "stopped" ? "#5C5C5C" : "#FFB000";
  for (auto& g : glyphs) {
    // A layer already on its way out keeps its start time; a new one would make it reappear.
    if (!g.leaving) {
      g.leaving = true;
      g.at = now;
    }
  }
  glyphs.push_back({next, now, false});
  // Set once, so the dots keep their rhythm when "think" comes back.
  if (next == "think" && thinkOrigin == MarkTime{}) thinkOrigin = now;
  state = next;
}

WorkRing::Frame WorkRing::frame(MarkTime now) {
  const bool finished = state == "done" || state == "stopped";
  // One turn takes 1.1 s: 55 ms add 18 degrees. The angle advances even when the frame below is
  // skipped, so speed does not depend on the drawing rate.
  if (!finished) angle = std::fmod(angle + Seconds(now - last) / 1.1 * 360, 360);
  last = now;
  // At most one picture per 28 ms. A skipped frame reports unfinished, so the animation runs on
  // until the resting picture has been drawn.
  if (now - drawn < 28ms) return {std::nullopt, false};
  drawn = now;
  QImage picture(art->px, art->px, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  bool settled = open.done(now) && full.done(now);
  {
    QPainter p(&picture);
    Compose(p, art->turned(art->spin, spinnerFragment(), angle), open.value(now));
    if (!finished) Compose(p, art->turned(art->dots, gapDotFragment(), angle), 1);
    Compose(p, art->full(fullColor), full.value(now));
    std::vector<GlyphLayer> kept;
    for (const auto& g : glyphs) {
      const double age = Seconds(now - g.at);
      // An entering glyph fades in over 220 ms and grows from 0.7 to 1 over 320 ms. A leaving one
      // mirrors this: 1.7 - s runs from 1 down to 0.7, and at 320 ms the layer is dropped.
      double w = easeStandard(age / 0.220);
      double s = 0.7 + 0.3 * easeBack(age / 0.320);
      if (g.leaving) {
        w = 1 - w;
        s = 1.7 - s;
        if (age >= 0.320) continue;
      }
      kept.push_back(g);
      if (age < 0.320) settled = false;
      if (g.state == "think") {
        const char* dots[] = {"dot46", "dot60", "dot74"};
        for (int j = 0; j < 3; ++j) {
          // Each dot trails its left neighbour by 0.125 of the 1.2 s period, which is 150 ms.
          Compose(p, art->icon(dots[j], s), thinkOpacity(Seconds(now - thinkOrigin) / 1.2 - j * 0.125) * w);
        }
      } else {
        Compose(p, art->icon(g.state, s), w);
      }
    }
    glyphs = std::move(kept);
  }
  return {std::move(picture), finished && settled};
}

// --- Mark --------------------------------------------------------------------------

CorvelMark::CorvelMark(float size, QWidget* parent) : Widget(parent), size_(size) {
  setMinimumSize(int(std::ceil(size)), int(std::ceil(size)));
}

CorvelMark::~CorvelMark() = default;

int CorvelMark::pixels() {
  int px = devicePixels(this, size_);
  // Before the widget is shown, two pixels per unit are assumed; the first call on a shown window
  // corrects it if the ratio differs.
  if (px <= 0) px = int(size_ * 2);
  // Everything cached here was made for the old pixel size. The ring's angle, fades and glyphs
  // stay, so a running animation carries on.
  if (px != px_) {
    px_ = px;
    brand_ = QImage();
    introAt_ = {};
    work_.art = std::make_shared<RingArt>(px);
  }
  return px_;
}

void CorvelMark::resize(float size) {
  size_ = size;
  setMinimumSize(int(std::ceil(size)), int(std::ceil(size)));
  updateGeometry();
  pixels();
  if (state_ == "brand") {
    showBrand();
  } else if (state_ != "intro") {
    // Clears the 28 ms limit, as a finished ring has no later tick to draw the new size. An intro
    // needs nothing here: its next step scales to the new size.
    work_.drawn = MarkTime{};
    tick();
  }
}

void CorvelMark::showBrand() {
  const int px = pixels();
  if (brand_.isNull()) brand_ = brandRingAt(px);
  display(brand_);
}

void CorvelMark::intro() {
  StopAnimation(anim_);
  state_ = "intro";
  StartAnimation(anim_, this, 1240ms, curveLinear, [this](double p) {
    // Nothing is drawn if the state has moved on while this animation was still attached.
    if (state_ != "intro") return;
    if (p >= 1) {
      state_ = "brand";
      introAt_ = {};
      releaseIntroFrames();
      showBrand();
      return;
    }
    const int px = pixels();
    // Progress below 1 gives frames 0 to 62 (0.5 gives 31); at 1 the brand ring takes over.
    const int i = int(std::floor(p * 63));
    if (introAt_[size_t(i)].isNull()) introAt_[size_t(i)] = scaleTo(introFrame(i), px, px);
    display(introAt_[size_t(i)]);
  });
}

void CorvelMark::setState(const std::string& name) {
  if (name == state_) return;
  if (name == "brand") {
    StopAnimation(anim_);
    state_ = "brand";
    // The art depends on the pixel size and not on the state, so it survives while fades, glyphs
    // and angle start afresh.
    auto art = work_.art;
    work_ = WorkRing{};
    work_.art = art;
    showBrand();
    return;
  }
  // Creates the ring art that tick() below dereferences.
  pixels();
  const std::string shownState = isWorkState(name) ? name : "think";
  const std::string previous = state_;
  // Coming from the brand ring or the intro there is no earlier work state to fade from, so the
  // ring starts at its targets.
  work_.change(shownState, previous == "brand" || previous == "intro", clock());
  state_ = shownState;
  // Between work states a running animation is kept. The intro's must be replaced, since its
  // callback does nothing outside "intro". The 1000 ms do not set the ring's pace, which comes
  // from clock().
  if (!anim_ || previous == "intro") {
    StartAnimation(anim_, this, 1000ms, nullptr, [this](double) { tick(); }, /*repeat=*/true);
  }
  tick();
}

void CorvelMark::tick() {
  auto frame = work_.frame(clock());
  if (frame.picture) display(*frame.picture);
  if (frame.finished) StopAnimation(anim_);
}

void CorvelMark::stop() { StopAnimation(anim_); }

void CorvelMark::display(const QImage& picture) {
  shown_ = picture;
  update();
}

void CorvelMark::paintEvent(QPaintEvent*) {
  // The brand ring is resampled when it is first drawn.
  if (shown_.isNull() && state_ == "brand") {
    const int px = pixels();
    if (brand_.isNull()) brand_ = brandRingAt(px);
    shown_ = brand_;
  }
  if (shown_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const qreal side = std::min(width(), height());
  p.drawImage(QRectF((width() - side) / 2, (height() - side) / 2, side, side), shown_);
}

// --- Column layout ------------------------------------------------------------------

QSizeF ColumnLayout::MinSize(const std::vector<QWidget*>& objects) const {
  if (objects.empty()) return {0, 0};
  QSizeF min;
  // The first object alone sets the minimum. The kit's widgets answer with a fractional minSize,
  // others with their whole-pixel hint.
  if (auto* w = qobject_cast<Widget*>(objects.front())) {
    min = w->minSize();
  } else {
    min = objects.front()->minimumSizeHint();
  }
  // The object's width is capped at the column before the insets are added: with width 400 and
  // inset 20, a minimum of 600 gives 440.
  return {std::min<qreal>(min.width(), width) + 2 * inset, min.height() + 2 * inset};
}

void ColumnLayout::Layout(const std::vector<QWidget*>& objects, QSizeF size) const {
  // With width 400 and inset 20, a 500 wide area gives a 400 column at x = 50, and a 300 wide one
  // gives 260 at x = 20. Areas narrower than both insets give 0, not a negative width.
  const qreal column = std::min<qreal>(width, std::max<qreal>(0, size.width() - 2 * inset));
  const QRectF at((size.width() - column) / 2, inset, column, std::max<qreal>(0, size.height() - 2 * inset));
  // The objects share one rectangle and so lie on top of each other.
  for (QWidget* w : objects) w->setGeometry(at.toRect());
}

}  // namespace corvel::ui::kit
