// The minimum size of a plain Qt widget laid out by the kit's own layouts.
#pragma once

#include <QSize>
#include <QWidget>
#include <algorithm>

namespace corvel::ui::kit {

// The minimum size a plain Qt widget asks for, as Qt's own layouts take it:
// in each direction its set minimum when there is one, else its hint.
inline QSize QtMinimum(const QWidget* w) {
  const QSize hint = w->minimumSizeHint(), set = w->minimumSize();
  return {set.width() > 0 ? set.width() : std::max(0, hint.width()),
          set.height() > 0 ? set.height() : std::max(0, hint.height())};
}

}  // namespace corvel::ui::kit
