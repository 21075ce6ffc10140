/*
 * Runs one timed scenario on a worker thread and reports how long the repaints took. The worker
 * sleeps while the program settles, prepares the scenario on the UI thread, installs a repaint
 * hook that fills `frames_`, and keeps the load going for the measured time. It then removes the
 * hook, writes the report and posts the quit call. It reaches widgets through onUI, never
 * directly. Cancelling `ctx_` is what ends the run early.
 */
#include "ui/shell/bench.h"

#include <sys/stat.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/devlog.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "ui/kit/kinetic.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/frames.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using namespace std::chrono;

constexpr seconds kSettle{4};
// Waited after prepare, and once more after the browser page is submitted, so measuring begins
// about 6 seconds after the start, or 8 for "browser".
constexpr seconds kPrepared{2};
constexpr seconds kMeasure{10};
constexpr double kScrollSpeed = 1500;  // units per second

std::string Rounded(nanoseconds d) { return core::DurationText(platform::RoundDuration(d, microseconds(10))); }

// The transcript's scroller, once the chat view has put one in the slot.
kit::KineticScroll* TranscriptScroll(DesktopRecord& ui) {
  // The slot may hold the scroller itself or a widget with the scroller somewhere inside, so both
  // are tried.
  if (!ui.scroll) return nullptr;
  if (auto* s = qobject_cast<kit::KineticScroll*>(ui.scroll)) return s;
  return ui.scroll->findChild<kit::KineticScroll*>();
}

}  // namespace

std::string Percentiles(const std::vector<nanoseconds>& list) {
  if (list.empty()) return "-";
  std::vector<nanoseconds> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // Picks an existing entry without interpolating: of two entries, p50 is index 2 * 50 / 100 = 1,
  // the larger one.
  auto at = [&](std::size_t pct) { return sorted[std::min(n * pct / 100, n - 1)]; };
  return fmt::format("p50 {} p90 {} p99 {} max {}", Rounded(at(50)), Rounded(at(90)), Rounded(at(99)),
                     Rounded(sorted.back()));
}

std::string BenchReport(const std::string& scenario, BenchFrames& frames, nanoseconds elapsed, nanoseconds cpu) {
  // The repaint hook appends under the same mutex, so the caller must not hold it already.
  std::lock_guard lock(frames.mu);
  const double secs = duration<double>(elapsed).count();
  // An elapsed time of zero reports a rate of 0 instead of dividing by it.
  const double perSecond = secs > 0 ? double(frames.paint.size()) / secs : 0;
  const double core = secs > 0 ? 100 * duration<double>(cpu).count() / secs : 0;
  return fmt::format("bench {}: {} frames in {} ({:.0f} per second), CPU {:.1f} % of a core\n", scenario,
                     frames.paint.size(), core::DurationText(platform::RoundDuration(elapsed, milliseconds(1))),
                     perSecond, core) +
         "  sizes   " + Percentiles(frames.sizes) + "\n" + "  paint   " + Percentiles(frames.paint) + "\n" +
         "  present " + Percentiles(frames.present);
}

Bench::Bench(DesktopRecord& ui, std::string scenario, std::function<void()> quit)
    : QObject(&ui), ui_(ui), scenario_(std::move(scenario)), quit_(std::move(quit)), ctx_(ui.ctx.WithCancel()) {
  // Started last, when every member that run uses has been set.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Bench::~Bench() {
  // Must come before the join: run does not look at the stop token, so cancelling the context is
  // what cuts its waits short.
  ctx_.Cancel();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // The hook captures this object. It is cleared after the join, when the worker can no longer
  // install it again.
  SetRepaintHook(nullptr);
}

// Runs on the UI thread. A scenario name not handled here prepares nothing, and the program is
// measured as it stands.
void Bench::prepare() {
  if (scenario_ == "scroll") {
    // The chat with the most items (the earlier on a tie), at its top.
    std::string best;
    std::size_t most = 0;
    bool found = false;
    for (const SavedChat& chat : ui_.chats) {
      auto live = ui_.runs ? ui_.runs->conversation(chat) : nullptr;
      std::size_t n = live ? live->Items.size() : 0;
      // `!found` lets the first chat win even with no items; a chat without a live conversation
      // counts as 0.
      if (!found || n > most) {
        best = chat.ID;
        most = n;
        found = true;
      }
    }
    // `current` is an index, checked against the list before use; the chat is reloaded only when
    // it is not the one on display.
    const bool shown = ui_.current && *ui_.current < ui_.chats.size() && ui_.chats[*ui_.current].ID == best;
    if (found && !shown && ui_.side) ui_.side->reloadChat(best);
    // Matches the position of 0 that measure starts counting from.
    if (auto* s = TranscriptScroll(ui_)) s->setOffset(QPointF(0, 0));
  } else if (scenario_ == "browser") {
    if (ui_.toolPanel && ui_.toolPanel->openBrowser) ui_.toolPanel->openBrowser();
  } else if (scenario_ == "idle") {
    if (ui_.prompt) ui_.prompt->setFocus();
  }
}

