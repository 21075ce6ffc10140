#include "remoteapi/browser_input.h"

#include "browser/tab.h"
#include "core/json.h"

namespace corvel::remoteapi {
namespace {

// The phone's key names and the characters they type.
std::optional<char32_t> phoneKey(std::string_view name) {
  if (name == "Enter") return U'\r';
  if (name == "Backspace") return char32_t{8};
  if (name == "Tab") return U'\t';
  if (name == "Escape") return char32_t{27};
  return std::nullopt;
}

void queueKey(browser::DevToolsPage& page, char32_t key) {
  for (auto ev : browser::keyEvents(key, 0)) {
    ev["method"] = "Input.dispatchKeyEvent";
    page.Input(std::move(ev));
  }
}

void queueText(browser::DevToolsPage& page, std::string_view text) {
  if (text.empty()) return;
  page.Input(core::Json{{"method", "Input.insertText"}, {"text", std::string(text)}});
}

core::Json mouse(std::string_view type, double x, double y) {
  return core::Json{{"method", "Input.dispatchMouseEvent"}, {"type", std::string(type)}, {"x", x}, {"y", y}};
}

}  // namespace

core::Status BrowserInputFromPhone(const core::Context&, browser::DevToolsPage& page, std::string_view action,
                                   std::string_view text, double x, double y, double dy) {
  const browser::Info info = page.Snapshot();
  const double px = x * info.Width;
  const double py = y * info.Height;
  if (action == "tap") {
    page.Input(mouse("mouseMoved", px, py));
    core::Json press = mouse("mousePressed", px, py);
    press["button"] = "left";
    press["buttons"] = 1;
    press["clickCount"] = 1;
    page.Input(std::move(press));
    core::Json release = mouse("mouseReleased", px, py);
    release["button"] = "left";
    release["buttons"] = 0;
    release["clickCount"] = 1;
    page.Input(std::move(release));
    return {};
  }
  if (action == "key") {
    auto key = phoneKey(text);
    if (!key) return core::Failure("Unknown key");
    queueKey(page, *key);
    return {};
  }
  if (action == "text") {
    queueText(page, text);
    return {};
  }
  if (action == "line") {
    queueText(page, text);
    queueKey(page, U'\r');
    return {};
  }
  if (action == "scroll") {
    core::Json wheel = mouse("mouseWheel", px, py);
    wheel["deltaX"] = 0;
    wheel["deltaY"] = dy * info.Height;
    page.Input(std::move(wheel));
    return {};
  }
  if (action == "back" || action == "forward" || action == "reload" || action == "navigate") {
    return page.NavigateSoon(action, text);
  }
  return core::Failure("Unknown browser action");
}

}  // namespace corvel::remoteapi
