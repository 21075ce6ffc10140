// The transcript's row for one tool call: a glyph for the kind of tool, a
// verb and a target for what the call does or did, and a short status at
// the end. Also the small helpers the row shares with the side panel and
// the phone server: the glyph of a tool, the line counts of a diff, the
// short label of a failure and a duration as text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/records.h"
#include "ui/kit/animation.h"
#include "ui/kit/icons.h"
#include "ui/kit/primitives.h"
#include "ui/kit/widget.h"

namespace corvel::ui {

// The icon of a tool by its name.
kit::IconPtr ToolGlyph(std::string_view tool);
// Lines added and removed by a unified diff; file header lines do not count.
std::pair<int, int> DiffStat(std::string_view diff);
// "Denied", "Exit <code>", "Timed out" or "Failed" for a failure text.
std::string ShortError(std::string_view failed);
// A duration in milliseconds as "999 ms", "1.5 s" or "1m 01s".
std::string Elapsed(long long millis);

class ToolRow : public kit::Widget {
  Q_OBJECT
 public:
  explicit ToolRow(QWidget* parent = nullptr);
  ~ToolRow() override;

  std::string chat;
  int index = -1;
  agent::ChatItem item;
  std::string state = "done";  // "running", "pending" or "done"
  bool selected = false;
  std::function<void()> onTap;
  float hover = 0;

  // Takes the fields as they stand: texts, colours, icon and places.
  void refresh();
  QSizeF minSize() const override;

  // What the row draws, in drawing order after its background.
  kit::Rgba background() const { return bg_; }
  const kit::TextObject& verb() const { return verb_; }
  const kit::TextObject& target() const { return target_; }
  const kit::TextObject& meta() const { return meta_; }
  const kit::TextObject& minus() const { return minus_; }
  const QString& fullTarget() const { return full_; }
  const kit::IconPtr& glyph() const { return glyph_; }
  // Fades the hover level to `target` over 130 ms.
  void fadeHover(float target);

 protected:
  void tapped(QPointF) override;
  void mouseIn(QPointF) override;
  void mouseOut() override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void layout(float w, float h);
  void recolor();

  kit::Rgba bg_;
  kit::TextObject verb_, target_, meta_, minus_;
  QString full_;
  kit::IconPtr glyph_;
  kit::IconPtr tintedGlyph_;
  QRectF iconRect_;
  std::unique_ptr<kit::Animation> anim_;
};

}  // namespace corvel::ui
