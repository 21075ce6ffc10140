// The side panel's diff view of a 20,000-line diff, code view of a
// 50,000-line file and of a one-line 300 KB file, and the file browser's
// entry list of a 20,000-entry folder, offscreen, in a 760 x 720 window:
// the time from the rows to the first painted screen, and one wheel step
// (10 units, sideways for the long line) with the window's repaint of what
// the scroll left dirty. Each reports `x_plain`: its time divided by the
// same measure of a plain list of the same rows (one line of text per row
// at the same heights, split from the same text, painted only where asked),
// measured in the same run. Highlighting runs on its own thread after the
// first paint and is not part of either time.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/run.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/tap_list.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kit = corvel::ui::kit;
namespace ui = corvel::ui;

constexpr int kWidth = 760, kHeight = 720;

std::string BigDiff() {
  std::string d;
  for (int f = 0; f < 20; ++f) {
    d += "diff --git a/src/file" + std::to_string(f) + ".cpp b/src/file" + std::to_string(f) + ".cpp\n";
    d += "--- a/src/file" + std::to_string(f) + ".cpp\n+++ b/src/file" + std::to_string(f) + ".cpp\n";
    d += "@@ -1,996 +1,996 @@\n";
    for (int i = 0; i < 996; ++i) {
      const char kind = i % 7 == 0 ? '-' : i % 7 == 1 ? '+' : ' ';
      d += kind;
      d += "  int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ", \"text\"); // note\n";
    }
  }
  return d;
}

std::string BigFile() {
  std::string t;
  for (int i = 0; i < 50000; ++i) t += "  int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  return t;
}

// One line of 300 KB.
std::string LongLine() {
  std::string t;
  while (t.size() < 300 * 1024) t += "value = compute(value, \"text\"); ";
  return t + "\n";
}

// A folder's 20,000 names, one a line.
std::string FolderNames() {
  std::string t;
  for (int i = 0; i < 20000; ++i) t += "file-" + std::to_string(100000 + i) + ".txt\n";
  return t;
}

// The entry list of a 20,000-entry folder, as the file browser fills it.
corvel::ui::TapList* FolderList() {
  auto names = std::make_shared<std::vector<QString>>();
  for (int i = 0; i < 20000; ++i) names->push_back(QString("file-%1.txt").arg(100000 + i));
  auto* prototype = new kit::TapRow;
  prototype->style = kit::rowList;
  prototype->size = 13;
  prototype->truncate = true;
  auto* list = new corvel::ui::TapList(
      prototype,
      [names](kit::TapRow& row, std::size_t i) {
        row.text = (*names)[i];
        row.icon = kit::icon("document");
        row.trailing = "12 KB";
      },
      nullptr);
  list->setCount(names->size());
  return list;
}

// Moves a scroller: by a wheel step, or to the middle.
struct Scroller {
  std::function<void(QPointF)> by;
  std::function<void()> middle;
};

Scroller Of(kit::KineticScroll* s) {
  return {[s](QPointF d) { s->scrollBy(d); }, [s] { s->setOffset(s->maxOffset() / 2); }};
}

Scroller Of(corvel::ui::RowScroll* s) {
  return {[s](QPointF d) { s->scrollBy(d); }, [s] { s->setOffset(s->maxOffset() / 2); }};
}

// The floor: the rows' lines as plain text, painted only where asked.
class PlainList : public kit::Widget {
 public:
  PlainList(const std::string& text, bool diff) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines_.push_back(QString::fromUtf8(text.data() + start, qsizetype(end - start)));
      const char k = text[start];
      tops_.push_back(top_);
      top_ += !diff ? 24 : (k == 'd' ? 42 : (k == '@' ? 30 : 24));
      start = end + 1;
    }
    tops_.push_back(top_);
    // As wide as the longest line (by characters) is drawn.
    const QString* longest = nullptr;
    for (const QString& line : lines_) {
      if (!longest || line.size() > longest->size()) longest = &line;
    }
    if (longest) width_ = std::max(width_, float(QFontMetricsF(font()).horizontalAdvance(*longest)) + 20);
  }
  QSizeF minSize() const override { return {width_, top_}; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.fillRect(e->rect(), QColor(0x0E, 0x0E, 0x0E));
    p.setPen(Qt::white);
    auto first = std::upper_bound(tops_.begin(), tops_.end(), float(e->rect().top())) - tops_.begin() - 1;
    for (std::size_t i = std::size_t(std::max<long>(0, first)); i < lines_.size() && tops_[i] < e->rect().bottom() + 1; ++i) {
      p.drawText(QRectF(10, tops_[i], width(), tops_[i + 1] - tops_[i]), Qt::AlignVCenter, lines_[i]);
    }
  }

 private:
  std::vector<QString> lines_;
  std::vector<float> tops_;
  float top_ = 0;
  float width_ = 900;
};

