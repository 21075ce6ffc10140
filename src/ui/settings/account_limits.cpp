/*
 * Lays out and paints an account's usage limits, either as a scrollable row of gauges or as a
 * single line of text. The strip chooses between the two once, when it is built, by whether the
 * record has windows; from then on a null body_ marks the text form. Positions and shortened texts
 * are not kept: each paint works them out from the current width, through drawn() for a gauge and
 * header() for the strip. A zero time point stands for an unknown reset or check time.
 */
#include "ui/settings/account_limits.h"

#include <QPainter>
#include <algorithm>
#include <ctime>
#include <map>

#include "ui/kit/kinetic.h"
#include "ui/kit/measure.h"

namespace corvel::ui {

namespace {

constexpr kit::Rgba kLow = kit::Opaque(0xE86A5F);

// strftime leaves nothing usable in the buffer when the result and its terminating zero do not
// fit, so a format has to stay within 32 bytes. The longer of the two used below, "%d/%m %H:%M",
// takes 12.
QString Format(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, format, &tm);
  return QString::fromLatin1(out);
}

QString GaugeLabel(const std::string& label) {
  return QString::fromStdString(label).replace(QString::fromUtf8(" \u00b7 "), " ");
}

// textLine is not told about bold, so the size is measured again once the style is final. drawn()
// and header() place texts by this width, and a bold one would be misplaced with the regular
// width.
kit::TextObject Line(const QString& text, kit::Rgba color, float size, bool bold = false) {
  kit::TextObject t = kit::textLine(text, color, size);
  t.style.bold = bold;
  t.size = kit::textSize(text, t.style, size);
  return t;
}

// The provider marks: a rounded square with the provider's initial.
kit::IconPtr Mark(const std::string& key, const char* letter) {
  const QByteArray svg = QByteArray(
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                             "<rect x=\"0.5\" y=\"0.5\" width=\"15\" height=\"15\" rx=\"4\" fill=\"none\" "
                             "stroke=\"currentColor\"/><text x=\"8\" y=\"12\" font-size=\"10\" font-family=\"sans-serif\" "
                             "font-weight=\"bold\" text-anchor=\"middle\" fill=\"currentColor\">") +
                         letter + "</text></svg>";
  return std::make_shared<const kit::Icon>(
      kit::Icon{QString::fromStdString("corvel-account-" + key + ".svg"), svg, {}});
}

// The gauges side by side, 110 units apart.
class GaugeCells : public kit::Widget {
 public:
  explicit GaugeCells(const std::vector<agent::AccountLimitWindow>& windows) {
    for (const auto& w : windows) gauges_.push_back(new LimitGauge(w, this));
  }
  // A gauge takes 98 units and a gap of 12, and the last gap is dropped: three gauges need 3 * 110
  // - 12 = 318. With no gauges the -12 is raised to 0.
  QSizeF minSize() const override { return {std::max(0.f, float(gauges_.size()) * 110 - 12), 38}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    for (std::size_t i = 0; i < gauges_.size(); ++i) gauges_[i]->setGeometry(int(i * 110), 0, 98, height());
  }

 private:
  std::vector<LimitGauge*> gauges_;
};

}  // namespace

agent::AccountLimits LimitsNote(const std::string& note) {
  agent::AccountLimits l;
  l.Note = note;
  return l;
}

bool ProviderHasLimits(const std::string& provider) {
  return provider == "openai" || provider == "claudecode" || provider == "openrouter";
}

kit::IconPtr ModelAccountBadge(const std::string& provider) {
  static const std::map<std::string, kit::IconPtr> marks = {
      {"vllm", Mark("vllm", "V")},
      {"openai", Mark("openai", "O")},
      {"claudecode", Mark("claudecode", "C")},
      {"openrouter", Mark("openrouter", "R")},
  };
  auto it = marks.find(provider);
  return it == marks.end() ? kit::icon("plug") : it->second;
}

QString LocalClock(std::chrono::system_clock::time_point at) { return Format(at, "%H:%M"); }
QString LocalDayClock(std::chrono::system_clock::time_point at) { return Format(at, "%d/%m %H:%M"); }

// --- LimitGauge --------------------------------------------------------------------

LimitGauge::LimitGauge(agent::AccountLimitWindow window, QWidget* parent)
    : kit::Widget(parent), window_(std::move(window)) {}

