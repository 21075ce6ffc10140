// What a tab does for its callers: navigate, evaluate, resize, point,
// type and capture.
#include "browser/tab.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"

namespace corvel::browser {

namespace {

// Turns the calls of a tab's users into DevTools commands, sent as actions through the tab's gate
// by Run, or by run for loads that may revive a page. Action names, addresses and sizes given to
// Resize are checked before the gate is entered. A pointer action on a selector first evaluates a
// script for the element's centre, then sends mouse events there. Viewport changes meet in
// resizeTo, which records in the tab's state what was accepted. Where the engine has a native
// host, resizing and plain captures go to that host instead.
std::string describeException(const core::Json& details) {
  // Line and column stay as DevTools counts them, from zero, so an error at the very start of a
  // script reads (0:0).
  std::string text = fmt::format("exception {} ({}:{})", core::Quote(details.value("text", "")),
                                 details.value("lineNumber", 0), details.value("columnNumber", 0));
  // The text is often no more than "Uncaught"; the thrown object's description, when there is one,
  // carries the actual message.
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    text += ": " + ex->value("description", "");
  }
  return text;
}

}  // namespace

// Success ends in a title refresh, a failure returns before it. The actions capture locals by
// reference, so they must not outlive the call that runs them.
core::Status DevToolsPage::Navigate(const core::Context& ctx, std::string_view action, std::string_view url) {
  core::Status st;
  // A crashed or silent page comes back with a new document: a reload or
  // navigation goes through, and clears the mark once it has.
  if (action == "navigate") {
    auto normal = URL(url);
    if (!normal) return core::Unexpected(normal.error());
    // With a native host the normalised address has to pass a further check, made before the tab's
    // gate is taken.
    if (session_->engine->Native) {
      if (auto ok = nativeURL(*normal); !ok) return ok;
    }
    std::string address = *normal;
    st = run(ctx, {[&](const core::Context& c, const Target& t) { return NavigateAndWait(c, t, loads_, address); }},
             true);
    // The raw result says only that the load failed; for a file address the useful reason may be
    // the fence's refusal.
    st = fenced(address, std::move(st));
  } else if (action == "back" || action == "forward") {
    int step = action == "back" ? -1 : 1;
    // Looks up the neighbouring history entry and jumps to it by id. The position is read inside
    // the action, so a navigation queued earlier is already counted.
    st = Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
               auto history = t.Call(c, "Page.getNavigationHistory");
               if (!history) return core::Unexpected(history.error());
               int current = history->value("currentIndex", 0);
               const core::Json& entries = (*history)["entries"];
               int next = current + step;
               // Having nowhere to go is a success, not an error: at index 0, "back" gives -1 and
               // the page stays as it is.
               if (!entries.is_array() || next < 0 || next >= static_cast<int>(entries.size())) return {};
               // The count is taken before the command is sent. Read afterwards, it could already
               // include this move, and the wait below would then look for a second one.
               std::uint64_t before;
               {
                 std::lock_guard lock(navMu_);
                 before = navigations_;
               }
               auto r = t.Call(c, "Page.navigateToHistoryEntry", {{"entryId", entries[next].value("id", 0)}});
               if (!r) return core::Unexpected(r.error());
               // The move is done when the main frame has navigated.
               std::unique_lock lock(navMu_);
               navCv_.wait(lock, c.StopToken(), [&] { return navigations_ != before; });
               // The wait also ends when the action's context is stopped; an unchanged count tells
               // that case from a finished move.
               if (navigations_ == before) {
                 lock.unlock();
                 return core::Unexpected(c.Err().value_or(core::CanceledError()));
               }
               return {};
             }});
  } else if (action == "reload") {
    // The action is done once the browser has accepted the reload; unlike "navigate", it does not
    // wait for the new document.
    st = run(ctx, {[](const core::Context& c, const Target& t) -> core::Status {
               if (auto r = t.Call(c, "Page.reload"); !r) return core::Unexpected(r.error());
               return {};
             }},
             true);
  } else {
    return core::Failure("Unknown navigation action");
  }
  if (!st) return st;
  refreshTitle();
  return {};
}

