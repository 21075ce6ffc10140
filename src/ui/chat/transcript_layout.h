// The transcript container: the items of the chat on screen in a column,
// of which only those in a band around the visible part of the scroll view
// are measured, shown and sized (a layout walks the band and the built
// items, and the places of the items after one that changed); the others are hidden and keep the height
// they had when last measured, so the column's height and the scroll bar
// stay right without laying them out. An item added with a builder has a
// widget only near the view: it is built when it comes near, and deleted
// again when it is far, keeping its height. An item added with an estimate
// is not built for its height: until it first comes near the view it counts
// with the estimated height, corrected when it is measured (the view keeps
// its place: a correction above it moves the view along, and at the end of
// the column the owner's follow-tail holds the end).
#pragma once

#include <QSizeF>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ui/kit/widget.h"

namespace corvel::ui::kit {
class KineticScroll;
class SelectionHolder;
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
  ~TranscriptView() override;

  // The room between two items (kGap unless set).
  void setGap(float gap) { gap_ = gap; }
  // Lays the items out again whenever the scroll's content moves, for an
  // owner that does not do it from its own scroll handler.
  void followScroll();

  // The scroll container whose view decides the band; none: everything is
  // in the band.
  void setScroll(kit::KineticScroll* scroll) { scroll_ = scroll; }
  // The window's selection: an item holding it is never deleted.
  void setSelection(kit::SelectionHolder* holder) { selection_ = holder; }

  // Adds an item widget at the end (hidden until a layout places it); it
  // stays until clear.
  void add(QWidget* child);
  // Adds an item built by `build` when it comes near the view; `dropped`
  // is told before its widget is deleted far from the view. With
  // `estimate` (its height at a width), the item is not built before it
  // comes near; without, it is built once for its first height.
  void add(std::function<QWidget*()> build, std::function<void()> dropped,
           std::function<double(float width)> estimate = {});
  // An item as `add` takes it, for `prepend`.
  struct Lazy {
    std::function<QWidget*()> build;
    std::function<void()> dropped;
    std::function<double(float width)> estimate;
  };
  // Puts items before the first, the items already there keeping their
  // widgets and sizes; an owner moves its view along by where its old
  // first item begins (`top`) once the column is laid out again.
  void prepend(std::vector<Lazy> items);
  // Where item i begins in this widget, as the last layout placed it.
  double top(std::size_t i) const { return i < items_.size() ? items_[i].top : 0; }
  // Replaces item i's builder and estimate, deleting its widget; it is
  // built again when near the view.
  void replace(std::size_t i, std::function<QWidget*()> build, std::function<void()> dropped,
               std::function<double(float width)> estimate);
  // Deletes the items from n on.
  void truncate(std::size_t n);
  // Deletes every item widget and forgets every item.
  void clear();
  std::size_t count() const { return items_.size(); }
  // The item widgets, null for items not built at present.
  std::vector<QWidget*> items() const;
  // The widget of item i, if built.
  QWidget* widgetAt(std::size_t i) const { return i < items_.size() ? items_[i].widget : nullptr; }

  // Forgets the stored size of the item whose widget holds `w`, so it is
  // measured at the next layout even while hidden. Returns whether one was
  // found.
  bool forget(QWidget* w);
  bool hasSize(QWidget* child) const;
  // Whether item i's height is an estimate still (it was never measured).
  bool estimated(std::size_t i) const { return i < items_.size() && items_[i].guessed; }
  QSizeF storedSize(QWidget* child) const;

  // The band of this widget's coordinates in which children are laid out.
  std::pair<double, double> band() const;
  // Places the children for the current width.
  void layoutItems();
  QSizeF minSize() const override;

  // Called after an item's height changed by itself (a formula typeset),
  // or an item measured again on coming near the view after a width
  // change; its size is stored already. The owner lays the column out.
  std::function<void()> itemHeightChanged;
  // Whether the owner keeps the view at the end of the column; then a
  // change above the view does not move the view.
  std::function<bool()> followsEnd;

  // How many measurements were taken so far (tests and benchmarks).
  std::size_t measurements() const { return measured_; }
  // How many item widgets were built so far (tests and benchmarks).
  std::size_t builds() const { return builds_; }

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Item {
    QWidget* widget = nullptr;
    std::function<QWidget*()> build;  // empty: the widget stays
    std::function<void()> dropped;
    std::function<double(float)> estimate;
    QSizeF size;
    double top = 0;  // where the item begins, valid below settled_
    bool sized = false;
    bool guessed = false;  // size is the estimate, not a measurement
    float at = 0;  // the width the size was measured at
  };
  // Builds the item's widget; false when the builder made none.
  bool make(std::size_t i);
  // The index of the item whose widget is or holds `w`.
  std::optional<std::size_t> indexOf(QWidget* w) const;
  void place(QWidget* child);
  QSizeF measure(std::size_t i, float width);
  bool dropAllowed(const Item& item) const;
  void drop(std::size_t i);
  // Items from i on need their place (and, when never sized, their
  // estimate) worked out again.
  void unsettle(std::size_t i) { settled_ = std::min(settled_, i); }
  // Estimates or builds the unsettled items and gives every item from
  // settled_ on its place.
  void settle(float width);
  // Where the column ends, with the places as they stand from `from` on.
  double endFrom(std::size_t from) const;
  // The top of the view and its height, in this widget's coordinates; none
  // without a scroll container holding this widget.
  std::optional<std::pair<double, double>> view() const;

  kit::KineticScroll* scroll_ = nullptr;
  kit::SelectionHolder* selection_ = nullptr;
  std::vector<Item> items_;
  // The items whose widget is built at present, by index.
  std::set<std::size_t> built_;
  // Items below this index have their size for the current width and
  // their place; a change to an item moves only what follows it.
  std::size_t settled_ = 0;
  // The widest size stored since the width or the items last changed as a
  // whole.
  double widest_ = 0;
  float gap_ = kGap;
  // The last minimum size, until an item is added, measured, forgotten,
  // shown or hidden.
  mutable std::optional<QSizeF> min_;
  mutable int lastMinWidth_ = -1;
  float width_ = 0;
  std::size_t measured_ = 0, builds_ = 0;
  bool laying_ = false;
  // Heights that changed on coming near the view, and what of it lay above
  // the view, until the owner is told.
  bool heightsChanged_ = false, notifying_ = false;
  double pendingShift_ = 0;
};

}  // namespace corvel::ui
