// The frame hook: once per turn of the UI thread's frame loop it publishes
// the time of the turn for the developer log's watchdog, counts turns and
// repaints, logs a busy interface thread, and heals a window that stopped
// repainting after a stall or lost its content. It turns with every frame
// while the developer log is on or while something moves on the screen
// (kit::Motion); a still window without the log is left asleep. Also the
// repaint timing point and the process-wide hook that a benchmark installs
// on it.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

class QAbstractAnimation;

namespace corvel::ui {


// Called with the durations of one repaint: the size check, the painting
// and the presenting.
using RepaintHook =
    std::function<void(std::chrono::nanoseconds sizes, std::chrono::nanoseconds paint, std::chrono::nanoseconds present)>;
// The one process-wide hook slot (empty except while a benchmark runs);
// read and written atomically.
void SetRepaintHook(std::shared_ptr<const RepaintHook> hook);
std::shared_ptr<const RepaintHook> CurrentRepaintHook();

// What the hook reads and repairs on the window.
class FrameWindow {
 public:
  virtual ~FrameWindow() = default;
  // The window's repaint stamp (changes with every repaint); none when the
  // window has none.
  virtual std::optional<uint64_t> stamp() const = 0;
  // Whether the window still has the surface that holds its content.
  virtual bool knowsContent() const = 0;
  // Asks for a repaint of the window.
  virtual void markDirty() = 0;
  // Refreshes the window's whole content (every widget).
  virtual void refreshAll() = 0;
  // Renews what the window keeps of its objects.
  virtual void keepKnown() = 0;
};

// The Qt window's side: a repaint counter and timing point on the window's
// update requests (the process-wide hook gets the durations).
std::unique_ptr<FrameWindow> QtFrameWindow(QWidget* window);

class FrameHook : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kBusy{120};
  static constexpr std::chrono::seconds kStall{2};
  static constexpr std::chrono::seconds kRedraw{2};
  static constexpr std::chrono::seconds kRenew{5};
  static constexpr std::chrono::seconds kPeriod{10};

  FrameHook(std::unique_ptr<FrameWindow> window, Clock::time_point now, QObject* parent = nullptr);
  ~FrameHook() override;

  // Where log lines go (category, text); the developer log by default.
  std::function<void(std::string_view, const std::string&)> log;
  // Whether the developer log is on.
  std::function<bool()> logOn;
  // The frame time's clock (Unix nanoseconds).
  std::function<int64_t()> unixNow;

  // Starts following what moves: from now on the hook turns on every
  // frame whenever the developer log is on or something moves, and sleeps
  // otherwise.
  void start();
  void stop();
  // Started and not stopped.
  bool running() const { return started_; }
  // Turning on every frame now.
  bool turning() const;

  void turn(Clock::time_point now);
  void heal(Clock::time_point now);

  // For tests and the statistics line.
  int turns() const { return turns_; }
  int painted() const { return painted_; }
  int refreshPending() const { return refresh_; }

 private:
  // Turns on every frame when it should and sleeps when it may.
  void follow(Clock::time_point now);

  std::unique_ptr<FrameWindow> window_;
  std::unique_ptr<QAbstractAnimation> ticker_;
  bool started_ = false;
  Clock::time_point at_, known_, redrawn_, since_;
  std::optional<uint64_t> seen_;
  int refresh_ = 0;
  int turns_ = 0, painted_ = 0;
  std::chrono::nanoseconds worst_{0};
};

// Makes the desktop's hook on its window (owned by `parent`), logs "frame
// hook on" and starts it.
FrameHook* StartFrames(QWidget* window, QObject* parent);

}  // namespace corvel::ui
