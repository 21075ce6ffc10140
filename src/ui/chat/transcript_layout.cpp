#include "ui/chat/transcript_layout.h"

#include <QEvent>
#include <algorithm>
#include <cmath>

#include "ui/kit/boxes.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/kinetic.h"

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

void TranscriptView::add(QWidget* child) {
  child->hide();
  child->setParent(this);
  // Placed by the layout: showing it never sizes it from its size hint.
  child->setAttribute(Qt::WA_Resized);
  items_.push_back(child);
  min_.reset();
}

void TranscriptView::clear() {
  for (QWidget* w : items_) delete w;
  items_.clear();
  sizes_.clear();
  min_.reset();
}

bool TranscriptView::forget(QWidget* w) {
  for (QWidget* child : items_) {
    if (child == w || child->isAncestorOf(w)) {
      sizes_.erase(child);
      min_.reset();
      return true;
    }
  }
  return false;
}

QSizeF TranscriptView::storedSize(QWidget* child) const {
  auto it = sizes_.find(child);
  return it == sizes_.end() ? QSizeF() : it->second;
}

std::pair<double, double> TranscriptView::band() const {
  constexpr std::pair<double, double> everything{-1e9, 1e9};
  if (!scroll_ || !scroll_->content()) return everything;
  QWidget* content = scroll_->content();
  if (!content->isAncestorOf(this)) return everything;
  const double o = scroll_->offset().y() - mapTo(content, QPoint(0, 0)).y();
  const double h = scroll_->viewport()->height();
  const double m = std::max(600.0, h);
  return {o - m, o + h + m};
}

QSizeF TranscriptView::measure(QWidget* child, float width) {
  if (child->width() != int(std::lround(width))) child->resize(int(std::lround(width)), child->height());
  QSizeF s = MeasureAt(child, width);
  sizes_[child] = s;
  min_.reset();
  ++measured_;
  return s;
}

void TranscriptView::layoutItems() {
  const float w = float(width());
  if (w <= 0) return;
  const float old = width_;
  width_ = w;
  const auto [top, bottom] = band();
  double y = 0;
  for (QWidget* child : items_) {
    auto it = sizes_.find(child);
    double h = it == sizes_.end() ? 0 : it->second.height();
    if (!child->isHidden() || it == sizes_.end() || w != old) h = measure(child, w).height();
    const bool inBand = y + h >= top && y <= bottom;
    if (inBand && child->isHidden()) {
      child->show();
      h = measure(child, w).height();
    } else if (!inBand && !child->isHidden()) {
      child->hide();
      min_.reset();
    }
    const int iy = int(std::lround(y));
    if (inBand) {
      child->setGeometry(0, iy, int(std::lround(w)), int(std::ceil(h)));
    } else if (child->pos().y() != iy) {
      child->move(0, iy);
    }
    y += h + kGap;
  }
}

QSizeF TranscriptView::minSize() const {
  if (min_ && width() == lastMinWidth_) return *min_;
  double w = kMinWidth, h = 0;
  const float at = width() > 0 ? float(width()) : 600.f;
  for (QWidget* child : items_) {
    auto it = sizes_.find(child);
    QSizeF s = (!child->isHidden() || it == sizes_.end()) ? MeasureAt(child, at) : it->second;
    w = std::max(w, s.width());
    h += s.height();
  }
  if (items_.size() > 1) h += kGap * double(items_.size() - 1);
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