// Leaves the result in `out` as JSON text: `1 + 1` gives 2, and a string comes back with its
// quotes. A script that throws is a failure, and `out` is then untouched.
core::Status DevToolsPage::runJS(const core::Context& ctx, std::string_view expression, std::string& out) {
  // REPL mode (top-level await, re-declarations) leaves a returned promise
  // unresolved and returns objects by reference, so the result is awaited
  // and copied out by a second call on the remote object.
  return Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
               auto r = t.Call(c, "Runtime.evaluate",
                               {{"expression", std::string(expression)}, {"replMode", true},
                                {"awaitPromise", true}, {"returnByValue", false}, {"userGesture", true},
                                {"allowUnsafeEvalBlockedByCSP", true}, {"objectGroup", "corvel"}});
               if (!r) return core::Unexpected(r.error());
               if (auto d = r->find("exceptionDetails"); d != r->end()) {
                 return core::Failure("JavaScript: " + describeException(*d));
               }
               core::Json result = (*r)["result"];
               // Only objects, promises among them, come back with an id; a plain number or string
               // already carries its value and skips the second call.
               if (auto id = result.find("objectId"); id != result.end()) {
                 auto v = t.Call(c, "Runtime.callFunctionOn",
                                 {{"functionDeclaration", "function() { return this; }"}, {"objectId", *id},
                                  {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}});
                 // Released before the second call's result is checked, so the page does not keep
                 // the object alive when that call failed.
                 t.conn->Post("Runtime.releaseObjectGroup", {{"objectGroup", "corvel"}}, t.sessionID);
                 if (!v) return core::Unexpected(v.error());
                 if (auto d = v->find("exceptionDetails"); d != v->end()) {
                   return core::Failure("JavaScript: " + describeException(*d));
                 }
                 result = (*v)["result"];
               }
               // Some results have no JSON value, such as undefined or NaN; they become null so
               // that the caller still gets valid JSON.
               if (result.value("type", "") == "undefined" || !result.contains("value")) {
                 out = "null";
               } else {
                 out = core::Marshal(result["value"]);
               }
               return {};
             }});
}

core::Result<std::string> DevToolsPage::Evaluate(const core::Context& ctx, std::string_view expression) {
  std::string out;
  if (auto st = runJS(ctx, expression, out); !st) return core::Unexpected(st.error());
  return out;
}

// Refuses a size out of range, where Fit clamps it. Without a pixel ratio the current one stays,
// as read when the edit runs.
core::Status DevToolsPage::Resize(const core::Context& ctx, int width, int height, bool mobile, bool adaptive,
                                  std::optional<double> pixel_ratio) {
  if (width < 240 || width > 3840 || height < 200 || height > 2160) {
    return core::Failure("Viewport must be 240–3840 × 200–2160 CSS pixels");
  }
  return resizeTo(ctx, [&](const Info& now) {
    Info next = now;
    next.Width = width;
    next.Height = height;
    next.Mobile = mobile;
    next.Adaptive = adaptive;
    next.PixelRatio = pixel_ratio.value_or(now.PixelRatio);
    return next;
  });
}

// A screen of 100 x 3000 makes an adaptive viewport 240 x 2160; a fixed viewport keeps its size
// and takes only the ratio.
core::Status DevToolsPage::Fit(const core::Context& ctx, int width, int height, double ratio) {
  return resizeTo(ctx, [&](const Info& now) {
    Info next = now;
    if (now.Adaptive) {
      next.Width = std::clamp(width, 240, 3840);
      next.Height = std::clamp(height, 200, 2160);
    }
    next.PixelRatio = ratio;
    return next;
  });
}