void Flush(QWidget& w) {
  QEvent update(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&w, &update);
}

// Nanoseconds from nothing to a window showing the view's first screen.
double FirstPaint(const std::function<QWidget*()>& make) {
  QWidget window;
  window.resize(kWidth, kHeight);
  window.show();
  QCoreApplication::processEvents();
  const auto start = SteadyClock::now();
  QWidget* view = make();
  view->setParent(&window);
  view->setGeometry(window.rect());
  view->show();
  Flush(window);
  const double ns = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
  delete view;
  return ns;
}

// Nanoseconds per wheel step of the view's scroller, warmed up; `side`
// steps sideways.
double Step(QWidget& window, const Scroller& scroll, bool side = false) {
  scroll.middle();
  Flush(window);
  double dir = 10;
  auto step = [&] { scroll.by(side ? QPointF(dir, 0) : QPointF(0, dir)); };
  for (int i = 0; i < 60; ++i) {
    step();
    Flush(window);
    if (i % 30 == 29) dir = -dir;
  }
  int n = 0;
  const auto start = SteadyClock::now();
  do {
    step();
    Flush(window);
    if (++n % 30 == 0) dir = -dir;
  } while (SteadyClock::now() - start < 300ms);
  return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / n;
}

double PlainFirstPaint(const std::string& text, bool diff) {
  return FirstPaint([&] { return new kit::KineticScroll(new PlainList(text, diff), kit::ScrollDirection::Both); });
}

double PlainStep(const std::string& text, bool diff, bool side = false) {
  QWidget window;
  window.resize(kWidth, kHeight);
  auto* scroll = new kit::KineticScroll(new PlainList(text, diff), kit::ScrollDirection::Both, &window);
  scroll->setGeometry(window.rect());
  window.show();
  QCoreApplication::processEvents();
  return Step(window, Of(scroll), side);
}

// What a benchmark argument shows.
enum Shown : int { kDiff = 0, kCode = 1, kLongLine = 2, kFolder = 3 };

std::string TextOf(int shown) {
  switch (shown) {
    case kCode: return BigFile();
    case kLongLine: return LongLine();
    case kFolder: return FolderNames();
    default: return BigDiff();
  }
}

QWidget* Make(int shown, const std::string& text) {
  switch (shown) {
    case kCode: return ui::NewCodeView("big.cpp", text);
    case kLongLine: return ui::NewCodeView("long.js", text);
    case kFolder: return FolderList();
    default: return ui::NewDiffView(text);
  }
}

Scroller ScrollerOf(int shown, QWidget* view) {
  if (shown == kFolder) return Of(static_cast<ui::TapList*>(view));
  return Of(static_cast<ui::RowsView*>(view)->list());
}

// Arguments: the diff view of the 20,000-line diff, the code view of the
// 50,000-line file and of the 300 KB line, the 20,000-entry folder.
void BM_PanelFirstPaint(benchmark::State& state) {
  const int shown = int(state.range(0));
  const std::string text = TextOf(shown);
  auto make = [&]() -> QWidget* { return Make(shown, text); };
  FirstPaint(make);
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    total += FirstPaint(make);
    ++n;
  }
  state.counters["ms"] = total / double(std::max<int64_t>(1, n)) / 1e6;
  state.counters["x_plain"] = total / double(std::max<int64_t>(1, n)) / PlainFirstPaint(text, shown == kDiff);
}
BENCHMARK(BM_PanelFirstPaint)->DenseRange(kDiff, kFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PanelScrollStep(benchmark::State& state) {
  const int shown = int(state.range(0));
  const std::string text = TextOf(shown);
  QWidget window;
  window.resize(kWidth, kHeight);
  QWidget* view = Make(shown, text);
  view->setParent(&window);
  view->setGeometry(window.rect());
  window.show();
  QCoreApplication::processEvents();
  const bool side = shown == kLongLine;
  double per = 0;
  for (auto _ : state) per = Step(window, ScrollerOf(shown, view), side);
  state.counters["us"] = per / 1e3;
  state.counters["x_plain"] = per / PlainStep(text, shown == kDiff, side);
}
BENCHMARK(BM_PanelScrollStep)->DenseRange(kDiff, kFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication::setDesktopSettingsAware(false);
  QApplication app(argc, argv);
  kit::InstallTheme(app);
  return corvel::bench::RunBenchmarks(&argc, argv);
}
