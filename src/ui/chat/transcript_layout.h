// The transcript container: every item widget of the chat on screen stays
// in it, but only those in a band around the visible part of the scroll
// view are measured, shown and sized; the others are hidden and keep the
// height they had when last measured, so the column's height and the
// scroll bar stay right without laying them out.
#pragma once

#include <QSizeF>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/kit/widget.h"

namespace corvel::ui::kit {
class KineticScroll;
}

namespace corvel::ui {

// A child's size at a width, whether or not it is shown: its minimum width
// and its height for that width.
QSizeF MeasureAt(QWidget* child, float width);

class TranscriptView : public kit::Widget {
  Q_OBJECT
 public:
  static constexpr float kGap = 14;
  static constexpr float kMinWidth = 120;

  explicit TranscriptView(QWidget* parent = nullptr);

  // The scroll container whose view decides the band; none: everything is
  // in the band.
  void setScroll(kit::KineticScroll* scroll) { scroll_ = scroll; }

  // Adds an item widget at the end (hidden until a layout places it).
  void add(QWidget* child);
  // Deletes every item widget and forgets every size.
  void clear();
  const std::vector<QWidget*>& items() const { return items_; }

  // Forgets the stored size of the child that holds `w` (the first
  // top-level child containing it), so it is measured at the next layout
  // even while hidden. Returns whether one was found.
  bool forget(QWidget* w);
  bool hasSize(QWidget* child) const { return sizes_.count(child) != 0; }
  QSizeF storedSize(QWidget* child) const;

  // The band of this widget's coordinates in which children are laid out.
  std::pair<double, double> band() const;
  // Places the children for the current width.
  void layoutItems();
  QSizeF minSize() const override;

  // Called after an item's height changed by itself (a formula typeset);
  // its size is forgotten already. The owner lays the column out.
  std::function<void()> itemHeightChanged;

  // How many measurements were taken so far (tests and benchmarks).
  std::size_t measurements() const { return measured_; }

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QSizeF measure(QWidget* child, float width);

  kit::KineticScroll* scroll_ = nullptr;
  std::vector<QWidget*> items_;
  std::unordered_map<QWidget*, QSizeF> sizes_;
  // The last minimum size, until a child is added, measured, forgotten,
  // shown or hidden.
  mutable std::optional<QSizeF> min_;
  mutable int lastMinWidth_ = -1;
  float width_ = 0;
  std::size_t measured_ = 0;
};

}  // namespace corvel::ui
