// A pipe table: a rounded card with a shaded header row, a rule between
// rows and one flowing text per cell. Columns keep their natural widths
// when they fit and shrink in proportion, never below their minimum, when
// they do not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/selection_piece.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

class FlowText;

// The cells of one table line; a "|" always separates cells.
std::vector<std::string> splitRow(std::string_view line);

class MarkdownTable : public Widget, public SelSource, public LinkSource {
  Q_OBJECT
 public:
  explicit MarkdownTable(std::string_view text, QWidget* parent = nullptr);

  const std::vector<std::vector<FlowText*>>& cells() const { return cells_; }
  const std::vector<float>& weights() const { return weights_; }
  const std::vector<float>& minimum() const { return minimum_; }
  std::vector<float> columns(float available) const;
  std::vector<float> rowHeights(float available) const;

  // What the last layout placed (table coordinates).
  QRectF frameRect() const { return frame_; }
  QRectF headRect() const { return head_; }
  const std::vector<QRectF>& rules() const { return rules_; }

  std::vector<SelPiece> selPieces() const override;
  QString linkAt(QPointF at) const override;
  std::function<bool(const QUrl&)> linkOpener;

  QSizeF minSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void tapped(QPointF at) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  // Wheel turns pass on to the enclosing scroller.
  void wheelEvent(QWheelEvent* event) override;

 private:
  void layoutAt(float width);

  std::vector<std::vector<FlowText*>> cells_;
  std::vector<float> weights_, minimum_;
  float width_ = 600;
  mutable float measuredAt_ = 0, height_ = 0;
  QRectF frame_, head_;
  std::vector<QRectF> rules_;
};

}  // namespace corvel::ui::kit
