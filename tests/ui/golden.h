// PNG goldens for widget tests: a widget or picture is compared with a
// stored PNG under tests/golden/ui, channel by channel with a tolerance.
// CORVEL_UPDATE_GOLDENS=1 writes the pictures instead of comparing them.
#pragma once

#include <QImage>
#include <string>

class QWidget;

namespace corvel::uitest {

// The widget rendered into an ARGB picture at the given device-pixel ratio.
QImage Render(QWidget& widget, qreal dpr = 1);

// Empty when `actual` matches the golden `name` (a file name under
// tests/golden/ui): same size, and no more than `max_bad` pixels whose
// channels differ by more than `tolerance`. Otherwise what differs; a failed
// comparison writes the actual picture next to the build for inspection.
std::string CompareGolden(const QImage& actual, const std::string& name, int tolerance = 8, int max_bad = 16);

}  // namespace corvel::uitest
