/*
 * Lays out and paints a pipe table whose cells are child FlowText widgets. The constructor
 * measures each column once; columns and rowHeights then derive sizes for a given width, and
 * layoutAt places the cells and stores the rectangles that paintEvent draws. Flowing a cell
 * changes its state even from const methods, so the last flow must match the width in width_.
 * Links and selection are answered by asking the cells and converting between cell and table
 * coordinates.
 */
#include "ui/kit/markdown_table.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "ui/kit/flow_text.h"
#include "ui/kit/inline_spans.h"
#include "ui/kit/markdown_split.h"

namespace corvel::ui::kit {

namespace {

constexpr float kPadX = 12, kPadY = 8;

}  // namespace

std::vector<std::string> splitRow(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  if (!s.empty() && s.back() == '|') s.remove_suffix(1);
  std::vector<std::string> cells;
  size_t from = 0;
  while (true) {
    size_t bar = s.find('|', from);
    cells.emplace_back(trimSpace(s.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
    if (bar == std::string_view::npos) return cells;
    from = bar + 1;
  }
}

MarkdownTable::MarkdownTable(std::string_view text, QWidget* parent) : Widget(parent) {
  const std::vector<std::string_view> rows = splitLines(text);
  // The first row fixes the column count. Shorter rows are filled with empty cells and extra cells
  // are ignored. splitRow returns at least one cell, so n is at least 1.
  const size_t n = splitRow(rows.front()).size();
  weights_.assign(n, 0);
  minimum_.assign(n, 0);
  const float size = Theme::Get().Size("text");
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> texts = splitRow(rows[i]);
    std::vector<FlowText*> row;
    for (size_t j = 0; j < n; ++j) {
      auto* cell = new FlowText(parseInline(j < texts.size() ? texts[j] : std::string()), size, colorText, this);
      cell->bold = i == 0;
      cell->tail = j + 1 == n ? QStringLiteral("\n") : QStringLiteral("\t");
      // Flowed at a huge width so that the sizes read next are not shaped by the view's width.
      cell->flow(100000);
      weights_[j] = std::max(weights_[j], std::min(cell->natural() + 4, 320.f));
      // The cap comes before the added 4, so a very long word gives a minimum of 324 but a weight
      // of 320.
      minimum_[j] = std::max(minimum_[j], std::min(cell->widest(), 320.f) + 4);
      row.push_back(cell);
    }
    cells_.push_back(std::move(row));
  }
  for (auto& row : cells_) {
    for (FlowText* cell : row) {
      cell->forgetWidth();
      // Mouse events fall through to the table, whose tapped method looks up the link itself.
      cell->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
  }
}

std::vector<float> MarkdownTable::columns(float available) const {
  float sum = 0;
  for (float w : weights_) sum += w + 2 * kPadX;
  std::vector<float> out;
  for (size_t j = 0; j < weights_.size(); ++j) {
    float w = weights_[j] + 2 * kPadX;
    // Weights of 100 and 200 pad to 124 and 224, 348 in sum. At 174 available they halve to 62 and
    // 112, unless a padded minimum is larger. The result can therefore be wider than the space
    // offered.
    if (available < sum) w = std::max(w * available / sum, minimum_[j] + 2 * kPadX);
    out.push_back(w);
  }
  return out;
}

std::vector<float> MarkdownTable::rowHeights(float available) const {
  const std::vector<float> cols = columns(available);
  std::vector<float> out;
  for (const auto& row : cells_) {
    float h = 0;
    for (size_t j = 0; j < row.size(); ++j) {
      row[j]->flow(cols[j] - 2 * kPadX);
      h = std::max(h, row[j]->textHeight() + 2 * kPadY);
    }
    out.push_back(h);
  }
  return out;
}

QSizeF MarkdownTable::minSize() const {
  // The height is reused until width_ changes. The reported width is 0, so the table asks for no
  // minimum width.
  if (height_ != 0 && measuredAt_ == width_) return {0, height_};
  measuredAt_ = width_;
  height_ = 0;
  for (float h : rowHeights(width_)) height_ += h;
  return {0, height_};
}

int MarkdownTable::heightForWidth(int width) const {
  float h = 0;
  for (float r : rowHeights(float(width))) h += r;
  // The cells were flowed at this width: keep them in step with the layout.
  if (float(width) != width_) const_cast<MarkdownTable*>(this)->layoutAt(float(width));
  return int(std::ceil(h));
}

void MarkdownTable::layoutAt(float width) {
  width_ = width;
  const std::vector<float> cols = columns(width);
  const std::vector<float> heights = rowHeights(width);
  float total = 0;
  for (float c : cols) total += c;
  rules_.clear();
  float y = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    float x = 0;
    for (size_t j = 0; j < cells_[i].size(); ++j) {
      FlowText* cell = cells_[i][j];
      // Positions are rounded but sizes are rounded up, so a cell is not made narrower than the
      // width its text was flowed at.
      const QRect r(int(std::lround(kPadX + x)), int(std::lround(kPadY + y)), int(std::ceil(cols[j] - 2 * kPadX)),
                    int(std::ceil(heights[i] - 2 * kPadY)));
      if (cell->geometry() != r) cell->setGeometry(r);
      x += cols[j];
    }
    // A rule marks the top of each row after the first, so three rows give two rules.
    if (i > 0) rules_.push_back(QRectF(0, y, total, 1));
    y += heights[i];
  }
  frame_ = QRectF(0, 0, total, y);
  // Inset by 1 at the top and sides to leave the border visible; the bottom edge meets the first
  // rule at heights[0].
  head_ = QRectF(1, 1, total - 2, (heights.empty() ? 0 : heights[0]) - 1);
  update();
}

void MarkdownTable::wheelEvent(QWheelEvent* event) { event->ignore(); }

void MarkdownTable::resizeEvent(QResizeEvent* event) { layoutAt(float(event->size().width())); }

std::vector<SelPiece> MarkdownTable::selPieces() const {
  std::vector<SelPiece> out;
  for (const auto& row : cells_) {
    for (FlowText* cell : row) {
      for (SelPiece p : cell->selPieces()) {
        p.at += QPointF(cell->pos());
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

QString MarkdownTable::linkAt(QPointF at) const {
  for (const auto& row : cells_) {
    for (FlowText* cell : row) {
      QString url = cell->linkAt(at - QPointF(cell->pos()));
      if (!url.isEmpty()) return url;
    }
  }
  return {};
}

void MarkdownTable::tapped(QPointF at) {
  const QString url = linkAt(at);
  if (!url.isEmpty()) openLink(url, linkOpener);
}

void MarkdownTable::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath frame;
  // The half-pixel inset centres the 1-pixel pen inside the frame's edge. The head's radius of 9
  // follows the frame's 10 less its inset of 1.
  frame.addRoundedRect(frame_.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(frame, colorCode.q());
  p.strokePath(frame, QPen(colorBorder.q(), 1));
  QPainterPath head;
  head.addRoundedRect(head_, 9, 9);
  p.fillPath(head, colorButton.q());
  // Rows can start at fractional heights, and antialiasing would blur the thin rules there.
  p.setRenderHint(QPainter::Antialiasing, false);
  for (const QRectF& r : rules_) p.fillRect(r, colorDivider.q());
}

}  // namespace corvel::ui::kit
