#include "ui/shell/layout.h"
#include "ui/kit/qt_minimum.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLinearGradient>
#include <QResizeEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace corvel::ui {
namespace {

// Sizes round up: a text measured 55.4 wide gets 56, not 55 (which would
// cut it with an ellipsis).
int SnapSize(qreal v) { return int(std::ceil(std::max<qreal>(0, v) - 1e-3)); }

QRect Snap(qreal x, qreal y, qreal w, qreal h) {
  return QRect(int(std::lround(x)), int(std::lround(y)), SnapSize(w), SnapSize(h));
}

bool Shown(const QWidget* w) { return w && !w->isHidden(); }

// A plain Qt widget whose height follows its width (a word-wrapped label).
bool FollowsWidth(const QWidget* w) { return !qobject_cast<const kit::Widget*>(w) && w->hasHeightForWidth(); }

// The height a child needs when it is given `width`: a text that wraps is
// broken at that width; without a width yet, at its narrowest.
qreal HeightAt(const QWidget* w, qreal width) {
  if (width <= 0 || !Shown(w) || !FollowsWidth(w)) return MinSizeOf(w).height();
  return std::max(kit::QtMinimum(w).height(), w->heightForWidth(SnapSize(width)));
}

// The size of children placed one after another along a row or a column,
// `spacing` apart: their lengths summed along it, the largest across.
class StackedSize {
 public:
  StackedSize(bool vertical, qreal spacing) : vertical_(vertical), spacing_(spacing) {}
  void add(QSizeF m) {
    along_ += vertical_ ? m.height() : m.width();
    across_ = std::max(across_, vertical_ ? m.width() : m.height());
    ++shown_;
  }
  QSizeF size() const {
    const qreal along = along_ + (shown_ > 1 ? spacing_ * (shown_ - 1) : 0);
    return vertical_ ? QSizeF(across_, along) : QSizeF(along, across_);
  }

 private:
  bool vertical_;
  qreal spacing_;
  qreal along_ = 0, across_ = 0;
  int shown_ = 0;
};

}  // namespace

QSizeF MinSizeOf(const QWidget* w) {
  if (!Shown(w)) return {0, 0};
  if (auto* k = qobject_cast<const kit::Widget*>(w)) return k->minSize();
  const QSize s = kit::QtMinimum(w);
  // A widget whose height follows its width (a word-wrapped label) needs
  // the height of its text broken at its narrowest.
  if (w->hasHeightForWidth()) return {qreal(s.width()), qreal(std::max(s.height(), w->heightForWidth(s.width())))};
  return {qreal(s.width()), qreal(s.height())};
}

QSizeF PrefSizeOf(const QWidget* w) {
  if (!Shown(w)) return {0, 0};
  if (auto* k = qobject_cast<const kit::Widget*>(w)) return k->prefSize().expandedTo(k->minSize());
  return MinSizeOf(w);
}

namespace {
QSizeF SizeOf(const QWidget* w, bool preferred) { return preferred ? PrefSizeOf(w) : MinSizeOf(w); }
}  // namespace

std::vector<qreal> ShareRoom(const std::vector<qreal>& mins, const std::vector<qreal>& prefs, qreal room) {
  const std::size_t n = mins.size();
  std::vector<qreal> out = mins;
  qreal least = 0;
  std::vector<qreal> shortfall(n);
  for (std::size_t i = 0; i < n; ++i) {
    least += mins[i];
    shortfall[i] = std::max<qreal>(0, prefs[i] - mins[i]);
  }
  qreal left = room - least;
  if (left <= 0) return out;
  // Shortfalls from the smallest: each is met whole while an even share of
  // what is left covers it; the rest grow by that share.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return shortfall[a] < shortfall[b]; });
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const qreal share = left / qreal(n - k);
    const qreal grow = std::min(shortfall[i], share);
    out[i] += grow;
    left -= grow;
  }
  return out;
}

Container::Container(QWidget* parent) : kit::Widget(parent) {}

QWidget* Container::adopt(QWidget* child) {
  if (!child) return nullptr;
  bool hidden = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
  child->setParent(this);
  if (!hidden) child->show();
  child->installEventFilter(this);
  return child;
}