core::Status DevToolsPage::resizeTo(const core::Context& ctx, const std::function<Info(const Info&)>& edit) {
  // The viewport fields of the state are read and written while the tab's
  // action queue is held, so resizes from several places apply in turn,
  // each to what the one before it left.
  auto apply = [this](const Info& next) {
    // Copies just the viewport fields. `next` began as a snapshot, and writing it back whole would
    // undo other changes to the state made since, such as a new title.
    change([&](Info& i) {
      i.Width = next.Width;
      i.Height = next.Height;
      i.Mobile = next.Mobile;
      i.Adaptive = next.Adaptive;
      i.PixelRatio = next.PixelRatio;
    });
  };
  auto engine = session_->engine;
  if (engine->Native) {
    Info next = edit(Snapshot());
    if (auto st = engine->Native->Resize(ctx, next); !st) return st;
    apply(next);
    return {};
  }
  return Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
               const Info now = Snapshot();
               const Info next = edit(now);
               // A viewport that already fits needs no command, so repeated calls with the same
               // screen cost the page nothing.
               if (next.Width == now.Width && next.Height == now.Height && next.Mobile == now.Mobile &&
                   next.Adaptive == now.Adaptive && next.PixelRatio == now.PixelRatio) {
                 return {};
               }
               auto r = t.Call(c, "Emulation.setDeviceMetricsOverride",
                               {{"width", next.Width}, {"height", next.Height}, {"deviceScaleFactor", next.PixelRatio},
                                {"mobile", next.Mobile}});
               if (!r) return core::Unexpected(r.error());
               // Recorded only after the browser accepted the size, because point checks
               // coordinates against this state.
               apply(next);
               return {};
             }});
}

// Gives the point to act on in viewport coordinates; a selector overrides x and y. It enters the
// gate itself through Evaluate, so call it before an action, not from inside one.
core::Result<std::pair<double, double>> DevToolsPage::point(const core::Context& ctx, std::string_view selector,
                                                            double x, double y) {
  if (!selector.empty()) {
    // The selector is written as a JSON string, so quotes and backslashes in it stay part of the
    // selector. The element is scrolled into view before it is measured, since the rectangle is
    // relative to the viewport: left 100 and width 50 give x = 125.
    std::string script = "(() => { const el = document.querySelector(" + core::Marshal(core::Json(std::string(selector))) +
                         "); if (!el) throw new Error(\"Element not found\");"
                         " el.scrollIntoView({block: \"center\", inline: \"center\"});"
                         " const r = el.getBoundingClientRect();"
                         " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()";
    auto value = Evaluate(ctx, script);
    if (!value) return core::Unexpected(value.error());
    auto parsed = core::Parse(*value);
    if (!parsed || !parsed->is_object() || !(*parsed)["x"].is_number() || !(*parsed)["y"].is_number()) {
      return core::Failure("could not read the element's position");
    }
    x = (*parsed)["x"].get<double>();
    y = (*parsed)["y"].get<double>();
  }
  Info info = Snapshot();
  // The far edges are excluded: in a viewport 800 wide, 799.5 passes and 800 is refused. An
  // element's centre is checked in the same way.
  if (x < 0 || y < 0 || x >= info.Width || y >= info.Height) {
    return core::Failure("Coordinates are outside the viewport");
  }
  return std::pair{x, y};
}

// The lock covers only the fields, so the owner's hook and the viewers are called without it. The
// null frames mean that viewers get the new state and no picture.
void DevToolsPage::cursor(double x, double y) {
  {
    std::lock_guard lock(mu_);
    cursorX_ = x;
    cursorY_ = y;
    cursorShown_ = true;
  }
  if (OnCursor) OnCursor(x, y);
  toPhones(nullptr, nullptr);
}

// The whole chord goes out in one Run, so no other caller's action falls between a press and its
// release. A chord that yields no events succeeds without touching the page, and the first failed
// event ends the sequence.
core::Status DevToolsPage::key(const core::Context& ctx, std::string_view chord) {
  const std::vector<core::Json> events = chordEvents(chord);
  if (events.empty()) return {};
  return Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
               for (const auto& ev : events) {
                 if (auto res = t.Call(c, "Input.dispatchKeyEvent", ev); !res) return core::Unexpected(res.error());
               }
               return {};
             }});
}

