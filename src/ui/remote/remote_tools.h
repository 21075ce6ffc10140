// Pieces of the remote window's server tools that are pure logic or shared
// between its files: the task texts, the terminal's input queue, the
// browser screen's coordinates, chords and viewport sizes.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "remoteapi/records.h"

class QLabel;

namespace corvel::ui {

// A word-wrapped label of low importance.
QLabel* MutedLabel(const QString& text);

// A background task's state text: "running since 14:05", "stopped",
// "failed with code 2" or "done in 1m5s".
std::string BackgroundTaskState(const core::OrderedJson& task);
// A TODO row: its status, text and elapsed time, " · " between them.
std::string TodoLine(const remoteapi::Todo& item, std::chrono::system_clock::time_point now);

// Commands of one terminal tab waiting for its sender, at most 128.
struct TerminalInputQueue {
  static constexpr std::size_t kCapacity = 128;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<core::OrderedJson> commands;
};
// Queues without waiting: the tab's error once it ended, "Terminal input
// queue is full" when 128 wait (the command is dropped).
core::Status EnqueueTerminalCommand(const core::Context& tab, TerminalInputQueue& queue, core::OrderedJson command);

// Held modifier keys of the browser screen.
enum BrowserModifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
// "Control+Alt+Shift+Meta+<key>" with only the held ones, in that order.
std::string BrowserChord(std::string_view key, unsigned modifiers);

// Where a picture of the page's viewport (width x height, 0 for unknown)
// is drawn in a widget of `widget` size: scaled to fit, aspect kept, centred.
struct PictureFrame {
  double x = 0, y = 0, width = 0, height = 0;
};
PictureFrame FitPicture(QSizeF widget, int viewportWidth, int viewportHeight);
// The position as fractions of the drawn picture; none outside it.
std::optional<QPointF> PictureCoords(QSizeF widget, int viewportWidth, int viewportHeight, QPointF position);

// The automatic resize for a widget size: none below 160 x 120, else the
// size cut to whole numbers and held within 240..3840 x 200..2160.
std::optional<std::pair<int, int>> AdaptiveViewport(QSizeF widget);

}  // namespace corvel::ui
