// Painting the desktop's hot widgets on the raster engine, offscreen: a list
// of 1,000 tap rows rendered whole, and one work-ring frame with its caches
// warm. Each reports `x_fill`: its time per operation divided by the time of
// filling the same area with one colour, measured in the same run just
// before, so that the figure holds on a shared, noisy machine.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <vector>

#include "ui/kit/brand.h"
#include "ui/kit/icons.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"

namespace {

using namespace std::chrono_literals;
using corvel::ui::kit::Opaque;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRows = 1000;
constexpr int kRowWidth = 240;
constexpr int kRowHeight = 32;

// Nanoseconds per fill of a w x h picture with one colour (warmed up).
double FillFloor(int w, int h, bool fresh_picture) {
  QImage target(w, h, QImage::Format_ARGB32_Premultiplied);
  auto once = [&] {
    if (fresh_picture) target = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&target);
    p.fillRect(0, 0, w, h, Opaque(0x121212).q());
  };
  for (int i = 0; i < 3; ++i) once();
  int n = 0;
  auto start = SteadyClock::now();
  do {
    once();
    benchmark::DoNotOptimize(target.constBits());
    ++n;
  } while (SteadyClock::now() - start < 200ms);
  return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / n;
}

void BM_PaintTapRowList(benchmark::State& state) {
  QWidget list;
  list.resize(kRowWidth, kRows * kRowHeight);
  std::vector<corvel::ui::kit::TapRow*> rows;
  for (int i = 0; i < kRows; ++i) {
    auto* row = new corvel::ui::kit::TapRow(&list);
    row->style = i % 3 == 0 ? corvel::ui::kit::rowList : corvel::ui::kit::rowMenu;
    row->text = QString("Chat about the parser, part %1").arg(i);
    row->trailing = i % 4 == 0 ? "2h" : "";
    row->icon = corvel::ui::kit::icon(i % 2 ? "folder" : "document");
    row->onTap = [] {};
    row->selected = i == 7;
    row->hover = i % 5 == 0 ? 1 : 0;
    row->setGeometry(0, i * kRowHeight, kRowWidth, kRowHeight);
    row->refresh();
  }
  QImage target(list.size(), QImage::Format_ARGB32_Premultiplied);
  auto paint = [&] { list.render(&target, QPoint(), QRegion(), QWidget::DrawChildren); };
  paint();  // warms the measure cache and the tinted icons
  const double floor = FillFloor(list.width(), list.height(), false);
  auto start = SteadyClock::now();
  for (auto _ : state) {
    paint();
    benchmark::DoNotOptimize(target.constBits());
  }
  const double per = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() /
                     double(std::max<int64_t>(1, state.iterations()));
  state.counters["x_fill"] = per / floor;
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PaintTapRowList)->Unit(benchmark::kMillisecond);

void BM_WorkRingFrame(benchmark::State& state) {
  const int px = static_cast<int>(state.range(0));
  corvel::ui::kit::WorkRing ring;
  ring.art = std::make_shared<corvel::ui::kit::RingArt>(px);
  auto now = SteadyClock::now();
  ring.change("think", true, now);
  ring.change("edit", false, now);
  // A full turn at 30 ms a frame fills every rotation slot and glyph scale.
  for (int i = 0; i < 200; ++i) {
    now += 30ms;
    benchmark::DoNotOptimize(ring.frame(now));
  }
  const double floor = FillFloor(px, px, true);
  auto start = SteadyClock::now();
  for (auto _ : state) {
    now += 30ms;
    benchmark::DoNotOptimize(ring.frame(now));
  }
  const double per = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() /
                     double(std::max<int64_t>(1, state.iterations()));
  state.counters["x_fill"] = per / floor;
}
BENCHMARK(BM_WorkRingFrame)->Arg(80)->Arg(128);

}  // namespace