std::string BenchPage() {
  std::string lorem;
  for (int i = 0; i < 60; ++i) lorem += "Lorem ipsum dolor sit amet. ";
  // The block's left edge swings between 20 and 380 px (200 ± 180), a full swing taking about 126
  // frames (2π * 20), so there is movement to repaint throughout.
  const std::string html =
      "<!doctype html><html><body style=\"margin:0;font:28px sans-serif\">"
      "<div id=\"block\" style=\"position:relative;width:200px;height:200px;background:orange\"></div>"
      "<p>" + lorem + "</p><script>let t = 0; const block = document.getElementById('block');"
      "function step() { t++; block.style.left = (200 + 180 * Math.sin(t / 20)) + 'px'; "
      "requestAnimationFrame(step); } requestAnimationFrame(step);</script></body></html>";
  // Encoded as a whole because quotes, spaces and angle brackets cannot stand raw in an address.
  return "data:text/html," + QUrl::toPercentEncoding(QString::fromStdString(html)).toStdString();
}

void Bench::submitBenchPage() {
  if (!ui_.toolPanel || ui_.toolPanel->tabs.empty()) return;
  QWidget* content = ui_.toolPanel->tabs.back()->content;
  auto* address = content ? content->findChild<QLineEdit*>("browserAddress") : nullptr;
  if (!address) return;
  address->setText(QString::fromStdString(BenchPage()));
  // Setting the text does not submit it; emitting the signal runs what is connected to the Enter
  // key. If the entry was not found, the run goes on and measures whatever is shown.
  emit address->returnPressed();
}

void Bench::measure(steady_clock::time_point start) {
  if (scenario_ != "scroll") {
    ctx_.Sleep(kMeasure);
    return;
  }
  double position = 0, speed = kScrollSpeed;
  auto previous = steady_clock::now();
  while (steady_clock::now() - start < kMeasure) {
    if (!ctx_.Sleep(milliseconds(8))) return;
    const auto now = steady_clock::now();
    // Scaled by the time really passed, so the speed holds when the UI is slow: 8 ms gives 12
    // units, 20 ms gives 30.
    double step = duration<double>(now - previous).count() * speed;
    previous = now;
    // The lambda changes this function's locals by reference, so it must not run after measure has
    // returned.
    onUI(ctx_, &ui_, [&] {
      auto* s = TranscriptScroll(ui_);
      const double end = s ? s->maxOffset().y() : 0;
      // Turns round before crossing either end: at 995 of 1000, a step of 12 becomes -12 and leads
      // to 983.
      if (position + step > end || position + step < 0) {
        speed = -speed;
        step = -step;
      }
      position += step;
      if (s) s->scrollBy(QPointF(0, -step));  // a positive wheel delta scrolls up
    });
  }
}

void Bench::run(std::stop_token) {
  if (!ctx_.Sleep(kSettle)) return;
  if (!onUI(ctx_, &ui_, [this] { prepare(); })) return;
  if (scenario_ == "browser") {
    if (!ctx_.Sleep(kPrepared)) return;
    if (!onUI(ctx_, &ui_, [this] { submitBenchPage(); })) return;
  }
  if (!ctx_.Sleep(kPrepared)) return;
  // Installed only now, so that repaints caused by the preparation are not counted.
  SetRepaintHook(std::make_shared<const RepaintHook>([this](nanoseconds sizes, nanoseconds paint, nanoseconds present) {
    std::lock_guard lock(frames_.mu);
    frames_.sizes.push_back(sizes);
    frames_.paint.push_back(paint);
    frames_.present.push_back(present);
  }));
  const nanoseconds cpu0 = platform::CpuTime();
  const auto start = steady_clock::now();
  measure(start);
  const nanoseconds elapsed = steady_clock::now() - start;
  const nanoseconds cpu = platform::CpuTime() - cpu0;
  SetRepaintHook(nullptr);
  // A cancelled run writes no report and does not call `quit_`.
  if (ctx_.Done()) return;
  const std::string report = BenchReport(scenario_, frames_, elapsed, cpu);
  platform::Devf("perf", "{}", report);
  std::fprintf(stdout, "%s\n", report.c_str());
  std::fflush(stdout);
  // The file is optional: without a cache folder, or if it cannot be opened, the report still went
  // to the log and standard output. An earlier report is overwritten.
  if (auto cache = platform::UserCacheDir()) {
    const std::string path = *cache + "/corvel/bench.txt";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      ::fchmod(::fileno(f), 0600);
      std::fputs((report + "\n").c_str(), f);
      std::fclose(f);
    }
  }
  // Queued to the desktop's thread with a copy of the function, since this object may be gone when
  // it runs.
  QMetaObject::invokeMethod(&ui_, [quit = quit_] { quit(); }, Qt::QueuedConnection);
}

Bench* StartBenchIfAsked(DesktopRecord& ui, std::function<void()> quit) {
  const char* scenario = std::getenv("CORVEL_BENCH");
  // An empty variable counts as unset.
  if (!scenario || !*scenario || !platform::DevLogOn()) return nullptr;
  platform::Devf("perf", "bench {}: starting", scenario);
  // Owned by the desktop, its QObject parent.
  return new Bench(ui, scenario, std::move(quit));
}

}  // namespace corvel::ui
