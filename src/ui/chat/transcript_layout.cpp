#include "ui/chat/transcript_layout.h"

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "ui/kit/boxes.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/selection.h"

namespace corvel::ui {

QSizeF MeasureAt(QWidget* child, float width) {
  if (auto* box = qobject_cast<kit::Box*>(child)) return {box->minWidth(), box->heightFor(width)};
  if (child->hasHeightForWidth()) {
    float w = 0;
    if (auto* k = qobject_cast<kit::Widget*>(child)) w = float(k->minSize().width());
    return {w, float(child->heightForWidth(int(std::ceil(width))))};
  }
  if (auto* k = qobject_cast<kit::Widget*>(child)) return k->minSize();
  QSize s = child->minimumSizeHint();
  return {qreal(std::max(0, s.width())), qreal(std::max(0, s.height()))};
}

TranscriptView::TranscriptView(QWidget* parent) : kit::Widget(parent) {}

TranscriptView::~TranscriptView() = default;

void TranscriptView::place(QWidget* child) {
  child->hide();
  child->setParent(this);
  // Placed by the layout: showing it never sizes it from its size hint.
  child->setAttribute(Qt::WA_Resized);
}

void TranscriptView::add(QWidget* child) {
  place(child);
  Item item;
  item.widget = child;
  items_.push_back(std::move(item));
  built_.insert(items_.size() - 1);
  unsettle(items_.size() - 1);
  min_.reset();
}

void TranscriptView::add(std::function<QWidget*()> build, std::function<void()> dropped,
                         std::function<double(float)> estimate) {
  Item item;
  item.build = std::move(build);
  item.dropped = std::move(dropped);
  item.estimate = std::move(estimate);
  items_.push_back(std::move(item));
  unsettle(items_.size() - 1);
  min_.reset();
}

void TranscriptView::prepend(std::vector<Lazy> lazy) {
  const std::size_t n = lazy.size();
  if (n == 0) return;
  std::vector<Item> fresh(n);
  for (std::size_t i = 0; i < n; ++i) {
    fresh[i].build = std::move(lazy[i].build);
    fresh[i].dropped = std::move(lazy[i].dropped);
    fresh[i].estimate = std::move(lazy[i].estimate);
  }
  items_.insert(items_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  std::set<std::size_t> built;
  for (const std::size_t i : built_) built.insert(built.end(), i + n);
  built_ = std::move(built);
  settled_ = 0;
  min_.reset();
  if (width_ > 0) settle(width_);
}

void TranscriptView::followScroll() {
  if (scroll_ && scroll_->content()) scroll_->content()->installEventFilter(this);
}

bool TranscriptView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Move && scroll_ && watched == scroll_->content()) layoutItems();
  return kit::Widget::eventFilter(watched, e);
}

void TranscriptView::replace(std::size_t i, std::function<QWidget*()> build, std::function<void()> dropped,
                             std::function<double(float)> estimate) {
  if (i >= items_.size()) return;
  Item& item = items_[i];
  if (item.widget) drop(i);
  item.build = std::move(build);
  item.dropped = std::move(dropped);
  item.estimate = std::move(estimate);
  // The old height stands until the new widget is measured near the view.
  min_.reset();
}

void TranscriptView::truncate(std::size_t n) {
  while (items_.size() > n) {
    if (items_.back().widget) drop(items_.size() - 1);
    items_.pop_back();
  }
  settled_ = std::min(settled_, items_.size());
  widest_ = 0;
  for (const Item& item : items_) widest_ = std::max(widest_, item.size.width());
  min_.reset();
}

void TranscriptView::clear() {
  for (Item& item : items_) delete item.widget;
  items_.clear();
  built_.clear();
  settled_ = 0;
  widest_ = 0;
  min_.reset();
}

std::vector<QWidget*> TranscriptView::items() const {
  std::vector<QWidget*> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.widget);
  return out;
}

std::optional<std::size_t> TranscriptView::indexOf(QWidget* w) const {
  for (const std::size_t i : built_) {
    QWidget* widget = items_[i].widget;
    if (widget == w || widget->isAncestorOf(w)) return i;
  }
  return std::nullopt;
}

bool TranscriptView::forget(QWidget* w) {
  const auto i = indexOf(w);
  if (!i) return false;
  items_[*i].sized = false;
  unsettle(*i);
  min_.reset();
  return true;
}

bool TranscriptView::hasSize(QWidget* child) const {
  const auto i = indexOf(child);
  return i && items_[*i].sized;
}

QSizeF TranscriptView::storedSize(QWidget* child) const {
  const auto i = indexOf(child);
  return i && items_[*i].sized ? items_[*i].size : QSizeF();
}

