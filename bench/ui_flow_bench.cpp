// Flowing text of a 5,000-item transcript, offscreen. The relayout passes
// re-break every item at a new width (atoms and the measure cache warm, as
// when the window is resized); the peer is one QTextLayout per item laid
// out at the same widths; the floor is greedy line breaking over every
// word's width measured beforehand. Counters: `x_floor` is the time of one
// pass over the floor's, the two alternated in the same run; the flow pass
// also reports `textlayout_per_flow`, the peer's time over its own. Painting one
// screen of items reports `x_fill` against filling the screen with a colour.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <chrono>
#include <memory>
#include <vector>

#include "ui/kit/flow_text.h"
#include "ui/kit/theme.h"

namespace {

using namespace std::chrono_literals;
using corvel::ui::kit::FlowText;
using corvel::ui::kit::Span;
using SteadyClock = std::chrono::steady_clock;

constexpr int kItems = 5000;
constexpr float kWidths[2] = {620, 430};

// The transcript: items of 12 to 60 words from a small vocabulary, some
// words bold, some code, the odd link.
struct Transcript {
  std::vector<std::vector<Span>> items;
  std::vector<QString> plain;
  std::vector<QString> words;  // every word of every item, in order

  Transcript() {
    static const char* kVocabulary[] = {
        "the",  "parser", "reads", "lines", "and", "keeps", "blocks", "of", "text", "while", "answers",
        "stream", "in", "from", "model", "widget", "layout", "measure", "cache", "function", "returns",
        "value", "error", "file", "workspace", "command", "runs", "tests", "quickly", "because", "words",
        "repeat", "often", "across", "items", "so", "a", "map", "hit", "is", "cheap"};
    uint32_t seed = 7;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    for (int i = 0; i < kItems; ++i) {
      // Plain words run together in one span, as the inline parser gives them.
      std::vector<Span> spans;
      QString all;
      const int n = 12 + int(next() % 49);
      for (int w = 0; w < n; ++w) {
        const std::string word = kVocabulary[next() % std::size(kVocabulary)];
        const std::string gap = w + 1 < n ? " " : ".";
        const uint32_t kind = next() % 20;
        if (kind < 3) {
          Span s = corvel::ui::kit::textSpan(word);
          if (kind == 0) s.bold = true;
          if (kind == 1) s.code = true;
          if (kind == 2) s.link = "https://example.org/" + word;
          spans.push_back(s);
          spans.push_back(corvel::ui::kit::textSpan(gap));
        } else if (!spans.empty() && !spans.back().bold && !spans.back().code && spans.back().link.empty()) {
          spans.back().text += word + gap;
        } else {
          spans.push_back(corvel::ui::kit::textSpan(word + gap));
        }
        words.push_back(QString::fromStdString(word));
        all += QString::fromStdString(word) + " ";
      }
      items.push_back(std::move(spans));
      plain.push_back(all);
    }
  }
};

const Transcript& transcript() {
  static const Transcript t;
  return t;
}

double nanosSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
}

// The floor of a relayout pass: greedy line breaking over every word's
// width, measured once beforehand (what any layout with warm measurements
// must at least do). Returns the line count, so nothing is optimised away.
struct Breaks {
  std::vector<std::vector<float>> items;
  float space = 0;
  Breaks() {
    const QFont font = corvel::ui::kit::Theme::Get().Font({}, 14);
    const QFontMetricsF metrics(font);
    space = float(metrics.horizontalAdvance(QLatin1Char(' ')));
    for (const QString& text : transcript().plain) {
      std::vector<float> widths;
      for (const QString& w : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        widths.push_back(float(metrics.horizontalAdvance(w)));
      }
      items.push_back(std::move(widths));
    }
  }
  long long Pass(float width) const {
    long long lines = 0;
    for (const auto& words : items) {
      float x = 0;
      ++lines;
      for (float w : words) {
        if (x > 0 && x + space + w > width) {
          ++lines;
          x = 0;
        }
        x += (x > 0 ? space : 0) + w;
      }
    }
    benchmark::DoNotOptimize(lines);
    return lines;
  }
};

