// Small height-for-width containers of the transcript's item widgets: a
// horizontal row, a rounded surface, and the user bubble's right-aligned
// box whose width follows its text.
#pragma once

#include <optional>
#include <vector>

#include "ui/kit/boxes.h"
#include "ui/kit/theme.h"

namespace corvel::ui::kit {
class FlowText;
}

namespace corvel::ui {

// Children left to right at their minimum widths, `spacing` apart; spacers
// share the room left over; every child as high as the row.
class HRow : public kit::Box {
  Q_OBJECT
 public:
  explicit HRow(float spacing, QWidget* parent = nullptr) : kit::Box(parent), spacing_(spacing) {}
  void add(QWidget* child);
  void addSpacer();
  const std::vector<QWidget*>& items() const { return items_; }
  float heightFor(float width) const override;
  float minWidth() const override;

 protected:
  void arrange(float width, float height) override;

 private:
  std::vector<QWidget*> items_;
  std::vector<bool> spacer_;
  float spacing_;
};

// One child on a rounded rectangle (fill, optional 1-unit border), inset by
// the same padding on every side.
class RoundBox : public kit::Box {
  Q_OBJECT
 public:
  RoundBox(QWidget* child, kit::Rgba fill, std::optional<kit::Rgba> stroke, float radius, float padding,
           QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  float heightFor(float width) const override;
  float minWidth() const override;

 protected:
  void arrange(float width, float height) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* child_;
  kit::Rgba fill_;
  std::optional<kit::Rgba> stroke_;
  float radius_, padding_;
};

// The user bubble's box: its one child is min(0.78 x W, natural + chrom + 2)
// wide and right-aligned, where natural is the wider of the text's one-line
// width (measured once) and the image tiles' row; tiles beyond 0.78 x W are
// clipped.
class BubbleBox : public kit::Box {
  Q_OBJECT
 public:
  BubbleBox(QWidget* child, kit::FlowText* text, QWidget* tiles, float chrom, QWidget* parent = nullptr);
  float bubbleWidth(float width) const;
  float heightFor(float width) const override;
  float minWidth() const override { return 0; }
  QWidget* child() const { return child_; }

 protected:
  void arrange(float width, float height) override;

 private:
  QWidget* child_;
  kit::FlowText* text_;
  QWidget* tiles_;
  float chrom_;
  mutable float natural_ = 0;
  mutable bool known_ = false;
};

}  // namespace corvel::ui
