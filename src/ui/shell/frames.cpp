/*
 * Runs a per-frame check on a window while there is a reason to: the developer log is on,
 * something moves or a refresh is pending. FrameHook's ticker calls turn for each animation frame;
 * turn measures the gap since the last one, logs it, repairs or redraws the window through
 * FrameWindow, and ends in follow, which decides whether to keep ticking. Motion's started signal
 * wakes a sleeping hook. QtWindow is the FrameWindow for a real widget and also times its repaints
 * for the hook set by SetRepaintHook.
 */
#include "ui/shell/frames.h"

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/devlog.h"
#include "ui/kit/animation.h"

namespace corvel::ui {
namespace {

using namespace std::chrono;

// Readers load their own shared reference, so a hook replaced during a repaint stays alive until
// that call has finished.
std::atomic<std::shared_ptr<const RepaintHook>>& HookSlot() {
  static std::atomic<std::shared_ptr<const RepaintHook>> slot;
  return slot;
}

// Counts the window's repaints and times each one: the update request is
// delivered from here so that its painting can be measured around it.
class QtWindow : public QObject, public FrameWindow {
 public:
  explicit QtWindow(QWidget* window) : window_(window) {
    if (window_) window_->installEventFilter(this);
  }
  ~QtWindow() override {
    if (window_) window_->removeEventFilter(this);
  }
  std::optional<uint64_t> stamp() const override {
    if (!window_) return std::nullopt;
    return repaints_;
  }
  bool knowsContent() const override {
    // A window that is gone or hidden counts as knowing its content, so the frame hook does not
    // try to repair what nobody can see.
    if (!window_ || !window_->isVisible()) return true;
    return window_->backingStore() != nullptr;
  }
  void markDirty() override {
    if (window_) window_->update();
  }
  void refreshAll() override {
    if (!window_) return;
    window_->update();
    for (QWidget* w : window_->findChildren<QWidget*>()) w->update();
  }
  // Qt's raster backing store keeps no per-object records to renew.
  void keepKnown() override {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != window_ || inside_) return false;
    if (e->type() == QEvent::Paint) return false;
    if (e->type() != QEvent::UpdateRequest) return false;
    inside_ = true;
    const auto t0 = steady_clock::now();
    // The request is handed to the widget directly, and returning true below keeps Qt from
    // delivering it a second time. While inside_ is set, events that arrive during the painting
    // pass through unmeasured.
    static_cast<QObject*>(window_.data())->event(e);
    const auto t1 = steady_clock::now();
    inside_ = false;
    ++repaints_;
    if (auto hook = CurrentRepaintHook()) {
      // Qt paints and presents in one step; the size check runs in layout
      // requests before it.
      (*hook)(nanoseconds(0), duration_cast<nanoseconds>(t1 - t0), duration_cast<nanoseconds>(steady_clock::now() - t1));
    }
    return true;
  }

 private:
  QPointer<QWidget> window_;
  uint64_t repaints_ = 0;
  bool inside_ = false;
};

// An endless animation: one hook turn per animation frame. It is not
// motion of its own.
class Ticker : public QAbstractAnimation {
 public:
  explicit Ticker(std::function<void()> tick) : tick_(std::move(tick)) {}
  int duration() const override { return -1; }

 protected:
  void updateCurrentTime(int) override { tick_(); }

 private:
  std::function<void()> tick_;
};

std::string Ms(nanoseconds d) { return core::DurationText(platform::RoundDuration(d, milliseconds(1))); }

}  // namespace

void SetRepaintHook(std::shared_ptr<const RepaintHook> hook) { HookSlot().store(std::move(hook)); }

std::shared_ptr<const RepaintHook> CurrentRepaintHook() { return HookSlot().load(); }

std::unique_ptr<FrameWindow> QtFrameWindow(QWidget* window) { return std::make_unique<QtWindow>(window); }

// The window must not be null, since its stamp is read here. All four time marks start at now, so
// no period counts as overdue on the first turn.
FrameHook::FrameHook(std::unique_ptr<FrameWindow> window, Clock::time_point now, QObject* parent)
    : QObject(parent), window_(std::move(window)), at_(now), known_(now), redrawn_(now), since_(now) {
  log = [](std::string_view category, const std::string& text) {
    if (auto* l = platform::CurrentDevLog()) l->Write(category, text);
  };
  logOn = [] { return platform::DevLogOn(); };
  unixNow = [] { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); };
  seen_ = window_->stamp();
  ticker_ = std::make_unique<Ticker>([this] { turn(Clock::now()); });
}