struct Layouts {
  std::vector<std::unique_ptr<QTextLayout>> items;
  Layouts() {
    const QFont font = corvel::ui::kit::Theme::Get().Font({}, 14);
    for (const QString& text : transcript().plain) {
      auto layout = std::make_unique<QTextLayout>(text, font);
      QTextOption option;
      option.setWrapMode(QTextOption::WordWrap);
      layout->setTextOption(option);
      items.push_back(std::move(layout));
    }
  }
  void Pass(float width) {
    for (auto& layout : items) {
      layout->beginLayout();
      qreal y = 0;
      while (true) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
      }
      layout->endLayout();
    }
  }
};

struct Flows {
  std::vector<std::unique_ptr<FlowText>> items;
  Flows() {
    for (const auto& spans : transcript().items) {
      auto f = std::make_unique<FlowText>(spans, 14, corvel::ui::kit::colorText);
      f->tail = "\n\n";
      f->flow(kWidths[0]);  // cuts the atoms and warms the measure cache
      items.push_back(std::move(f));
    }
  }
  void Pass(float width) {
    for (auto& f : items) f->flow(width);
  }
};

// Times `pass` and the floor's pass at the same width alternately, one
// each per iteration; reports `x_floor`, ours over the floor.
template <class Pass>
void AgainstFloor(benchmark::State& state, Pass pass) {
  const Breaks floor;
  pass(kWidths[1]);
  floor.Pass(kWidths[1]);
  double ours = 0, floors = 0;
  int passes = 0;
  for (auto _ : state) {
    const float width = kWidths[passes % 2];
    auto t0 = SteadyClock::now();
    pass(width);
    auto t1 = SteadyClock::now();
    floor.Pass(width);
    floors += nanosSince(t1);
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++passes;
  }
  state.counters["x_floor"] = floors > 0 ? ours / floors : 0;
  state.SetItemsProcessed(int64_t(passes) * kItems);
}

void BM_FlowRelayout(benchmark::State& state) {
  Flows flows;
  Layouts peer;
  // The peer, warmed and timed over a few passes in this run.
  peer.Pass(kWidths[1]);
  // Nanoseconds a pass, over up to six passes or a second, widths in turn.
  auto perPass = [](auto& layouts) {
    const auto start = SteadyClock::now();
    int passes = 0;
    do {
      layouts.Pass(kWidths[passes % 2]);
      ++passes;
    } while (SteadyClock::now() - start < 1s && passes < 6);
    return nanosSince(start) / passes;
  };
  const double peerPer = perPass(peer);
  const double per = perPass(flows);
  AgainstFloor(state, [&](float width) { flows.Pass(width); });
  state.counters["textlayout_per_flow"] = peerPer / per;
}
BENCHMARK(BM_FlowRelayout)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TextLayoutRelayout(benchmark::State& state) {
  Layouts peer;
  AgainstFloor(state, [&](float width) { peer.Pass(width); });
}
BENCHMARK(BM_TextLayoutRelayout)->UseManualTime()->Unit(benchmark::kMillisecond);

// One screen (800 x 900) of transcript items, painted whole.
void BM_PaintScreen(benchmark::State& state) {
  QWidget screen;
  screen.resize(800, 900);
  int y = 0;
  for (size_t i = 0; y < screen.height(); ++i) {
    auto* f = new FlowText(transcript().items[i], 14, corvel::ui::kit::colorText, &screen);
    const int h = f->heightForWidth(760);
    f->setGeometry(20, y, 760, h);
    y += h + 12;
  }
  QImage target(screen.size(), QImage::Format_ARGB32_Premultiplied);
  auto paint = [&] { screen.render(&target, QPoint(), QRegion(), QWidget::DrawChildren); };
  paint();  // prepares every atom's glyphs
  auto fillOnce = [&] {
    QPainter p(&target);
    p.fillRect(target.rect(), corvel::ui::kit::colorBackground.q());
  };
  fillOnce();
  int fills = 0;
  auto fillStart = SteadyClock::now();
  do {
    fillOnce();
    ++fills;
  } while (SteadyClock::now() - fillStart < 200ms);
  const double floor = nanosSince(fillStart) / fills;
  int frames = 0;
  auto start = SteadyClock::now();
  for (auto _ : state) {
    paint();
    benchmark::DoNotOptimize(target.constBits());
    ++frames;
  }
  state.counters["x_fill"] = nanosSince(start) / std::max(1, frames) / floor;
}
BENCHMARK(BM_PaintScreen)->Unit(benchmark::kMillisecond);

}  // namespace
