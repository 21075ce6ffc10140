// The side panel's browser view of an animated page on real headless
// Chromium, offscreen: the frames the view painted per second beside the
// frames the page drew in the same seconds (its animation's counter, read
// in the page). `ratio_to_page` is the share of the page's frames that
// reached the user's eyes; 1 is the ceiling. The screencast frames the
// browser sent (counted as they arrive, before the tab's frame loop may
// skip any) and those the frame loop decoded are reported beside. The page
// is 1280 x 800 CSS pixels and the view is the size the panel gives it in
// a wide window. Set-up and a warm-up (browser launched, page loaded,
// screencast running) are outside the timed part.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/app.h"
#include "browser/engine.h"
#include "browser/tab.h"
#include "common/page_frames.h"
#include "kit/temp_dir.h"
#include "ui/kit/theme.h"
#include "ui/panel/browser_tabs.h"
#include "ui/panel/browser_view.h"
#include "ui/shell/desktop.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace ui = corvel::ui;
namespace agent = corvel::agent;
namespace browser = corvel::browser;

const char kPage[] =
    "<body style='margin:0;overflow:hidden'><canvas id=c width=1280 height=800></canvas><script>"
    "const g = c.getContext('2d'); let n = 0;"
    "(function f() { for (let i = 0; i < 30; i++) { g.fillStyle = 'hsl(' + ((n * 7 + i * 9) % 360) + ',70%,50%)';"
    " g.fillRect((i * 173 + n * 11) % 1280, (i * 97 + n * 5) % 800, 200, 140); }"
    " g.font = '40px sans-serif'; g.fillStyle = '#fff'; g.fillText('frame ' + n++, 40, 70);"
    " requestAnimationFrame(f); })();</script>";

// Counts the paints of the screen that showed a picture it had not shown
// before.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(ui::BrowserScreen* screen) : screen_(screen) { screen->installEventFilter(this); }
  long long frames = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == screen_ && e->type() == QEvent::Paint) {
      const qint64 key = screen_->image().cacheKey();
      if (!screen_->image().isNull() && key != lastKey_) {
        lastKey_ = key;
        ++frames;
      }
    }
    return false;
  }

 private:
  ui::BrowserScreen* screen_;
  qint64 lastKey_ = 0;
};

// A desktop with one browser tab on the animated page, its view in a window
// of its own at the panel's usual size.
struct Desktop {
  Desktop() {
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    browser::profileDirOverride = config.path() + "/browser";
    std::ofstream(pages / "anim.html") << kPage;
    desktop = std::make_unique<ui::DesktopUI>(app, ws.path(),
                                              ui::StateLocation{config.path() + "/corvel/state.json", false, {}});
    desktop->createWindow();
    // The page's file is one the user approved, past the file fence.
    tab = ui::BrowserTabAttached(*desktop, std::nullopt, {}, "",
                                 browser::Info{.URL = "file://" + (pages / "anim.html"), .Width = 1280, .Height = 800},
                                 pages / "anim.html");
    view = qobject_cast<ui::BrowserView*>(tab->content.data());
    if (!view) std::abort();
    view->setParent(nullptr);
    view->QWidget::resize(760, 620);
    view->show();
    counter = std::make_unique<PaintCounter>(view->screen());
    tab->browser->SetVisible(true);
  }
  ~Desktop() {
    counter.reset();
    auto page = tab->browser;
    page->Close();
    tab->dispose();
    tab.reset();
    page.reset();
    if (desktop->browser) desktop->browser->WaitClosed();
    desktop->release();
    browser::profileDirOverride.clear();
  }

  // Runs the event loop for `d`, waiting for events as the program's loop
  // does (a loop that polls would take a core from the frame loop).
  static void Loop(std::chrono::milliseconds d) {
    QEventLoop loop;
    QTimer::singleShot(d, &loop, &QEventLoop::quit);
    loop.exec();
  }

  corvel::testkit::TempDir ws, config, pages;
  agent::App app;
  std::unique_ptr<ui::DesktopUI> desktop;
  ui::PanelTabPtr tab;
  ui::BrowserView* view = nullptr;
  std::unique_ptr<PaintCounter> counter;
};

void BM_PanelViewFrames(benchmark::State& state) {
  if (browser::browserExecutable().empty()) {
    state.SkipWithError("no Chromium installed");
    return;
  }
  Desktop d;
  // Warm-up: the browser starts, the page loads and the screencast runs.
  const auto until = SteadyClock::now() + 30s;
  while (d.tab->browser->screencastFrameCount() < 30 && SteadyClock::now() < until) Desktop::Loop(100ms);
  if (d.tab->browser->screencastFrameCount() < 30) {
    state.SkipWithError("the screencast did not start");
    return;
  }
  Desktop::Loop(2s);
  double seconds = 0;
  long long painted = 0, sent = 0, decoded = 0, drawn = 0;
  for (auto _ : state) {
    const long long p0 = d.counter->frames, n0 = corvel::bench::PageFrames(*d.tab->browser);
    const auto s0 = d.tab->browser->screencastFrameCount();
    const auto f0 = d.tab->browser->frameCount();
    const auto t0 = SteadyClock::now();
    Desktop::Loop(3s);
    seconds += std::chrono::duration<double>(SteadyClock::now() - t0).count();
    painted += d.counter->frames - p0;
    sent += static_cast<long long>(d.tab->browser->screencastFrameCount() - s0);
    decoded += static_cast<long long>(d.tab->browser->frameCount() - f0);
    const long long n1 = corvel::bench::PageFrames(*d.tab->browser);
    if (n0 < 0 || n1 < 0) {
      state.SkipWithError("the page's frame counter could not be read");
      return;
    }
    drawn += n1 - n0;
  }
  // The frame loop's work on the newest frame, outside the timed seconds:
  // base64 and PNG decode (into the memory of the frame before, as in the
  // tab), and the view's picture made of the pixels by the tab's link to
  // the view (into the picture the view gave back).
  {
    const std::string frame = d.tab->browser->nativeFrame();
    const std::string base64 = QByteArray::fromRawData(frame.data(), qsizetype(frame.size())).toBase64().toStdString();
    ui::BrowserLink link;
    std::vector<std::uint8_t> buffer;
    double decodeSeconds = 0, pictureSeconds = 0;
    constexpr int kRuns = 10;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = SteadyClock::now();
      auto image = browser::DecodePNG(*browser::DecodeBase64(base64), std::move(buffer));
      const auto t1 = SteadyClock::now();
      if (!image) std::abort();
      link.frame(*image);
      decodeSeconds += std::chrono::duration<double>(t1 - t0).count();
      pictureSeconds += std::chrono::duration<double>(SteadyClock::now() - t1).count();
      buffer = std::move(image->rgba);
      std::lock_guard lock(link.mu);
      if (link.latest) link.spare = std::exchange(*link.latest, QImage());
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["decode_ms"] = decodeSeconds / kRuns * 1e3;
    state.counters["picture_ms"] = pictureSeconds / kRuns * 1e3;
  }
  // Frames the tab's frame loop handed on (decoded for the view).
  state.counters["decoded_fps"] = static_cast<double>(decoded) / seconds;
  state.counters["screencast_fps"] = static_cast<double>(sent) / seconds;
  state.counters["painted_fps"] = static_cast<double>(painted) / seconds;
  state.counters["page_fps"] = static_cast<double>(drawn) / seconds;
  state.counters["ratio_to_page"] = drawn > 0 ? static_cast<double>(painted) / static_cast<double>(drawn) : 0;
}
BENCHMARK(BM_PanelViewFrames)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
