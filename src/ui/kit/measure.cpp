/*
 * Measures text with Qt font metrics and keeps the results by text, size and style in one
 * mutex-guarded map, which textSize shares by going through measureText.
 */
#include "ui/kit/measure.h"

#include <QFontMetricsF>
#include <QHash>
#include <mutex>
#include <unordered_map>

namespace corvel::ui::kit {

namespace {

struct MeasureKey {
  QString text;
  float size;
  TextStyle style;
  bool operator==(const MeasureKey&) const = default;
};

// The style flags and tab width are packed into one number first: bold with tabWidth 4 gives 1 +
// (4 << 5) = 129.
struct MeasureKeyHash {
  size_t operator()(const MeasureKey& k) const {
    size_t h = qHash(k.text);
    h ^= std::hash<float>()(k.size) + 0x9e3779b9 + (h << 6) + (h >> 2);
    size_t bits = size_t(k.style.bold) | size_t(k.style.italic) << 1 | size_t(k.style.monospace) << 2 |
                  size_t(k.style.symbol) << 3 | size_t(k.style.underline) << 4 | size_t(k.style.tabWidth) << 5;
    return h ^ (bits * 0x9e3779b97f4a7c15ULL);
  }
};

constexpr size_t kMaxEntries = 200000;

std::mutex measureLock;
std::unordered_map<MeasureKey, Measured, MeasureKeyHash> measureCache;

}  // namespace

Measured measureText(const QString& text, const TextStyle& style, float size) {
  MeasureKey key{text, size, style};
  {
    std::lock_guard lock(measureLock);
    if (auto it = measureCache.find(key); it != measureCache.end()) return it->second;
  }
  // Measured without the lock, so other threads can still read the cache. Two threads missing on
  // one key both measure it, and the later store overwrites the earlier.
  QFontMetricsF metrics(Theme::Get().Font(style, size));
  Measured m{float(metrics.horizontalAdvance(text)), float(metrics.height()), float(metrics.ascent())};
  std::lock_guard lock(measureLock);
  // Checked before the insert: at exactly 200,000 entries the new one still goes in, and the next
  // miss clears the map.
  if (measureCache.size() > kMaxEntries) measureCache.clear();
  measureCache[std::move(key)] = m;
  return m;
}

QSizeF textSize(const QString& text, const TextStyle& style, float size) {
  Measured m = measureText(text, style, size);
  return {m.width, m.height};
}

size_t measureCacheSize() {
  std::lock_guard lock(measureLock);
  return measureCache.size();
}

}  // namespace corvel::ui::kit