FrameHook::~FrameHook() { stop(); }

void FrameHook::start() {
  // A second start would connect the signal twice.
  if (started_) return;
  started_ = true;
  connect(&kit::Motion::Get(), &kit::Motion::started, this, [this] { follow(Clock::now()); });
  follow(Clock::now());
}

void FrameHook::stop() {
  started_ = false;
  // With the signal disconnected and started_ false, new motion cannot wake the ticker again until
  // start is called.
  disconnect(&kit::Motion::Get(), nullptr, this, nullptr);
  ticker_->stop();
}

bool FrameHook::turning() const { return ticker_->state() == QAbstractAnimation::Running; }

void FrameHook::follow(Clock::time_point now) {
  // A pending refresh is finished before the hook sleeps.
  const bool wanted = started_ && (logOn() || kit::Motion::Get().moving(now) || refresh_ > 0);
  if (wanted == turning()) return;
  if (wanted) {
    // A sleep is no stall: the first turn measures from here.
    at_ = now;
    redrawn_ = now;
    // Repaints made during the sleep are left out of the first turn's count.
    seen_ = window_->stamp();
    ticker_->start();
  } else {
    ticker_->stop();
  }
}

void FrameHook::turn(Clock::time_point now) {
  const nanoseconds interval = duration_cast<nanoseconds>(now - at_);
  at_ = now;
  platform::InterfaceTurn.store(unixNow(), std::memory_order_relaxed);

  const std::optional<uint64_t> stamp = window_->stamp();
  // Compares stamps for change only, so several repaints between two turns count as one painted
  // turn. Without a stamp on both sides nothing counts as painted.
  const bool painted = stamp && seen_ && *stamp != *seen_;
  seen_ = stamp;

  if (logOn()) {
    ++turns_;
    if (painted) ++painted_;
    worst_ = std::max(worst_, interval);
    if (interval > kBusy) log("perf", "the interface thread was busy for " + Ms(interval));
    if (now - since_ > kPeriod) {
      const double secs = duration<double>(now - since_).count();
      log("perf", fmt::format("{:.0f} s: {} turns, {} frames drawn, longest turn {}", secs, turns_, painted_,
                              core::DurationText(platform::RoundDuration(worst_, microseconds(100)))));
      since_ = now;
      turns_ = 0;
      painted_ = 0;
      worst_ = nanoseconds(0);
    }
  }

  if (now - known_ > kRenew) {
    known_ = now;
    const auto started = steady_clock::now();
    window_->keepKnown();
    platform::DevSlow("renewing the window's objects", milliseconds(4), started);
  }

  const bool logging = logOn();
  // At most one branch runs per turn, the strongest reason first: lost content, then a stall, then
  // the routine redraw. Healing also resets redrawn_, which puts the routine redraw off by a full
  // period.
  if (!window_->knowsContent()) {
    if (logging) log("frame", "the window no longer knew its content: redrawing and refreshing everything");
    heal(now);
  } else if (interval > kStall) {
    if (logging) log("frame", "after a " + Ms(interval) + " stall: redrawing and refreshing everything");
    heal(now);
  } else if (now - redrawn_ > kRedraw) {
    redrawn_ = now;
    window_->markDirty();
  }

  if (refresh_ > 0) {
    // The full refresh comes one turn after the healing: heal sets 2, this turn lowers it to 1,
    // and the next turn refreshes everything and reaches 0. This must precede follow, which keeps
    // the ticker running while the count is above 0.
    if (refresh_ == 1) window_->refreshAll();
    --refresh_;
  }
  follow(now);
}

void FrameHook::heal(Clock::time_point now) {
  window_->markDirty();
  redrawn_ = now;
  // A countdown under way is not restarted, so a window that needs healing on every turn still
  // gets its refresh.
  if (refresh_ == 0) refresh_ = 2;
}

FrameHook* StartFrames(QWidget* window, QObject* parent) {
  // The parent owns the hook; with a null parent the caller has to delete it. A null window is
  // accepted: QtWindow then reports no stamp and its redraw calls do nothing.
  auto hook = new FrameHook(QtFrameWindow(window), FrameHook::Clock::now(), parent);
  platform::Devf("frame", "frame hook on, redraw record {}", window != nullptr);
  hook->start();
  return hook;
}

}  // namespace corvel::ui