void Container::relayout() {
  layoutChildren(size());
  updateGeometry();
}

bool Container::holds(const QWidget* w) const { return Shown(w) && w->parentWidget() == this; }

bool Container::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) {
    relayout();
    return true;
  }
  // Children whose size changed while this widget was hidden told nobody
  // (Qt posts no layout request to a hidden parent): lay them out again.
  if (e->type() == QEvent::Show) layoutChildren(size());
  return kit::Widget::event(e);
}

bool Container::eventFilter(QObject* watched, QEvent* e) {
  if ((e->type() == QEvent::ShowToParent || e->type() == QEvent::HideToParent) && watched->parent() == this) {
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
  }
  return false;
}

void Container::resizeEvent(QResizeEvent*) { layoutChildren(size()); }

// --- Box ---------------------------------------------------------------------

Box::Box(bool vertical, float spacing, QWidget* parent) : Container(parent), vertical_(vertical), spacing_(spacing) {}

void Box::add(QWidget* child) {
  items_.push_back(adopt(child));
  spacer_.push_back(false);
}

void Box::addSpacer() {
  auto* gap = new Rect(kit::kTransparent);
  items_.push_back(adopt(gap));
  spacer_.push_back(true);
}

void Box::addGap(float size) {
  auto* gap = new Rect(kit::kTransparent);
  gap->minimum = vertical_ ? QSizeF(0, size) : QSizeF(size, 0);
  items_.push_back(adopt(gap));
  spacer_.push_back(false);
}

QSizeF Box::minSize() const { return measure(false); }

QSizeF Box::prefSize() const { return measure(true); }

QSizeF Box::measure(bool preferred) const {
  StackedSize stack(vertical_, spacing_);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!holds(items_[i])) continue;
    QSizeF m = spacer_[i] ? QSizeF(0, 0) : SizeOf(items_[i], preferred);
    // A column gives every child its own width: wrapped texts take the
    // height they need at it.
    if (vertical_ && !spacer_[i]) m.setHeight(HeightAt(items_[i], width()));
    stack.add(m);
  }
  return stack.size();
}

void Box::layoutChildren(QSizeF size) {
  // The lengths of the shown children that are not spacers, in order.
  std::vector<qreal> mins, prefs;
  int shown = 0, spacers = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!holds(items_[i])) continue;
    ++shown;
    if (spacer_[i]) {
      ++spacers;
      continue;
    }
    if (vertical_) {
      mins.push_back(HeightAt(items_[i], size.width()));
      prefs.push_back(mins.back());
    } else {
      mins.push_back(MinSizeOf(items_[i]).width());
      prefs.push_back(PrefSizeOf(items_[i]).width());
    }
  }
  const qreal total = vertical_ ? size.height() : size.width();
  const qreal gaps = shown > 1 ? spacing_ * (shown - 1) : 0;
  const std::vector<qreal> lens = ShareRoom(mins, prefs, total - gaps);
  qreal used = gaps;
  for (qreal len : lens) used += len;
  const qreal extra = spacers > 0 ? std::max<qreal>(0, total - used) / spacers : 0;
  qreal at = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    QWidget* w = items_[i];
    if (!holds(w)) continue;
    qreal len = spacer_[i] ? extra : lens[next++];
    w->setGeometry(vertical_ ? Snap(0, at, size.width(), len) : Snap(at, 0, len, size.height()));
    at += len + spacing_;
  }
}

void Box::resizeEvent(QResizeEvent* e) {
  Container::resizeEvent(e);
  // A new width changes the height of wrapped texts, its own or its
  // children's (a card's rows), and so this box's minimum height: the
  // parent lays out again.
  if (vertical_ && e->oldSize().width() != e->size().width()) updateGeometry();
}

// --- Border ------------------------------------------------------------------

Border::Border(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* centre, QWidget* parent)
    : Container(parent),
      top_(adopt(top)),
      bottom_(adopt(bottom)),
      left_(adopt(left)),
      right_(adopt(right)),
      centre_(adopt(centre)) {}

QSizeF Border::minSize() const { return measure(false); }

QSizeF Border::prefSize() const { return measure(true); }