core::Status DevToolsPage::Interact(const core::Context& ctx, std::string_view action, std::string_view selector,
                                    std::string_view text, double x, double y, double delta_x, double delta_y) {
  // Typing needs a point only when a selector names the field; without one the text goes to
  // whatever has the focus.
  bool pointed = action == "click" || action == "move" || action == "scroll" || (action == "type" && !selector.empty());
  if (action != "click" && action != "move" && action != "scroll" && action != "type" && action != "key") {
    return core::Failure("Unknown browser interaction");
  }
  double px = x, py = y;
  if (pointed) {
    auto p = point(ctx, selector, x, y);
    if (!p) return core::Unexpected(p.error());
    px = p->first;
    py = p->second;
    // The cursor is shown at its target before any mouse event is sent, so it moves even if the
    // event then fails.
    cursor(px, py);
  }
  auto mouse = [&](const core::Json& params) -> Action {
    // Keeps its own copy of the params, as the caller's are temporaries.
    return [params](const core::Context& c, const Target& t) -> core::Status {
      if (auto r = t.Call(c, "Input.dispatchMouseEvent", params); !r) return core::Unexpected(r.error());
      return {};
    };
  };
  // Press and release share one Run. `buttons` is the set of buttons held after each event: 1 for
  // the left one on the press, 0 once it is released.
  auto click = [&]() {
    return Run(ctx, {mouse({{"type", "mousePressed"}, {"x", px}, {"y", py}, {"button", "left"}, {"buttons", 1},
                            {"clickCount", 1}}),
                     mouse({{"type", "mouseReleased"}, {"x", px}, {"y", py}, {"button", "left"}, {"buttons", 0},
                            {"clickCount", 1}})});
  };
  if (action == "click") return click();
  if (action == "move") return Run(ctx, {mouse({{"type", "mouseMoved"}, {"x", px}, {"y", py}})});
  if (action == "scroll") {
    return Run(ctx, {mouse({{"type", "mouseWheel"}, {"x", px}, {"y", py}, {"deltaX", delta_x}, {"deltaY", delta_y}})});
  }
  if (action == "type") {
    if (!selector.empty()) {
      // The click gives the field the focus that the inserted text needs; if it fails, nothing is
      // typed.
      if (auto st = click(); !st) return st;
    }
    std::string typed(text);
    return Run(ctx, {[typed](const core::Context& c, const Target& t) -> core::Status {
                 if (auto r = t.Call(c, "Input.insertText", {{"text", typed}}); !r) return core::Unexpected(r.error());
                 return {};
               }});
  }
  // Only "key" is left here, and its text is the chord.
  return key(ctx, text);
}

// A full-page capture goes through DevTools even when there is a native host.
core::Result<core::ImagePart> DevToolsPage::Capture(const core::Context& ctx, bool full_page) {
  auto engine = session_->engine;
  if (engine->Native && !full_page) return engine->Native->Capture(ctx, Snapshot().ID, false);
  std::string data;
  auto st = Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
                  core::Json params = {{"format", "png"}, {"fromSurface", true}};
                  if (full_page) {
                    auto metrics = t.Call(c, "Page.getLayoutMetrics");
                    if (!metrics) return core::Unexpected(metrics.error());
                    const core::Json& size = (*metrics).value("cssContentSize", core::Json::object());
                    params["captureBeyondViewport"] = true;
                    // The clip starts at the document's origin and spans its whole content in CSS
                    // pixels: a page 1280 wide and 5000 high is captured at that size, whatever
                    // the viewport shows.
                    params["clip"] = {{"x", 0}, {"y", 0}, {"width", size.value("width", 0.0)},
                                      {"height", size.value("height", 0.0)}, {"scale", 1}};
                  }
                  // A tab behind another (a popup's opener, an older tab)
                  // draws nothing, and its screenshot would wait for a
                  // frame that never comes.
                  if (auto r = t.Call(c, "Page.bringToFront"); !r) return core::Unexpected(r.error());
                  auto r = t.Call(c, "Page.captureScreenshot", params);
                  if (!r) return core::Unexpected(r.error());
                  data = r->value("data", "");
                  return {};
                }});
  // A tab whose screencast someone watches takes the front back.
  for (const auto& other : engine->pages()) {
    // Done before the result is checked, since a capture that failed may already have brought this
    // tab to the front. The cast makes both sides pointers to the same base, so the tab can
    // recognise itself.
    if (other.get() != static_cast<const EngineTab*>(this)) other->frontTaken();
  }
  if (!st) return core::Unexpected(st.error());
  return core::ImagePart{.mime = "image/png", .data = std::move(data)};
}

}  // namespace corvel::browser
