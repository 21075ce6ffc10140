// A virtualised list of tap rows: `count` items of one height, of which only
// those in sight have a row widget. Rows are recycled while scrolling; each
// is filled by `fill` with the item it shows at that moment, and a tap
// calls `onTap` with that item's index.
#pragma once

#include <functional>
#include <vector>

#include "ui/panel/row_scroll.h"

namespace corvel::ui::kit {
class TapRow;
}

namespace corvel::ui {

class TapList : public RowScroll {
  Q_OBJECT
 public:
  using Fill = std::function<void(kit::TapRow& row, std::size_t index)>;
  // `prototype` gives the rows' style and height; it becomes the first row.
  TapList(kit::TapRow* prototype, Fill fill, std::function<void(std::size_t)> onTap, QWidget* parent = nullptr);

  // Shows `count` items from the top.
  void setCount(std::size_t count);
  std::size_t count() const { return count_; }
  float rowHeight() const { return rowHeight_; }
  // Scrolls so that the item is in sight.
  void reveal(std::size_t index);
  // The row widget showing the item, or nullptr when it is out of sight.
  kit::TapRow* rowOf(std::size_t index) const;
  // The rows in sight, top to bottom.
  std::vector<kit::TapRow*> shownRows() const;

  QSizeF extent() const override;
  double lineStep() const override { return rowHeight_; }

 protected:
  void place() override;

 private:
  kit::TapRow* makeRow();

  Fill fill_;
  std::function<void(std::size_t)> onTap_;
  std::size_t count_ = 0;
  float rowHeight_ = 34;
  std::vector<kit::TapRow*> pool_;
  std::vector<std::size_t> shows_;  // per pooled row: its item, or npos
};

}  // namespace corvel::ui
