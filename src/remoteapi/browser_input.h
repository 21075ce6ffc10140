// Input that a remote client sends for a browser tab, turned into DevTools
// input on the tab.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/http_server.h"

namespace corvel::browser {
class DevToolsPage;
}

namespace corvel::remoteapi {

// One phone action on the page, with x, y and dy as fractions of the
// viewport (x of its width, y and dy of its height):
//   "tap"      left click at (x, y);
//   "key"      Enter, Backspace, Tab or Escape by name, else "Unknown key";
//   "text"     types the text at the focus (nothing when empty): a few
//              printable characters as key presses, longer text inserted;
//   "line"     inserts the text, then presses Enter;
//   "scroll"   turns the wheel at (x, y) by dy times the viewport height;
//   "back", "forward", "reload", "navigate" (to the text) in the background.
// Any other action fails with "Unknown browser action". Input is queued on
// the page and runs there in order; this returns once it is queued.
core::Status BrowserInputFromPhone(const core::Context& ctx, browser::DevToolsPage& page, std::string_view action,
                                   std::string_view text, double x, double y, double dy);

// The body of POST /api/chats/{id}/panel/{key}/input, for terminals and
// browser tabs alike.
struct PanelInput {
  std::string action, text;
  double x = 0, y = 0, dx = 0, dy = 0;
  long long width = 0, height = 0;
  bool mobile = false, adaptive = false;
  double pixelRatio = 0;
};
// Nothing when the body is unreadable; a null body is an input with no
// members.
std::optional<PanelInput> ReadPanelInput(const net::Request& r);

// How a server reads a browser tab's "key" input.
enum class BrowserKeys {
  Chord,  // the key chord named by the text
  Phone,  // the phone's key names (BrowserInputFromPhone)
};

// Input into a browser tab, answered here: "logs" answers the page's log,
// "evaluate" the script's result; "resize" sets the viewport (a ratio of
// zero keeps the page's own), "scroll" turns the wheel by fractions of the
// viewport, and the rest is phone-style input. A failure answers 400 with
// its text.
void BrowserTabInput(const core::Context& ctx, net::ResponseWriter& w, browser::DevToolsPage& page,
                     const PanelInput& in, BrowserKeys keys);

}  // namespace corvel::remoteapi