QSizeF Border::measure(bool preferred) const {
  QSizeF t = SizeOf(top_, preferred), b = SizeOf(bottom_, preferred), l = SizeOf(left_, preferred),
         r = SizeOf(right_, preferred), c = SizeOf(centre_, preferred);
  qreal midW = l.width() + c.width() + r.width();
  qreal midH = std::max({l.height(), c.height(), r.height()});
  return {std::max({t.width(), b.width(), midW}), t.height() + b.height() + midH};
}

void Border::layoutChildren(QSizeF size) {
  qreal top = 0, bottom = size.height(), left = 0, right = size.width();
  // Top and bottom span the whole width: they get it before they are
  // measured, so that the texts they wrap count at that width.
  const int across = SnapSize(size.width());
  for (QWidget* w : {top_, bottom_}) {
    if (holds(w) && w->width() != across) w->resize(across, w->height());
  }
  if (holds(top_)) {
    qreal h = MinSizeOf(top_).height();
    top_->setGeometry(Snap(0, 0, size.width(), h));
    top = h;
  }
  if (holds(bottom_)) {
    qreal h = MinSizeOf(bottom_).height();
    bottom_->setGeometry(Snap(0, size.height() - h, size.width(), h));
    bottom = size.height() - h;
  }
  // The sides grow towards their preferred widths in the room the centre's
  // minimum leaves.
  const std::vector<qreal> sides =
      ShareRoom({MinSizeOf(left_).width(), MinSizeOf(right_).width()},
                {PrefSizeOf(left_).width(), PrefSizeOf(right_).width()}, size.width() - MinSizeOf(centre_).width());
  if (holds(left_)) {
    qreal w = sides[0];
    left_->setGeometry(Snap(0, top, w, bottom - top));
    left = w;
  }
  if (holds(right_)) {
    qreal w = sides[1];
    right_->setGeometry(Snap(size.width() - w, top, w, bottom - top));
    right = size.width() - w;
  }
  if (holds(centre_)) centre_->setGeometry(Snap(left, top, right - left, bottom - top));
}

// --- Stack, Padded, Center, Column -----------------------------------------

Stack::Stack(std::vector<QWidget*> children, QWidget* parent) : Container(parent) {
  for (QWidget* c : children) add(c);
}

void Stack::add(QWidget* child) { items_.push_back(adopt(child)); }

void Stack::take(QWidget* child) {
  std::erase(items_, child);
  if (child) child->removeEventFilter(this);
}

QSizeF Stack::minSize() const {
  QSizeF out(0, 0);
  for (QWidget* w : items_) out = out.expandedTo(MinSizeOf(w));
  return out;
}

QSizeF Stack::prefSize() const {
  QSizeF out(0, 0);
  for (QWidget* w : items_) out = out.expandedTo(PrefSizeOf(w));
  return out;
}

void Stack::layoutChildren(QSizeF size) {
  for (QWidget* w : items_) {
    if (holds(w)) w->setGeometry(Snap(0, 0, size.width(), size.height()));
  }
}

Padded::Padded(QWidget* child, Insets insets, QWidget* parent) : Container(parent), child_(adopt(child)), in_(insets) {}

QSizeF Padded::minSize() const {
  QSizeF m = MinSizeOf(child_);
  return {m.width() + in_.left + in_.right, m.height() + in_.top + in_.bottom};
}

QSizeF Padded::prefSize() const {
  QSizeF m = PrefSizeOf(child_);
  return {m.width() + in_.left + in_.right, m.height() + in_.top + in_.bottom};
}

void Padded::layoutChildren(QSizeF size) {
  if (holds(child_)) {
    child_->setGeometry(
        Snap(in_.left, in_.top, size.width() - in_.left - in_.right, size.height() - in_.top - in_.bottom));
  }
}

Center::Center(QWidget* child, QWidget* parent) : Container(parent), child_(adopt(child)) {}

QSizeF Center::minSize() const { return MinSizeOf(child_); }

QSizeF Center::prefSize() const { return PrefSizeOf(child_); }

void Center::layoutChildren(QSizeF size) {
  if (!holds(child_)) return;
  const QSizeF least = MinSizeOf(child_);
  const QSizeF m = PrefSizeOf(child_).boundedTo(size).expandedTo(least);
  child_->setGeometry(Snap((size.width() - m.width()) / 2, (size.height() - m.height()) / 2, m.width(), m.height()));
}