std::optional<std::pair<double, double>> TranscriptView::view() const {
  if (!scroll_ || !scroll_->content()) return std::nullopt;
  QWidget* content = scroll_->content();
  if (!content->isAncestorOf(this)) return std::nullopt;
  return std::pair<double, double>(scroll_->offset().y() - mapTo(content, QPoint(0, 0)).y(),
                                   scroll_->viewport()->height());
}

std::pair<double, double> TranscriptView::band() const {
  const auto v = view();
  if (!v) return {-1e9, 1e9};
  const auto [o, h] = *v;
  const double m = std::max(600.0, h);
  return {o - m, o + h + m};
}

QSizeF TranscriptView::measure(std::size_t i, float width) {
  Item& item = items_[i];
  QWidget* child = item.widget;
  if (child->width() != int(std::lround(width))) child->resize(int(std::lround(width)), child->height());
  const QSizeF before = item.size;
  const bool wasSized = item.sized;
  item.size = MeasureAt(child, width);
  item.sized = true;
  item.guessed = false;
  item.at = width;
  widest_ = std::max(widest_, item.size.width());
  if (!wasSized || item.size.height() != before.height()) unsettle(i + 1);
  min_.reset();
  ++measured_;
  return item.size;
}

bool TranscriptView::dropAllowed(const Item& item) const {
  if (!item.build || !item.widget) return false;
  // A selection or the keyboard focus inside the item stays with it.
  if (selection_) {
    if (auto* held = dynamic_cast<QWidget*>(selection_->selected()); held && item.widget->isAncestorOf(held)) {
      return false;
    }
  }
  QWidget* focus = QApplication::focusWidget();
  return !(focus && item.widget->isAncestorOf(focus));
}

bool TranscriptView::make(std::size_t i) {
  Item& item = items_[i];
  item.widget = item.build ? item.build() : nullptr;
  if (!item.widget) {
    // Nothing to show: an empty item of no height.
    if (item.size.height() != 0 || !item.sized) unsettle(i + 1);
    item.size = QSizeF();
    item.sized = true;
    item.guessed = false;
    item.at = width_;
    return false;
  }
  ++builds_;
  built_.insert(i);
  place(item.widget);
  min_.reset();
  return true;
}

void TranscriptView::drop(std::size_t i) {
  Item& item = items_[i];
  if (item.dropped) item.dropped();
  delete item.widget;
  item.widget = nullptr;
  built_.erase(i);
}

void TranscriptView::settle(float w) {
  // Never measured: an item's estimate stands until it comes near the view.
  double y = settled_ > 0 ? items_[settled_ - 1].top + items_[settled_ - 1].size.height() + gap_ : 0;
  for (std::size_t i = settled_; i < items_.size(); ++i) {
    Item& item = items_[i];
    if (!item.widget && item.estimate && !(item.sized && !(item.guessed && item.at != w))) {
      item.size = QSizeF(0, std::max(0.0, item.estimate(w)));
      item.sized = item.guessed = true;
      item.at = w;
      min_.reset();
    } else if (!item.widget && !item.sized) {
      // Never measured and nothing to estimate with: built for its height,
      // and deleted again when it is far from the view.
      if (make(i)) measure(i, w);
    }
    item.top = y;
    y += item.size.height() + gap_;
  }
  settled_ = items_.size();
}

double TranscriptView::endFrom(std::size_t from) const {
  if (items_.empty()) return 0;
  double y = from > 0 && from <= items_.size() ? items_[from - 1].top + items_[from - 1].size.height() + gap_ : 0;
  for (std::size_t i = std::min(from, items_.size()); i < items_.size(); ++i) {
    const Item& item = items_[i];
    double h = 0;
    if (item.widget && (!item.widget->isHidden() || !item.sized)) {
      h = MeasureAt(item.widget, width() > 0 ? float(width()) : 600.f).height();
    } else if (item.sized) {
      h = item.size.height();
    } else if (item.estimate) {
      // Not placed by a layout yet: it counts with its estimate already.
      h = std::max(0.0, item.estimate(width() > 0 ? float(width()) : 600.f));
    }
    y += h + gap_;
  }
  return y - gap_;
}

