/*
 * Shows a long list with a small pool of row widgets, where shows_ records which item the pooled
 * row at the same position displays. Scrolling, resizing and setCount all lead to place, which
 * works out the items in sight, keeps the rows that already show one of them and refills free rows
 * for the rest. The pool grows when it runs short and does not shrink. Taps find their item
 * through shows_, so both vectors must stay the same length.
 */
#include "ui/panel/tap_list.h"

#include <algorithm>
#include <cmath>

#include "ui/kit/tap_row.h"

namespace corvel::ui {

namespace {
constexpr std::size_t kNone = std::size_t(-1);
}

TapList::TapList(kit::TapRow* prototype, Fill fill, std::function<void(std::size_t)> onTap, QWidget* parent)
    : RowScroll(parent), fill_(std::move(fill)), onTap_(std::move(onTap)) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  // Rounded up to whole pixels, and at least 1 because place divides by it.
  rowHeight_ = std::max(1.0f, float(std::ceil(prototype->minSize().height())));
  prototype->setParent(viewport());
  prototype->hide();
  pool_.push_back(prototype);
  shows_.push_back(kNone);
  const std::size_t slot = 0;
  // The handler captures the row's place in the pool, not an item, because the row shows different
  // items over time.
  prototype->onTap = [this, slot] {
    if (shows_[slot] != kNone && onTap_) onTap_(shows_[slot]);
  };
}

kit::TapRow* TapList::makeRow() {
  const kit::TapRow& like = *pool_.front();
  auto* row = new kit::TapRow(viewport());
  row->style = like.style;
  row->size = like.size;
  row->truncate = like.truncate;
  const std::size_t slot = pool_.size();
  row->onTap = [this, slot] {
    if (shows_[slot] != kNone && onTap_) onTap_(shows_[slot]);
  };
  pool_.push_back(row);
  shows_.push_back(kNone);
  return row;
}

void TapList::setCount(std::size_t count) {
  count_ = count;
  // Forgetting the items makes place fill the rows again, even when the new count equals the old
  // one.
  std::fill(shows_.begin(), shows_.end(), kNone);
  setOffset({0, 0});
  // Needed besides setOffset, which does nothing when the list is already at the top.
  extentChanged();
}

QSizeF TapList::extent() const { return {double(viewport()->width()), double(count_) * rowHeight_}; }

// With rows of 34, a viewport of 100 and offset 0, item 3 spans 102 to 136, so the offset becomes
// 36. An item fully in sight moves nothing.
void TapList::reveal(std::size_t index) {
  const double top = double(index) * rowHeight_;
  const double h = viewport()->height();
  if (top < offset().y()) {
    setOffset({0, top});
  } else if (top + rowHeight_ > offset().y() + h) {
    setOffset({0, top + rowHeight_ - h});
  }
}

kit::TapRow* TapList::rowOf(std::size_t index) const {
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    if (shows_[k] == index && pool_[k]->isVisibleTo(viewport())) return pool_[k];
  }
  return nullptr;
}

std::vector<kit::TapRow*> TapList::shownRows() const {
  std::vector<std::pair<std::size_t, kit::TapRow*>> shown;
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    if (shows_[k] != kNone) shown.emplace_back(shows_[k], pool_[k]);
  }
  std::sort(shown.begin(), shown.end());
  std::vector<kit::TapRow*> out;
  for (auto& [index, row] : shown) out.push_back(row);
  return out;
}

void TapList::place() {
  const double y = pixelOffset().y();
  const int w = viewport()->width();
  // With rows of 34, a height of 100 and y at 50, first is 1 and last stops at 5, because item 5
  // would start at 170, past the lower edge at 150.
  std::size_t first = count_ == 0 ? 0 : std::size_t(std::floor(y / rowHeight_));
  std::size_t last = first;  // one past the last item in sight
  while (last < count_ && double(last) * rowHeight_ < y + viewport()->height()) ++last;
  if (w <= 0) last = first;
  // Rows that keep their item stay as they are; the others are refilled.
  std::vector<bool> kept(pool_.size(), false);
  std::vector<bool> placed(last - first, false);
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    if (shows_[k] != kNone && shows_[k] >= first && shows_[k] < last) {
      kept[k] = true;
      placed[shows_[k] - first] = true;
    } else {
      shows_[k] = kNone;
    }
  }
  // Moves only forward: the rows behind it are kept or have just been filled, so one pass over the
  // pool serves all missing items.
  std::size_t free = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (placed[i - first]) continue;
    while (free < pool_.size() && (kept[free] || shows_[free] != kNone)) ++free;
    if (free == pool_.size()) {
      makeRow();
      // Keeps this vector as long as the pool that makeRow has just extended.
      kept.push_back(false);
    }
    shows_[free] = i;
    if (fill_) fill_(*pool_[free], i);
    pool_[free]->refresh();
    ++free;
  }
  // Kept rows are positioned again too, since the offset or the width may have changed.
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    kit::TapRow* row = pool_[k];
    if (shows_[k] == kNone) {
      row->hide();
      continue;
    }
    const double top = double(shows_[k]) * rowHeight_ - y;
    row->setGeometry(0, int(std::lround(top)), w, int(rowHeight_));
    row->show();
  }
}

}  // namespace corvel::ui