Column::Column(QWidget* child, float width, float inset, QWidget* parent)
    : Container(parent), child_(adopt(child)), width_(width), inset_(inset) {}

QSizeF Column::minSize() const {
  QSizeF m = MinSizeOf(child_);
  return {std::min<qreal>(m.width(), width_) + 2 * inset_, m.height() + 2 * inset_};
}

QSizeF Column::prefSize() const {
  QSizeF m = PrefSizeOf(child_);
  return {std::min<qreal>(m.width(), width_) + 2 * inset_, m.height() + 2 * inset_};
}

void Column::layoutChildren(QSizeF size) {
  if (!holds(child_)) return;
  qreal column = std::min<qreal>(width_, std::max<qreal>(0, size.width() - 2 * inset_));
  child_->setGeometry(Snap((size.width() - column) / 2, inset_, column, size.height() - 2 * inset_));
}

// --- Rect ------------------------------------------------------------------------

Rect::Rect(kit::Rgba fill, QWidget* parent) : kit::Widget(parent), fill(fill) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Rect::paintEvent(QPaintEvent*) {
  if (fill.a == 0 && !stroke && !gradientEnd) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect());
  if (stroke) r.adjust(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  if (radius > 0 && topOnly) {
    path.moveTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
    path.lineTo(r.right(), r.bottom());
    path.closeSubpath();
  } else {
    path.addRoundedRect(r, radius, radius);
  }
  if (gradientEnd) {
    // 270 degrees runs left to right, 0 top to bottom, as the toolkit counts.
    double rad = (angle - 90) * M_PI / 180.0;
    QPointF c = r.center();
    QPointF d(-std::cos(rad) * r.width() / 2, -std::sin(rad) * r.height() / 2);
    QLinearGradient g(c - d, c + d);
    g.setColorAt(0, fill.q());
    g.setColorAt(1, gradientEnd->q());
    p.fillPath(path, g);
  } else if (fill.a > 0) {
    p.fillPath(path, fill.q());
  }
  if (stroke) {
    p.setPen(QPen(stroke->q(), 1));
    p.drawPath(path);
  }
}

// --- RowList ---------------------------------------------------------------------------------

RowList::RowList(bool vertical, float spacing, QWidget* parent)
    : Container(parent), vertical_(vertical), spacing_(spacing) {}

void RowList::add(QWidget* row) {
  rows_.push_back(adopt(row));
  relayout();
}

void RowList::clear() {
  for (QWidget* row : rows_) {
    row->removeEventFilter(this);
    row->hide();
    row->deleteLater();
  }
  rows_.clear();
  relayout();
}

void RowList::setRows(std::vector<QWidget*> rows) {
  const std::unordered_set<QWidget*> kept(rows.begin(), rows.end());
  const std::unordered_set<QWidget*> listed(rows_.begin(), rows_.end());
  for (QWidget* row : rows_) {
    if (kept.contains(row)) continue;
    row->removeEventFilter(this);
    row->hide();
    row->deleteLater();
  }
  for (QWidget* row : rows) {
    if (!listed.contains(row)) adopt(row);
  }
  rows_ = std::move(rows);
  relayout();
}

QSizeF RowList::minSize() const {
  StackedSize stack(vertical_, spacing_);
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    QSizeF m = MinSizeOf(row);
    // A column gives every row its own width, as Box does: a wrapped text
    // takes the height it needs at it, not at its narrowest.
    if (vertical_) m.setHeight(HeightAt(row, width()));
    stack.add(m);
  }
  return stack.size();
}

void RowList::layoutChildren(QSizeF size) {
  double at = 0;
  for (QWidget* row : rows_) {
    if (row->isHidden()) continue;
    const QSizeF m = MinSizeOf(row);
    if (vertical_) {
      const qreal h = HeightAt(row, size.width());
      row->setGeometry(QRectF(0, at, size.width(), h).toRect());
      at += h + spacing_;
    } else {
      row->setGeometry(QRectF(at, 0, m.width(), size.height()).toRect());
      at += m.width() + spacing_;
    }
  }
}

}  // namespace corvel::ui
