// One browser tab as the engine's browser tools drive it.
//
// `Page` is the interface of a tab: its state record, its log, and the
// operations the agent's browser tools run on it. The browser engine
// implements it over the DevTools protocol; tests implement it with a fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/core.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record_json.h"

namespace corvel::browser {

// The state of one tab.
struct Info {
  std::string ID{};
  std::string URL{};
  std::string Title{};
  int Width = 0;   // CSS pixels of the viewport
  int Height = 0;
  double PixelRatio = 0;
  bool Native = false;    // the tab lives in a browser another process owns
  bool Adaptive = false;  // the viewport follows the panel
  bool Mobile = false;
  std::string Error{};    // why the tab could not start
  bool operator==(const Info&) const = default;
};

// Fields in order; `native` left out when false, `error` when empty.
inline constexpr auto kInfoMembers = std::tuple{
    core::Member{"id", &Info::ID},
    core::Member{"url", &Info::URL},
    core::Member{"title", &Info::Title},
    core::Member{"width", &Info::Width},
    core::Member{"height", &Info::Height},
    core::Member{"pixelRatio", &Info::PixelRatio},
    core::Member{"native", &Info::Native, core::Written::WhenSet},
    core::Member{"adaptive", &Info::Adaptive},
    core::Member{"mobile", &Info::Mobile},
    core::Member{"error", &Info::Error, core::Written::WhenSet},
};
inline void to_json(core::OrderedJson& j, const Info& i) { core::WriteMembers<core::PlainCodec>(j, i, kInfoMembers); }

// One entry of a tab's log.
struct browserLog {
  long long Index = 0;     // 1 for the tab's first entry, one more for each later one
  std::string Time{};      // local time of day, hours:minutes:seconds.milliseconds
  std::string Level{};     // "command", "result", "error", …
  std::string Text{};
  std::string Source{};
  bool operator==(const browserLog&) const = default;
};

// Fields in order; `source` left out when empty.
inline constexpr auto kLogMembers = std::tuple{
    core::Member{"index", &browserLog::Index},
    core::Member{"time", &browserLog::Time},
    core::Member{"level", &browserLog::Level},
    core::Member{"text", &browserLog::Text},
    core::Member{"source", &browserLog::Source, core::Written::WhenSet},
};
inline void to_json(core::OrderedJson& j, const browserLog& l) {
  core::WriteMembers<core::PlainCodec>(j, l, kLogMembers);
}

// A browser tab. Every operation that talks to the browser runs through the
// tab's action queue: it waits until the page is ready, runs one action at a
// time with a 30-second limit that also ends with the caller's context, and
// fails with "Browser tab is closed" once the tab is gone (or with the
// context's error when the caller's context ended). State and log are
// guarded by the page's own lock, so any task may call any member.
class Page {
 public:
  virtual ~Page() = default;

  // A copy of the tab's state. Never fails.
  virtual Info Snapshot() const = 0;

  // Waits until the tab has started; fails with its start's error, or as
  // an operation fails once the tab has closed or its browser is gone.
  virtual core::Status Ready(const core::Context& ctx) = 0;

  // Appends a log entry (next index, local time of day, text cut to 4000
  // characters, at most the 500 newest kept), then tells the page's log
  // listener outside the lock. Never fails.
  virtual void AddLog(std::string_view level, std::string_view text, std::string_view source) = 0;

  // The kept entries whose index is greater than `after`, oldest first.
  virtual std::vector<browserLog> LogSnapshot(long long after) const = 0;

  // action "navigate" (to the normalised URL, waiting for the main frame to
  // load), "reload", "back" or "forward"; else "Unknown navigation action".
  // Refreshes the title and URL of the state on success.
  virtual core::Status Navigate(const core::Context& ctx, std::string_view action, std::string_view url) = 0;

  // Evaluates the expression in the page (promises awaited, result by
  // value) and returns its JSON text; "null" when it has no value. A thrown
  // exception fails with "JavaScript: " and its description.
  virtual core::Result<std::string> Evaluate(const core::Context& ctx, std::string_view expression) = 0;

  // Sets the viewport: width 240 to 3840 and height 200 to 2160 CSS pixels,
  // else "Viewport must be 240–3840 × 200–2160 CSS pixels". Without a pixel
  // ratio the current one is kept.
  virtual core::Status Resize(const core::Context& ctx, int width, int height, bool mobile, bool adaptive,
                              std::optional<double> pixel_ratio) = 0;

  // "click", "move", "scroll" or "type" at the centre of the selector's
  // element (or at x, y when the selector is empty), or "key" with a chord
  // in `text`; else "Unknown browser interaction". A point outside the
  // viewport fails with "Coordinates are outside the viewport".
  virtual core::Status Interact(const core::Context& ctx, std::string_view action, std::string_view selector,
                                std::string_view text, double x, double y, double delta_x, double delta_y) = 0;

  // A PNG screenshot ("image/png", base64); beyond the viewport when
  // `full_page` is true.
  virtual core::Result<core::ImagePart> Capture(const core::Context& ctx, bool full_page) = 0;
};

}  // namespace corvel::browser
