/*
 * Paints widgets into pictures and checks pictures against stored PNGs. CompareGolden reads its
 * settings from the environment on each call: in update mode it saves the picture and returns
 * before any comparison, otherwise it loads the golden, compares sizes and then counts differing
 * pixels. An empty string means success, for a written golden too.
 */
#include "ui/golden.h"

#include <QDir>
#include <QPainter>
#include <QWidget>
#include <QFileInfo>
#include <cstdlib>

namespace corvel::uitest {

namespace {

// A variable set to an empty string counts as unset and gives the fallback.
QString Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return QString::fromUtf8(v && *v ? v : fallback);
}

}  // namespace

QImage Render(QWidget& widget, qreal dpr) {
  // Sized in device pixels: a 100x50 widget at dpr 2 gives a 200x100 image.
  QImage image(widget.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  // Without DrawWindowBackground, areas the widget doesn't paint keep the transparent fill.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

std::string CompareGolden(const QImage& actual_in, const std::string& name, int tolerance, int max_bad) {
  const QString file = Env("CORVEL_SOURCE_DIR", ".") + "/tests/golden/ui/" + QString::fromStdString(name);
  // Both pictures are brought to ARGB32, so the scan lines below can be read as non-premultiplied
  // QRgb.
  QImage actual = actual_in.convertToFormat(QImage::Format_ARGB32);
  if (qEnvironmentVariable("CORVEL_UPDATE_GOLDENS") == "1") {
    QDir().mkpath(QFileInfo(file).absolutePath());
    return actual.save(file, "PNG") ? std::string() : "could not write " + file.toStdString();
  }
  QImage golden(file);
  if (golden.isNull()) return "no golden picture " + file.toStdString() + " (run with CORVEL_UPDATE_GOLDENS=1)";
  golden = golden.convertToFormat(QImage::Format_ARGB32);
  auto keep = [&] {
    const QString out = Env("CORVEL_BINARY_DIR", ".") + "/golden-failed-" + QString::fromStdString(name);
    actual.save(out, "PNG");
    return out.toStdString();
  };
  // Must precede the loop, which indexes the golden by the actual picture's dimensions.
  if (golden.size() != actual.size()) {
    return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height()) + " differs from golden " +
           std::to_string(golden.width()) + "x" + std::to_string(golden.height()) + "; actual in " + keep();
  }
  int bad = 0;
  for (int y = 0; y < actual.height(); ++y) {
    auto a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    auto g = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      // A pixel counts once however many channels are off; with tolerance 8, a difference of 8
      // passes and 9 doesn't.
      if (std::abs(qRed(a[x]) - qRed(g[x])) > tolerance || std::abs(qGreen(a[x]) - qGreen(g[x])) > tolerance ||
          std::abs(qBlue(a[x]) - qBlue(g[x])) > tolerance || std::abs(qAlpha(a[x]) - qAlpha(g[x])) > tolerance) {
        ++bad;
      }
    }
  }
  if (bad > max_bad) return std::to_string(bad) + " pixels differ from " + file.toStdString() + "; actual in " + keep();
  return {};
}

}  // namespace corvel::uitest
