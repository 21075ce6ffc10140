// The shell's containers: boxes, borders, stacks, padding, centring, a
// column of bounded width and plain rectangles. Each lays its children out
// from their minimum sizes, grown towards their preferred sizes where there
// is room (hidden children take no room), and lays out again when a child
// is shown or hidden or asks for it.
#pragma once

#include <QSizeF>
#include <optional>
#include <vector>

#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace corvel::ui {

// The minimum size of any widget: a kit widget's minSize, else Qt's
// minimum size hint; (0, 0) when hidden.
QSizeF MinSizeOf(const QWidget* w);
// The size a widget asks for when there is room: a kit widget's prefSize
// (never below its minimum), else its minimum; (0, 0) when hidden.
QSizeF PrefSizeOf(const QWidget* w);

// Lengths for items of minimum `mins` and preferred `prefs` in `room`:
// every item its preferred length when all fit, its minimum when not even
// those fit, else the minimums plus the room left shared so that the
// smallest shortfalls are met first and the rest grow evenly.
std::vector<qreal> ShareRoom(const std::vector<qreal>& mins, const std::vector<qreal>& prefs, qreal room);

// The base: holds its children, relays out on child show/hide and on
// LayoutRequest, and passes size changes up.
class Container : public kit::Widget {
  Q_OBJECT
 public:
  explicit Container(QWidget* parent = nullptr);
  // Lays the children out at the current size and tells the parent.
  void relayout();

 protected:
  // Takes a child: reparents it and watches its visibility.
  QWidget* adopt(QWidget* child);
  // Whether `w` is shown and still this widget's child: a child moved into
  // another container is no longer laid out here.
  bool holds(const QWidget* w) const;
  virtual void layoutChildren(QSizeF size) = 0;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
};

// A vertical or horizontal box: children at their minimum size along the
// axis with `spacing` between visible ones, full size across; a horizontal
// box grows its children towards their preferred widths (ShareRoom) and
// its spacers share what is left.
class Box : public Container {
  Q_OBJECT
 public:
  Box(bool vertical, float spacing, QWidget* parent = nullptr);
  void add(QWidget* child);
  // A flexible gap that takes the room left over.
  void addSpacer();
  // A fixed transparent gap of `size` along the axis.
  void addGap(float size);
  QSizeF minSize() const override;
  QSizeF prefSize() const override;
  const std::vector<QWidget*>& items() const { return items_; }

 protected:
  void layoutChildren(QSizeF size) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  // The size from the children's minimum or preferred sizes.
  QSizeF measure(bool preferred) const;
  bool vertical_;
  float spacing_;
  std::vector<QWidget*> items_;
  std::vector<bool> spacer_;
};

// Top and bottom at their minimum height and full width; left and right
// between them at their preferred widths where the centre's minimum still
// fits, else nearer their minimums; the centre fills the rest.
class Border : public Container {
  Q_OBJECT
 public:
  Border(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* centre, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  QSizeF prefSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QSizeF measure(bool preferred) const;
  QWidget *top_, *bottom_, *left_, *right_, *centre_;
};

// Every child fills the whole area, later ones over earlier ones.
class Stack : public Container {
  Q_OBJECT
 public:
  explicit Stack(std::vector<QWidget*> children = {}, QWidget* parent = nullptr);
  void add(QWidget* child);
  // Gives a child up (it stays this widget's child until the caller moves it).
  void take(QWidget* child);
  QSizeF minSize() const override;
  QSizeF prefSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  std::vector<QWidget*> items_;
};

struct Insets {
  float top = 0, bottom = 0, left = 0, right = 0;
};

// One child inset by the given amounts.
class Padded : public Container {
  Q_OBJECT
 public:
  Padded(QWidget* child, Insets insets, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  QSizeF prefSize() const override;
  QWidget* child() const { return child_; }

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget* child_;
  Insets in_;
};

// One child centred at its preferred size, or as much of it as there is
// room for (never below its minimum).
class Center : public Container {
  Q_OBJECT
 public:
  explicit Center(QWidget* child, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  QSizeF prefSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget* child_;
};

// One child at most `width` wide, centred, `inset` from every edge.
class Column : public Container {
  Q_OBJECT
 public:
  Column(QWidget* child, float width, float inset, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  QSizeF prefSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget* child_;
  float width_, inset_;
};

// Rows one after another (vertical) or side by side, `spacing` apart, each
// at its own minimum length and the list's full breadth; hidden ones take
// no room. Rows can be added and all removed.
class RowList : public Container {
  Q_OBJECT
 public:
  RowList(bool vertical, float spacing, QWidget* parent = nullptr);
  void add(QWidget* row);
  // Removes every row; they are deleted once control returns to the event
  // loop, since a row's own tap may be what rebuilds the list.
  void clear();
  // Shows `rows` in their order: rows already listed stay as they are, new
  // ones are adopted, and the ones left out are deleted as clear() does.
  // One layout pass for the whole change.
  void setRows(std::vector<QWidget*> rows);
  const std::vector<QWidget*>& rows() const { return rows_; }
  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  bool vertical_;
  float spacing_;
  std::vector<QWidget*> rows_;
};

// A painted rectangle: fill, optional 1-unit stroke, corner radius (top
// corners only when topOnly), or a linear gradient across it.
class Rect : public kit::Widget {
  Q_OBJECT
 public:
  explicit Rect(kit::Rgba fill, QWidget* parent = nullptr);
  kit::Rgba fill;
  std::optional<kit::Rgba> stroke;
  float radius = 0;
  bool topOnly = false;
  // A gradient from `fill` to `gradientEnd` at `angle` degrees (270: from
  // left to right) in place of the plain fill.
  std::optional<kit::Rgba> gradientEnd;
  float angle = 0;
  QSizeF minimum{0, 0};
  QSizeF minSize() const override { return minimum; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace corvel::ui
