#include "ui/chat/transcript_layout.h"

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <cmath>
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
  min_.reset();
}

void TranscriptView::add(std::function<QWidget*()> build, std::function<void()> dropped,
                         std::function<double(float)> estimate) {
  Item item;
  item.build = std::move(build);
  item.dropped = std::move(dropped);
  item.estimate = std::move(estimate);
  items_.push_back(std::move(item));
  min_.reset();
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
  if (item.widget) drop(item);
  item.build = std::move(build);
  item.dropped = std::move(dropped);
  item.estimate = std::move(estimate);
  // The old height stands until the new widget is measured near the view.
  min_.reset();
}

void TranscriptView::truncate(std::size_t n) {
  while (items_.size() > n) {
    if (items_.back().widget) drop(items_.back());
    items_.pop_back();
  }
  min_.reset();
}

void TranscriptView::clear() {
  for (Item& item : items_) delete item.widget;
  items_.clear();
  min_.reset();
}

std::vector<QWidget*> TranscriptView::items() const {
  std::vector<QWidget*> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.widget);
  return out;
}

TranscriptView::Item* TranscriptView::itemOf(QWidget* w) {
  for (Item& item : items_) {
    if (item.widget && (item.widget == w || item.widget->isAncestorOf(w))) return &item;
  }
  return nullptr;
}

const TranscriptView::Item* TranscriptView::itemOf(QWidget* w) const {
  return const_cast<TranscriptView*>(this)->itemOf(w);
}

bool TranscriptView::forget(QWidget* w) {
  Item* item = itemOf(w);
  if (!item) return false;
  item->sized = false;
  min_.reset();
  return true;
}

bool TranscriptView::hasSize(QWidget* child) const {
  const Item* item = itemOf(child);
  return item && item->sized;
}

QSizeF TranscriptView::storedSize(QWidget* child) const {
  const Item* item = itemOf(child);
  return item && item->sized ? item->size : QSizeF();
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

QSizeF TranscriptView::measure(Item& item, float width) {
  QWidget* child = item.widget;
  if (child->width() != int(std::lround(width))) child->resize(int(std::lround(width)), child->height());
  item.size = MeasureAt(child, width);
  item.sized = true;
  item.guessed = false;
  item.at = width;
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

bool TranscriptView::make(Item& item) {
  item.widget = item.build ? item.build() : nullptr;
  if (!item.widget) {
    // Nothing to show: an empty item of no height.
    item.size = QSizeF();
    item.sized = true;
    item.guessed = false;
    item.at = width_;
    return false;
  }
  ++built_;
  place(item.widget);
  min_.reset();
  return true;
}

void TranscriptView::drop(Item& item) {
  if (item.dropped) item.dropped();
  delete item.widget;
  item.widget = nullptr;
}

void TranscriptView::layoutItems() {
  const float w = float(width());
  if (w <= 0 || laying_) return;
  laying_ = true;
  const float old = width_;
  width_ = w;
  // Never measured: an item's estimate stands until it comes near the view.
  auto guess = [this, w](Item& item) {
    if (item.widget || !item.estimate || (item.sized && !(item.guessed && item.at != w))) return false;
    item.size = QSizeF(0, std::max(0.0, item.estimate(w)));
    item.sized = item.guessed = true;
    item.at = w;
    min_.reset();
    return true;
  };
  auto [top, bottom] = band();
  const auto v = view();
  if (v && followsEnd && followsEnd()) {
    // A view that follows the end is about to be moved there: the band is
    // the one at the end, so nothing near the present offset is built.
    double total = 0;
    for (Item& item : items_) {
      guess(item);
      total += item.size.height() + gap_;
    }
    total = std::max(0.0, total - gap_);
    const double h = v->second, m = std::max(600.0, h), at = std::max(0.0, total - h);
    top = at - m;
    bottom = at + h + m;
  }
  // Built items stay until they are a band's height beyond the band.
  const double keepTop = top - (bottom - top), keepBottom = bottom + (bottom - top);
  const double viewTop = v ? v->first : -1e18;
  double y = 0;
  bool changed = false;
  for (Item& item : items_) {
    if (guess(item)) {
      // Counted with its estimate for now.
    } else if (!item.widget && !item.sized) {
      // Never measured and nothing to estimate with: built for its height,
      // and deleted again below when it is far from the view.
      if (make(item)) measure(item, w);
    } else if (item.widget && (!item.widget->isHidden() || !item.sized || w != old)) {
      measure(item, w);
    }
    double h = item.size.height();
    const bool inBand = y + h >= top && y <= bottom;
    if (inBand && !item.widget && !make(item)) {
      // Nothing to show after all: the item's estimate goes.
      if (h != 0) {
        changed = true;
        if (y + h <= viewTop) pendingShift_ -= h;
      }
      y += gap_;
      continue;
    }
    if (inBand) {
      if (item.widget->isHidden() || item.at != w) {
        item.widget->show();
        const double before = h;
        h = measure(item, w).height();
        // An item measured at another width while it was away: the column
        // is laid out again, and a change above the view moves the view
        // with it so that what is in view stays put.
        if (h != before) {
          changed = true;
          if (y + before <= viewTop) pendingShift_ += h - before;
        }
      }
    } else if (item.widget) {
      if (!item.widget->isHidden()) {
        item.widget->hide();
        min_.reset();
      }
      if ((y + h < keepTop || y > keepBottom) && dropAllowed(item)) drop(item);
    }
    const int iy = int(std::lround(y));
    if (inBand) {
      item.widget->setGeometry(0, iy, int(std::lround(w)), int(std::ceil(h)));
    } else if (item.widget && item.widget->pos().y() != iy) {
      item.widget->move(0, iy);
    }
    y += h + gap_;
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
  double w = kMinWidth, h = 0;
  const float at = width() > 0 ? float(width()) : 600.f;
  for (const Item& item : items_) {
    QSizeF s;
    if (item.widget && (!item.widget->isHidden() || !item.sized)) {
      s = MeasureAt(item.widget, at);
    } else if (item.sized) {
      s = item.size;
    }
    w = std::max(w, s.width());
    h += s.height();
  }
  if (items_.size() > 1) h += gap_ * double(items_.size() - 1);
  min_ = QSizeF(w, h);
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