// The share is placed first, against the right edge, and the label is cut to what remains. At
// width 98 with a share 50 wide, the share starts at 48 and the label gets 42.
LimitGauge::Drawn LimitGauge::drawn() const {
  Drawn d;
  const float w = float(width());
  const double left = window_.Remaining();
  // Compared before rounding: 20 is low, while 20.4 also prints as "20 % left" but keeps the
  // normal colours.
  const bool low = left <= 20;
  d.fillColor = low ? kLow : kit::colorAccent;
  d.share = Line(QString::asprintf("%.0f %% left", left), low ? kLow : kit::colorText, 11, true);
  d.share.pos = QPointF(std::max(0.f, w - float(d.share.size.width())), 0);
  const float room = std::max(0.f, float(d.share.pos.x()) - 6);
  d.label = Line(kit::fitText(GaugeLabel(window_.Label), kit::TextStyle{}, 11, room), kit::colorMuted, 11);
  d.label.pos = QPointF(0, 0);
  d.track = QRectF(0, 18, w, 4);
  d.fill = QRectF(0, 18, left * w / 100, 4);
  const QString reset = window_.ResetAt == std::chrono::system_clock::time_point{}
                            ? QString("Reset not provided")
                            : QString::fromUtf8("\u21bb ") + LocalDayClock(window_.ResetAt);
  d.reset = Line(kit::fitText(reset, kit::TextStyle{}, 11, w), kit::colorMuted, 11);
  d.reset.pos = QPointF(0, 24);
  return d;
}

void LimitGauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Drawn d = drawn();
  p.setPen(Qt::NoPen);
  p.setBrush(kit::colorTrack.q());
  p.drawRoundedRect(d.track, 2, 2);
  if (d.fill.width() > 0) {
    p.setBrush(d.fillColor.q());
    p.drawRoundedRect(d.fill, 2, 2);
  }
  kit::drawText(p, d.label);
  kit::drawText(p, d.share);
  kit::drawText(p, d.reset);
}

// --- LimitStrip --------------------------------------------------------------------

LimitStrip::LimitStrip(const agent::AccountLimits& limits, const agent::Connection& conn, const std::string& failure,
                       QWidget* parent)
    : kit::Widget(parent),
      badge_(ModelAccountBadge(conn.Provider)),
      name_(QString::fromStdString(conn.Name)),
      tag_(QString::fromUtf8("\u00b7 ") +
           (failure.empty() ? QString("selected account") : QString::fromStdString(failure))),
      checked_(limits.Checked == std::chrono::system_clock::time_point{}
                   ? QString()
                   : "Checked at " + LocalClock(limits.Checked)) {
  if (limits.Windows.empty()) {
    note_ = QString::fromStdString(limits.Note);
  } else {
    // The gauges keep their fixed width inside the scroller, so more windows than fit scroll
    // sideways instead of shrinking.
    auto* scroll = new kit::KineticScroll(new GaugeCells(limits.Windows), kit::ScrollDirection::Horizontal, this);
    body_ = scroll;
  }
}

// Width is given out in order: the check time in full, then the name, then the tag. At width 300,
// with a check time 90 wide and a name 60 wide, w is 276 and w1 is 186. The time starts at 198,
// the name may take up to 156, and the tag starts at 101 with 89 to fill, which ends 8 short of
// the time.
LimitStrip::Header LimitStrip::header() const {
  Header h;
  const float w = std::max(0.f, float(width()) - 24);
  h.badge = QRectF(12, 7 + 1, 16, 16);
  h.checked = Line(checked_, kit::colorMuted, 11);
  const float w1 = w - float(h.checked.size.width());
  h.checked.pos = QPointF(12 + w1, 7 + 1);
  kit::TextStyle bold;
  // Fitting has to use the same weight as drawing, or a bold name could outgrow the room measured
  // for it.
  bold.bold = true;
  h.name = Line(kit::fitText(name_, bold, 12, std::max(0.f, w1 - 30)), kit::colorText, 12, true);
  h.name.pos = QPointF(12 + 23, 7);
  const float tagX = 23 + float(h.name.size.width()) + 6;
  h.tag = Line(kit::fitText(tag_, kit::TextStyle{}, 11, std::max(0.f, w1 - tagX - 8)), kit::colorMuted, 11);
  h.tag.pos = QPointF(12 + tagX, 7 + 1);
  return h;
}

void LimitStrip::resizeEvent(QResizeEvent*) {
  if (body_) body_->setGeometry(12, 31, std::max(0, width() - 24), 38);
}

void LimitStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(QRectF(0, 0, width(), 1), kit::colorDivider.q());
  const Header h = header();
  // The image is made in device pixels, 32 a side at a ratio of 2, and drawn into a 16-unit
  // square, so it stays sharp.
  const QImage badge = kit::iconImage(kit::tinted(badge_, kit::colorText), int(16 * devicePixelRatioF()));
  p.drawImage(h.badge, badge);
  kit::drawText(p, h.name);
  kit::drawText(p, h.tag);
  kit::drawText(p, h.checked);
  if (!body_) {
    kit::TextObject note = Line(kit::fitText(note_, kit::TextStyle{}, 12, float(width()) - 24), kit::colorMuted, 12);
    note.pos = QPointF(12, 31);
    kit::drawText(p, note);
  }
}

}  // namespace corvel::ui
