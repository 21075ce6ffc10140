// What selectable widgets hand to the selection layer: runs of text with
// their place and measure, and links by position.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <string>
#include <vector>

#include "ui/kit/theme.h"

namespace corvel::ui::kit {

// One selectable run of text, in its widget's coordinates.
struct SelPiece {
  std::u32string runes;
  QPointF at;
  QSizeF size;
  float textSize = 14;
  TextStyle style;
  bool solid = false;  // selected only as a whole, like a formula picture
  QString after;       // follows the run when a selection goes past its end

  int count() const { return int(runes.size()); }
  // Width of the first n characters.
  float width(int n) const;
  // The character boundary nearest to x (relative to the left edge).
  int offsetAt(float x) const;
};

// Widgets with selectable text.
class SelSource {
 public:
  virtual ~SelSource() = default;
  virtual std::vector<SelPiece> selPieces() const = 0;
};

// Widgets with links.
class LinkSource {
 public:
  virtual ~LinkSource() = default;
  // The link under the position (widget coordinates), or "".
  virtual QString linkAt(QPointF at) const = 0;
};

}  // namespace corvel::ui::kit
