// Scrolling a 5,000-row list of tap rows in a kinetic scroll container,
// offscreen: one wheel step (10 units), and one frame of a fling, each with
// the window's repaint of what the scroll left dirty. Each reports `x_strip`:
// its time divided by the time the window takes to repaint a strip of rows
// as high as the one the scroll exposed, without scrolling (measured in the
// same run). That floor is a lower bound of the work: any scroll repaints
// at least the rows it exposes, through the same window. The difference is
// the blit; a scroll that repainted the whole view would cost many times
// more.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "ui/kit/kinetic.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace kit = corvel::ui::kit;

constexpr int kRows = 5000;
constexpr int kRowHeight = 32;
constexpr int kWidth = 320;
constexpr int kHeight = 720;

// The rows, stacked; opaque so that the viewport's blit applies. Either
// 5,000 tap-row widgets (a sidebar list) or 5,000 rows that the list paints
// itself, only where asked (a virtualised view).
class List : public kit::Widget {
 public:
  explicit List(bool widgets) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    for (int i = 0; i < kRows; ++i) {
      const QString text = QString("Chat about the parser, part %1").arg(i);
      if (!widgets) {
        texts_.push_back(kit::textLine(text, kit::colorText, 14));
        continue;
      }
      auto* row = new kit::TapRow(this);
      row->style = i % 3 == 0 ? kit::rowList : kit::rowMenu;
      row->text = text;
      row->trailing = i % 4 == 0 ? "2h" : "";
      row->icon = kit::icon(i % 2 ? "folder" : "document");
      row->onTap = [] {};
      rows_.push_back(row);
    }
  }
  QSizeF minSize() const override { return {200, double(kRows * kRowHeight)}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    for (size_t i = 0; i < rows_.size(); ++i) rows_[i]->setGeometry(0, int(i) * kRowHeight, width(), kRowHeight);
  }
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    for (const QRect& r : e->region()) p.fillRect(r, kit::colorSidebar.q());
    if (texts_.empty()) return;
    const QRect area = e->region().boundingRect();
    const int first = std::max(0, area.top() / kRowHeight);
    const int last = std::min(kRows - 1, area.bottom() / kRowHeight);
    for (int i = first; i <= last; ++i) {
      kit::TextObject& t = texts_[size_t(i)];
      t.pos = QPointF(10, i * kRowHeight + (kRowHeight - t.size.height()) / 2);
      kit::drawText(p, t);
    }
  }

 private:
  std::vector<kit::TapRow*> rows_;
  std::vector<kit::TextObject> texts_;
};

struct View {
  explicit View(bool widgets) {
    window.resize(kWidth, kHeight);
    list = new List(widgets);
    scroll = new kit::KineticScroll(list, kit::ScrollDirection::Vertical, &window);
    scroll->setGeometry(window.rect());
    window.show();
    QCoreApplication::processEvents();
    scroll->setOffset({0, kRows * kRowHeight / 2.0});
    Flush();
    // Warm the measure cache and the tinted icons over a screenful each way.
    for (int i = 0; i < 100; ++i) Step(i < 50 ? -10 : 10);
  }
  // Has the window repaint what is dirty, at once.
  void Flush() {
    QEvent update(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&window, &update);
  }
  void Step(double dy) {
    scroll->scrollBy({0, dy});
    Flush();
  }
  // Nanoseconds for the window to repaint a strip of `h` units of rows at
  // the bottom of the view, without scrolling (warmed up).
  double StripFloor(int h) {
    const QRect strip(0, int(scroll->offset().y()) + kHeight - h, list->width(), h);
    auto once = [&] {
      list->update(strip);
      Flush();
    };
    for (int i = 0; i < 5; ++i) once();
    int n = 0;
    const auto start = SteadyClock::now();
    do {
      once();
      ++n;
    } while (SteadyClock::now() - start < 200ms);
    return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / n;
  }

  QWidget window;
  List* list;
  kit::KineticScroll* scroll;
};

// Argument 1: the rows are tap-row widgets; 0: the list paints them.
void BM_ScrollOneStep(benchmark::State& state) {
  View view(state.range(0) != 0);
  double dir = -10;
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    view.Step(dir);
    dir = -dir;
  }
  const double per = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() /
                     double(std::max<int64_t>(1, state.iterations()));
  state.counters["x_strip"] = per / view.StripFloor(10);
}
BENCHMARK(BM_ScrollOneStep)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_FlingFrame(benchmark::State& state) {
  View view(state.range(0) != 0);
  kit::KineticHub& hub = kit::KineticHub::of(view.scroll);
  auto now = SteadyClock::now();
  double sign = 1;
  // A flick of ten notches over 80 ms, released at about 1,100 units/s.
  auto flick = [&] {
    for (int i = 0; i < 10; ++i) {
      view.scroll->kinetic().step(now, 0, sign * 10);
      now += 9ms;
    }
    view.scroll->kinetic().release(false);
    sign = -sign;
  };
  hub.scrolled(*view.scroll, {0, 0});  // the active container
  flick();
  double moved = 0;
  int64_t frames = 0;
  SteadyClock::duration spent{};
  for (auto _ : state) {
    if (!view.scroll->kinetic().gliding()) flick();
    const double before = view.scroll->offset().y();
    const auto start = SteadyClock::now();
    now += 16ms;
    hub.frame(now, 16ms);
    view.Flush();
    spent += SteadyClock::now() - start;
    moved += std::abs(view.scroll->offset().y() - before);
    ++frames;
  }
  const double per = std::chrono::duration<double, std::nano>(spent).count() / double(std::max<int64_t>(1, frames));
  const int strip = std::max(1, int(std::lround(moved / double(std::max<int64_t>(1, frames)))));
  state.counters["strip_units"] = strip;
  state.counters["x_strip"] = per / view.StripFloor(strip);
}
BENCHMARK(BM_FlingFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
