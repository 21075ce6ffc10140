// Containers with the kit's own geometry: vertical boxes, padding, border
// layouts, stacks and a sideways scroller; plus a filled rectangle and a
// one-line label as widgets. Heights follow widths: every container answers
// heightForWidth from its children, so wrapped text gets the room it needs.
#pragma once

#include <vector>

#include "ui/kit/primitives.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

// The width a widget needs at least, and its height at a width.
float minWidthOf(const QWidget* w);
float heightAt(const QWidget* w, float width);

class Box : public Widget {
  Q_OBJECT
 public:
  explicit Box(QWidget* parent = nullptr) : Widget(parent) {}
  QSizeF minSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // Places the children for the current size.
  void relayout() { arrange(float(width()), float(height())); }
  virtual float heightFor(float width) const = 0;
  virtual float minWidth() const = 0;

 protected:
  virtual void arrange(float width, float height) = 0;
  void resizeEvent(QResizeEvent*) override;
  void adopt(QWidget* child);
  // Wheel turns pass on to the enclosing scroller.
  void wheelEvent(QWheelEvent* event) override;
};

// Children top to bottom, full width, `spacing` apart.
class VBox : public Box {
  Q_OBJECT
 public:
  explicit VBox(float spacing, QWidget* parent = nullptr) : Box(parent), spacing_(spacing) {}
  // Replaces the children (taking ownership); children no longer listed are
  // left to the caller.
  void setItems(std::vector<QWidget*> items);
  const std::vector<QWidget*>& items() const { return items_; }
  float heightFor(float width) const override;
  float minWidth() const override;

 protected:
  void arrange(float width, float height) override;

 private:
  float spacing_;
  std::vector<QWidget*> items_;
};

// One child inset by the four paddings.
class Padded : public Box {
  Q_OBJECT
 public:
  Padded(QWidget* child, float top, float bottom, float left, float right, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  float heightFor(float width) const override;
  float minWidth() const override;

 protected:
  void arrange(float width, float height) override;

 private:
  QWidget* child_;
  float top_, bottom_, left_, right_;
};

// Top and bottom at their heights across the width, left and right at their
// widths between them, the centre filling the rest; the theme's padding (4)
// between neighbours. Any part may be null.
class BorderBox : public Box {
  Q_OBJECT
 public:
  BorderBox(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* center, QWidget* parent = nullptr);
  float heightFor(float width) const override;
  float minWidth() const override;

 protected:
  void arrange(float width, float height) override;

 private:
  float centerWidth(float width) const;
  QWidget *top_, *bottom_, *left_, *right_, *center_;
};

// Children on top of each other, each filling the box (later ones above).
class Stack : public Box {
  Q_OBJECT
 public:
  explicit Stack(std::vector<QWidget*> items, QWidget* parent = nullptr);
  float heightFor(float width) const override;
  float minWidth() const override;

 protected:
  void arrange(float width, float height) override;

 private:
  std::vector<QWidget*> items_;
};

// Scrolls its content sideways only; the content keeps its own height. A
// thin bar drawn over the content's bottom edge shows the position while
// the content is wider than the box; vertical wheel turns pass on to the
// enclosing scroller.
class HScroll : public Box {
  Q_OBJECT
 public:
  explicit HScroll(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }
  float offset() const { return offset_; }
  // The largest offset: how much wider the content is than the box.
  float maxOffset() const;
  void scrollTo(float x);
  bool barShown() const;
  float heightFor(float width) const override;
  float minWidth() const override { return 0; }

 protected:
  void arrange(float width, float height) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QWidget* content_;
  QWidget* bar_;
  float offset_ = 0;
};

// A filled rectangle with a minimum size.
class RectWidget : public Widget {
  Q_OBJECT
 public:
  RectWidget(Rgba fill, QSizeF min, float radius = 0, QWidget* parent = nullptr);
  QSizeF minSize() const override { return min_; }
  Rgba fill() const { return fill_; }
  float radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  Rgba fill_;
  QSizeF min_;
  float radius_;
};

// One line of text as a widget.
class LineLabel : public Widget {
  Q_OBJECT
 public:
  explicit LineLabel(TextObject text, QWidget* parent = nullptr);
  const TextObject& text() const { return text_; }
  QSizeF minSize() const override { return text_.size; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  TextObject text_;
};

}  // namespace corvel::ui::kit