void TranscriptView::layoutItems() {
  const float w = float(width());
  if (w <= 0 || laying_) return;
  laying_ = true;
  const float old = width_;
  width_ = w;
  if (w != old) {
    // Every estimate and measurement was for the old width.
    settled_ = 0;
    widest_ = 0;
  }
  // Built items shown, or never measured, are measured again: a change of
  // height moves only the items after it.
  for (const std::size_t i : std::vector<std::size_t>(built_.begin(), built_.end())) {
    const Item& item = items_[i];
    if (!item.widget->isHidden() || !item.sized || w != old) measure(i, w);
  }
  settle(w);
  auto [top, bottom] = band();
  const auto v = view();
  if (v && followsEnd && followsEnd()) {
    // A view that follows the end is about to be moved there: the band is
    // the one at the end, so nothing near the present offset is built.
    const double total = items_.empty() ? 0 : items_.back().top + items_.back().size.height();
    const double h = v->second, m = std::max(600.0, h), at = std::max(0.0, total - h);
    top = at - m;
    bottom = at + h + m;
  }
  // Built items stay until they are a band's height beyond the band.
  const double keepTop = top - (bottom - top), keepBottom = bottom + (bottom - top);
  const double viewTop = v ? v->first : -1e18;
  bool changed = false;
  // The items of the band: from the first that ends at or below its top
  // (places never decrease) to the first that begins below its bottom.
  std::size_t i = std::size_t(
      std::partition_point(items_.begin(), items_.end(),
                           [top](const Item& item) { return item.top + item.size.height() < top; }) -
      items_.begin());
  double y = i < items_.size() ? items_[i].top : 0;
  std::vector<std::size_t> shown;
  for (; i < items_.size() && y <= bottom; ++i) {
    Item& item = items_[i];
    item.top = y;
    double h = item.size.height();
    if (y + h < top) {
      y += h + gap_;
      continue;
    }
    if (!item.widget && !make(i)) {
      // Nothing to show after all: the item's estimate goes.
      if (h != 0) {
        changed = true;
        if (y + h <= viewTop) pendingShift_ -= h;
      }
      y += gap_;
      continue;
    }
    shown.push_back(i);
    if (item.widget->isHidden() || item.at != w) {
      item.widget->show();
      const double before = h;
      h = measure(i, w).height();
      // An item measured at another width while it was away: the column
      // is laid out again, and a change above the view moves the view
      // with it so that what is in view stays put.
      if (h != before) {
        changed = true;
        if (y + before <= viewTop) pendingShift_ += h - before;
      }
    }
    item.widget->setGeometry(0, int(std::lround(y)), int(std::lround(w)), int(std::ceil(h)));
    y += h + gap_;
  }
  // A height that changed in the band moves the items after it.
  if (settled_ < items_.size()) {
    for (; i < items_.size(); ++i) {
      items_[i].top = y;
      y += items_[i].size.height() + gap_;
    }
  }
  settled_ = items_.size();
  // Built items away from the band are hidden, and deleted once far.
  for (const std::size_t k : std::vector<std::size_t>(built_.begin(), built_.end())) {
    if (std::binary_search(shown.begin(), shown.end(), k)) continue;
    Item& item = items_[k];
    if (!item.widget->isHidden()) {
      item.widget->hide();
      min_.reset();
    }
    const double h = item.size.height();
    if ((item.top + h < keepTop || item.top > keepBottom) && dropAllowed(item)) {
      drop(k);
      continue;
    }
    const int iy = int(std::lround(item.top));
    if (item.widget->pos().y() != iy) item.widget->move(0, iy);
  }
  laying_ = false;
  if (changed) heightsChanged_ = true;
  if (notifying_) return;  // the outer layout tells the owner
  // The owner lays the column out with the new heights, then the view
  // moves by what changed above it.
  notifying_ = true;
  while (heightsChanged_) {
    heightsChanged_ = false;
    const double shift = std::exchange(pendingShift_, 0);
    if (itemHeightChanged) itemHeightChanged();
    if (shift != 0 && scroll_ && !(followsEnd && followsEnd())) {
      scroll_->setOffset(scroll_->offset() + QPointF(0, shift));
    }
  }
  notifying_ = false;
}

QSizeF TranscriptView::minSize() const {
  if (min_ && width() == lastMinWidth_) return *min_;
  // Places are settled only by a layout: the items after the settled ones
  // count with their sizes as they stand.
  const double h = items_.empty() ? 0 : endFrom(settled_);
  min_ = QSizeF(std::max<double>(kMinWidth, widest_), std::max(0.0, h));
  lastMinWidth_ = width();
  return *min_;
}

bool TranscriptView::event(QEvent* e) {
  // Children's own size changes do not move the column: whoever changes an
  // item's height forgets its size and lays the column out.
  if (e->type() == QEvent::LayoutRequest) return true;
  if (e->type() == kit::HeightChangedEvent::kType) {
    e->accept();
    if (forget(static_cast<kit::HeightChangedEvent*>(e)->source) && itemHeightChanged) itemHeightChanged();
    return true;
  }
  return kit::Widget::event(e);
}

void TranscriptView::resizeEvent(QResizeEvent*) { layoutItems(); }

}  // namespace corvel::ui
