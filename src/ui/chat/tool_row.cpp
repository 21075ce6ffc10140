/*
 * Draws one tool call as a single line: glyph, verb, target and a status at the end, over a
 * background that fades with the mouse. refresh() turns the public fields into texts and colours,
 * layout() places them, and paintEvent() draws what was stored. A caller that changes item, state
 * or selected has to call refresh() before the row shows it. Hovering takes a shorter path: an
 * animation moves the hover level and calls recolor(), without measuring any text again.
 */
#include "ui/chat/tool_row.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <fmt/format.h>

#include "agent/tool_texts.h"
#include "ui/kit/easing.h"
#include "ui/kit/measure.h"
#include "ui/kit/theme.h"

namespace corvel::ui {

// The prefix tests cover whole families, so another browser_ or terminal_ tool needs no entry
// here. An unknown or empty name ends at the document icon.
kit::IconPtr ToolGlyph(std::string_view tool) {
  if (tool.starts_with("browser_")) return kit::icon("browser");
  if (tool.starts_with("terminal_")) return kit::icon("terminal");
  if (tool == "computer_use") return kit::toolkitIcon("computer");
  if (tool == "shell") return kit::icon("terminal");
  if (tool == "TodoWrite" || tool == "update_todo" || tool == "mcp__corvel_todo__update_todo") return kit::icon("check");
  if (tool == "edit_file") return kit::icon("pencil");
  if (tool == "checkpoint") return kit::icon("compact");
  if (tool == "list_directory") return kit::icon("folder");
  return kit::icon("document");
}

std::pair<int, int> DiffStat(std::string_view diff) {
  int added = 0, removed = 0;
  std::size_t at = 0;
  // The last step may start at diff.size(), where substr() gives an empty line that counts for
  // nothing; at then moves past the end and the loop stops.
  while (at <= diff.size()) {
    std::size_t end = diff.find('\n', at);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(at, end - at);
    // Header lines begin with the same signs as changes, so they are ruled out first: "+++
    // b/f.txt" would otherwise count as an added line.
    if (!line.starts_with("+++") && !line.starts_with("---")) {
      if (line.starts_with('+')) ++added;
      else if (line.starts_with('-')) ++removed;
    }
    at = end + 1;
  }
  return {added, removed};
}

std::string ShortError(std::string_view failed) {
  // The first match wins, so a text that starts with "exit status " but ends in "denied" still
  // gives "Denied".
  if (failed.ends_with("denied") || failed.find("denied this action") != std::string_view::npos) return "Denied";
  // 12 is the length of "exit status ", so "exit status 2" leaves "2".
  if (failed.starts_with("exit status ")) return "Exit " + std::string(failed.substr(12));
  if (failed.find("deadline exceeded") != std::string_view::npos) return "Timed out";
  return "Failed";
}

std::string Elapsed(long long millis) {
  if (millis < 1000) return fmt::format("{} ms", millis);
  // Minutes are not split into hours and seconds are cut, not rounded: 3725000 gives 62 minutes
  // and 3725 % 60 = 5, "62m 05s".
  if (millis >= 60000) return fmt::format("{}m {:02}s", millis / 60000, (millis / 1000) % 60);
  std::string s = fmt::format("{:.1f}", double(millis) / 1000.0);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " s";
}

namespace {

constexpr float kTextSize = 13.5f;
constexpr float kSmallSize = 12.5f;

// Measures with the style and size the object has now, so both must be set before the text.
// layout() relies on the stored size.
void SetText(kit::TextObject& t, const QString& text) {
  t.text = text;
  t.size = kit::textSize(text, t.style, t.textSize);
}

}  // namespace

ToolRow::ToolRow(QWidget* parent) : kit::Widget(parent) {
  setCursor(Qt::PointingHandCursor);
  verb_ = kit::textLine("", kit::colorMuted, kTextSize);
  target_ = kit::textLine("", kit::colorText, kTextSize);
  meta_ = kit::textLine("", kit::colorFaint, kSmallSize);
  // refresh() changes this object's text but not its colour, which stays as set here.
  minus_ = kit::textLine("", kit::colorDanger, kSmallSize);
}

ToolRow::~ToolRow() = default;

QSizeF ToolRow::minSize() const { return {120, kit::textSize("Ag", {}, kTextSize).height() + 12}; }

void ToolRow::refresh() {
  // A call awaiting approval is described in the same form as a running one.
  const bool running = state == "pending" || state == "running";
  const agent::ToolDescription d = agent::DescribeTool(running, item);
  SetText(verb_, QString::fromStdString(d.verb));
  full_ = QString::fromStdString(d.target);
  // Style and size come before layout(), which measures and cuts the target with them.
  target_.style.monospace = d.mono;
  target_.textSize = d.mono ? kSmallSize : kTextSize;

  // Both status texts are emptied first, so a row refreshed with a new state keeps nothing of the
  // old one.
  SetText(meta_, "");
  SetText(minus_, "");
  meta_.color = kit::colorFaint;
  if (state == "pending") {
    SetText(meta_, "Awaiting approval");
    meta_.color = kit::colorAccent;
  } else if (running) {
  } else if (item.Failed == "Stopped") {
    SetText(meta_, "Stopped");
  } else if (!item.Failed.empty()) {
    SetText(meta_, QString::fromStdString(ShortError(item.Failed)));
    meta_.color = kit::colorDanger;
  } else if (item.Tool == "edit_file" && !item.Diff.empty()) {
    auto [a, r] = DiffStat(item.Diff);
    SetText(meta_, QString::fromStdString(fmt::format("+{}", a)));
    meta_.color = kit::colorSuccess;
    SetText(minus_, QString::fromStdString(fmt::format("\u2212{}", r)));
  } else if (item.Tool == "shell" && item.Millis > 0) {
    SetText(meta_, QString::fromStdString(Elapsed(item.Millis)));
  }

  recolor();
  kit::IconPtr g = ToolGlyph(item.Tool);
  if (g != glyph_) {
    glyph_ = g;
    tintedGlyph_ = kit::tinted(g, kit::colorMuted);
  }
  layout(float(width()), float(height()));
  update();
}

void ToolRow::recolor() {
  // Rounds the hover level to quarters: 0.5 gives floor(2.5) = 2 steps, a mix of 0.25, and 1 gives
  // 4 steps, a mix of 0.5.
  const float steps = std::floor(4 * hover + 0.5f);
  verb_.color = kit::mix(kit::colorMuted, kit::colorText, 0.125f * steps);
  if (selected) {
    bg_ = kit::mix(kit::WithAlpha(0xFFFFFF, 0x12), kit::WithAlpha(0xFFFFFF, 0x18), hover);
  } else {
    bg_ = kit::mix(kit::kTransparent, kit::WithAlpha(0xFFFFFF, 0x0C), hover);
  }
}

void ToolRow::layout(float w, float h) {
  iconRect_ = QRectF(8, (h - 16) / 2, 16, 16);
  auto centre = [h](kit::TextObject& t, float x) { t.pos = QPointF(x, (h - t.size.height()) / 2); };
  centre(verb_, 32);
  const float x = 32 + float(verb_.size.width()) + 6;
  // The status is reserved before the target gets its width, and an empty part takes no gap. At
  // width 220 with x at 78 and a status 30 wide, the target gets 220 - 78 - 40 - 8 = 94.
  const float room = (meta_.text.isEmpty() ? 0 : float(meta_.size.width()) + 10) +
                     (minus_.text.isEmpty() ? 0 : float(minus_.size.width()) + 5);
  // Cuts from full_, not from the text shown, so a row made wider gets its letters back. The
  // status is placed afterwards because it follows the target's new width.
  SetText(target_, kit::fitText(full_, target_.style, target_.textSize, w - x - room - 8));
  centre(target_, x);
  centre(meta_, x + float(target_.size.width()) + 10);
  centre(minus_, float(meta_.pos.x() + meta_.size.width()) + 5);
}

void ToolRow::fadeHover(float target) {
  // Starting from the present level lets a fade that is turned round midway go on without a jump.
  const float from = hover;
  kit::StartAnimation(anim_, this, std::chrono::milliseconds(130), kit::curveEaseOut, [this, from, target](double v) {
    hover = from + (target - from) * float(v);
    recolor();
    update();
  });
}

void ToolRow::tapped(QPointF) {
  if (onTap) onTap();
}

void ToolRow::mouseIn(QPointF) { fadeHover(1); }
void ToolRow::mouseOut() { fadeHover(0); }

void ToolRow::resizeEvent(QResizeEvent*) { layout(float(width()), float(height())); }

void ToolRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (bg_.a > 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, bg_.q());
  }
  if (tintedGlyph_) {
    // The icon is rendered in device pixels, 24 at a ratio of 1.5, and drawn into a rectangle of
    // 16 units, which keeps it sharp.
    const int px = int(std::lround(16 * devicePixelRatioF()));
    QImage img = kit::iconImage(tintedGlyph_, px);
    p.drawImage(iconRect_, img);
  }
  kit::drawText(p, verb_);
  kit::drawText(p, target_);
  kit::drawText(p, meta_);
  kit::drawText(p, minus_);
}

}  // namespace corvel::ui
