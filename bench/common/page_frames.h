// The frames an animated benchmark page has drawn: its animation counts
// them in `n`, one a requestAnimationFrame, which is read in the page. The
// ceiling of any frame rate that reaches a viewer of the page.
#pragma once

#include <chrono>

#include "browser/tab.h"
#include "core/context.h"
#include "core/json.h"

namespace corvel::bench {

// The page's counter, or -1 when it could not be read.
inline long long PageFrames(browser::DevToolsPage& page) {
  long long n = -1;
  (void)page.Run(core::Context().WithTimeout(std::chrono::seconds(10)),
                 {[&](const core::Context& c, const browser::Target& t) -> core::Status {
                   auto r = t.Call(c, "Runtime.evaluate", {{"expression", "n"}, {"returnByValue", true}});
                   if (!r) return core::Unexpected(r.error());
                   n = r->value("result", core::Json::object()).value("value", -1LL);
                   return {};
                 }});
  return n;
}

}  // namespace corvel::bench
