// Text measurement through a process-wide cache: layouts measure the same
// words many times per frame.
#pragma once

#include <QSizeF>
#include <QString>

#include "ui/kit/theme.h"

namespace corvel::ui::kit {

struct Measured {
  float width = 0;
  float height = 0;
  float base = 0;  // baseline offset from the top
};

// Size and baseline of one line of text in the theme's font for the style
// and size. Safe from any thread; the cache is emptied at once when a miss
// finds it holding more than 200,000 entries.
Measured measureText(const QString& text, const TextStyle& style, float size);
QSizeF textSize(const QString& text, const TextStyle& style, float size);

// Entries in the measure cache (for tests).
size_t measureCacheSize();

}  // namespace corvel::ui::kit
