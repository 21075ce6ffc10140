// Draws the kit's embedded brand pictures (corvel-ring.png, corvel-ring-on-black.png,
// corvel-logo.png, corvel-wordmark.png, work-intro.png) into the current folder.
// Not part of the build; run by hand after changing the art:
//   g++ -std=c++20 -fPIC make_art.cpp $(pkg-config --cflags --libs Qt6Widgets Qt6Svg) -o /tmp/make_art
//   QT_QPA_PLATFORM=offscreen /tmp/make_art
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace {

// The ring in its 120-unit design space: an amber arc with a 40-degree gap
// centred on -60 degrees, and a light dot in the gap. `sweep` (0..1) grows
// the arc clockwise from its start; `dot` is the dot's opacity.
QByteArray RingSvg(double sweep, double dot) {
  const double r = 46, cx = 60, cy = 60;
  const double start = -40, total = 320;
  const double end = start + total * sweep;
  auto pt = [&](double deg) {
    double a = deg * M_PI / 180;
    return QString("%1 %2").arg(cx + r * std::cos(a), 0, 'f', 3).arg(cy + r * std::sin(a), 0, 'f', 3);
  };
  QString arc;
  if (sweep > 0.001) {
    int large = total * sweep > 180 ? 1 : 0;
    arc = QString("<path d=\"M%1 A46 46 0 %2 1 %3\" stroke=\"#FFB000\" stroke-width=\"12\" stroke-linecap=\"round\" fill=\"none\"/>")
              .arg(pt(start)).arg(large).arg(pt(end));
  }
  QString d = dot > 0.001 ? QString("<circle cx=\"83\" cy=\"20.2\" r=\"6\" fill=\"#F4F4F4\" fill-opacity=\"%1\"/>").arg(dot) : "";
  return QString("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 120\">%1%2</svg>").arg(arc, d).toUtf8();
}

void DrawSvg(QPainter& p, const QByteArray& svg, QRectF target) {
  QSvgRenderer r(svg);
  r.render(&p, target);
}

QImage Blank(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

void Text(QPainter& p, const QString& text, QRectF box, const QFont& font, int align = Qt::AlignCenter) {
  p.setFont(font);
  p.setPen(QColor("#F4F4F4"));
  p.drawText(box, align, text);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int id = QFontDatabase::addApplicationFont("/usr/share/fonts/opentype/inter/Inter-SemiBold.otf");
  QFont font(id >= 0 ? QFontDatabase::applicationFontFamilies(id).value(0) : QString("DejaVu Sans"));
  font.setWeight(QFont::DemiBold);
  font.setPixelSize(230);

  QImage ring = Blank(512, 512);
  {
    QPainter p(&ring);
    p.setRenderHint(QPainter::Antialiasing);
    DrawSvg(p, RingSvg(1, 1), QRectF(0, 0, 512, 512));
  }
  ring.save("corvel-ring.png");

  QImage black(512, 512, QImage::Format_RGB32);
  black.fill(Qt::black);
  {
    QPainter p(&black);
    p.setRenderHint(QPainter::Antialiasing);
    DrawSvg(p, RingSvg(1, 1), QRectF(0, 0, 512, 512));
  }
  black.save("corvel-ring-on-black.png");

  QImage logo = Blank(1483, 512);
  {
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    DrawSvg(p, RingSvg(1, 1), QRectF(0, 0, 512, 512));
    Text(p, "corvel", QRectF(512, 0, 971, 512), font);
  }
  logo.save("corvel-logo.png");

  // The wordmark is cut into strips at columns 246, 334 and 830: the ring,
  // a bar, "corv" and "el" each sit inside one strip.
  QImage word = Blank(1131, 512);
  {
    QPainter p(&word);
    p.setRenderHint(QPainter::Antialiasing);
    DrawSvg(p, RingSvg(1, 1), QRectF(8, 141, 230, 230));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#FFB000"));
    p.drawRoundedRect(QRectF(278, 146, 24, 220), 12, 12);
    Text(p, "corv", QRectF(334, 0, 490, 512), font, Qt::AlignRight | Qt::AlignVCenter);
    Text(p, "el", QRectF(836, 0, 295, 512), font, Qt::AlignLeft | Qt::AlignVCenter);
  }
  word.save("corvel-wordmark.png");

  // The intro: 64 frames of 144 pixels, 8 to a row; the arc sweeps in and
  // the dot appears in the last quarter, ending on the brand ring.
  QImage intro = Blank(1152, 1152);
  {
    QPainter p(&intro);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 64; ++i) {
      double t = i / 63.0;
      double sweep = 1 - std::pow(1 - std::min(1.0, t / 0.75), 3);
      double dot = std::clamp((t - 0.7) / 0.3, 0.0, 1.0);
      DrawSvg(p, RingSvg(sweep, dot), QRectF((i % 8) * 144, (i / 8) * 144, 144, 144));
    }
  }
  intro.save("work-intro.png");
  return 0;
}
