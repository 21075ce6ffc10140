// Input that a remote client sends for a browser tab, turned into DevTools
// input on the tab.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvel::browser {
class DevToolsPage;
}

namespace corvel::remoteapi {

// One phone action on the page, with x, y and dy as fractions of the
// viewport (x of its width, y and dy of its height):
//   "tap"      left click at (x, y);
//   "key"      Enter, Backspace, Tab or Escape by name, else "Unknown key";
//   "text"     inserts the text at the focus (nothing when empty);
//   "line"     inserts the text, then presses Enter;
//   "scroll"   turns the wheel at (x, y) by dy times the viewport height;
//   "back", "forward", "reload", "navigate" (to the text) in the background.
// Any other action fails with "Unknown browser action". Input is queued on
// the page and runs there in order; this returns once it is queued.
core::Status BrowserInputFromPhone(const core::Context& ctx, browser::DevToolsPage& page, std::string_view action,
                                   std::string_view text, double x, double y, double dy);

}  // namespace corvel::remoteapi
