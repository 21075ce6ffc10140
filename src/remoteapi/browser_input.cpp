/*
 * Turns the actions of a remote client into DevTools commands on a browser tab. ReadPanelInput
 * parses the request body; BrowserTabInput handles chords, logs, resizing, scrolling and scripts
 * itself and hands the rest to BrowserInputFromPhone. Taps, typed text and keys all go through
 * page.Input, and that single queue is what keeps them in the client's order. Positions arrive as
 * fractions and are scaled by the viewport size in the page's snapshot.
 */
#include "remoteapi/browser_input.h"

#include <algorithm>

#include "browser/tab.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace corvel::remoteapi {
namespace {

// The phone's key names and the characters they type.
std::optional<char32_t> phoneKey(std::string_view name) {
  // Names match exactly, case included, so "enter" is unknown. Enter is a carriage return, the
  // same character that "line" sends after its text.
  if (name == "Enter") return U'\r';
  if (name == "Backspace") return char32_t{8};
  if (name == "Tab") return U'\t';
  if (name == "Escape") return char32_t{27};
  return std::nullopt;
}

// Takes the events by value, so each can be given its method name and then moved into the queue
// without a copy.
void queueKeyEvents(browser::DevToolsPage& page, std::vector<core::Json> events) {
  for (auto& ev : events) {
    ev["method"] = "Input.dispatchKeyEvent";
    page.Input(std::move(ev));
  }
}

void queueKey(browser::DevToolsPage& page, char32_t key) { queueKeyEvents(page, browser::keyEvents(key, 0)); }

// Typed text (a few printable characters) goes as key presses, which the
// browser takes in order with the other keys; it takes inserted text on a
// path of its own, which a key sent after it may overtake. Longer text and
// text with control characters is inserted whole.
constexpr std::size_t kTypedText = 32;

// The characters of `text` when it is typed text, else none.
std::optional<std::u32string> typedKeys(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const auto d = core::DecodeRune(text);
    // Covers the control characters below space, DEL and the range 0x80 to 0x9F, so text with a
    // line break is inserted rather than typed.
    const bool control = d.rune < 0x20 || (d.rune >= 0x7F && d.rune < 0xA0);
    // The limit counts characters, not bytes, and is tested before the push: 32 accented letters
    // are typed, a 33rd returns none. A size of zero has to stop the loop, since it would never
    // shorten the text.
    if (control || d.size == 0 || out.size() == kTypedText) return std::nullopt;
    out.push_back(d.rune);
    text.remove_prefix(d.size);
  }
  return out;
}

void queueText(browser::DevToolsPage& page, std::string_view text) {
  if (text.empty()) return;
  if (auto keys = typedKeys(text)) {
    for (char32_t r : *keys) queueKey(page, r);
    return;
  }
  page.Input(core::Json{{"method", "Input.insertText"}, {"text", std::string(text)}});
}

// The members that every mouse event shares, with x and y in viewport pixels; callers add the
// button or wheel members.
core::Json mouse(std::string_view type, double x, double y) {
  return core::Json{{"method", "Input.dispatchMouseEvent"}, {"type", std::string(type)}, {"x", x}, {"y", y}};
}

}  // namespace

core::Status BrowserInputFromPhone(const core::Context&, browser::DevToolsPage& page, std::string_view action,
                                   std::string_view text, double x, double y, double dy) {
  const browser::Info info = page.Snapshot();
  // In a 400 x 800 viewport, x and y of 0.5 give the point (200, 400).
  const double px = x * info.Width;
  const double py = y * info.Height;
  if (action == "tap") {
    page.Input(mouse("mouseMoved", px, py));
    core::Json press = mouse("mousePressed", px, py);
    press["button"] = "left";
    // "buttons" tells which buttons are held after the event: 1 while the left one is down, 0 once
    // it is released. Press and release carry the same point and click count, so that the page
    // sees one click.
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
    // An unknown name fails before anything is queued.
    if (!key) return core::Failure("Unknown key");
    queueKey(page, *key);
    return {};
  }
  if (action == "text") {
    queueText(page, text);
    return {};
  }
  if (action == "line") {
    // Empty text queues nothing, so "line" without text is Enter alone.
    queueText(page, text);
    queueKey(page, U'\r');
    return {};
  }
  if (action == "scroll") {
    core::Json wheel = mouse("mouseWheel", px, py);
    wheel["deltaX"] = 0;
    // A dy of 0.5 in a viewport 800 high turns the wheel by 400 pixels; positive values scroll
    // down the page.
    wheel["deltaY"] = dy * info.Height;
    page.Input(std::move(wheel));
    return {};
  }
  if (action == "back" || action == "forward" || action == "reload" || action == "navigate") {
    return page.NavigateSoon(action, text);
  }
  return core::Failure("Unknown browser action");
}

std::optional<PanelInput> ReadPanelInput(const net::Request& r) {
  auto body = core::ReadJSON(r);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  PanelInput in;
  if (body->is_null()) return in;
  // The list performs every read before the loop looks at the first status. One failed field
  // discards the whole input, so callers never see a half-filled one.
  for (auto st : {core::ReadField(*body, "action", in.action), core::ReadField(*body, "text", in.text),
                  core::ReadField(*body, "x", in.x), core::ReadField(*body, "y", in.y),
                  core::ReadField(*body, "dx", in.dx), core::ReadField(*body, "dy", in.dy),
                  core::ReadField(*body, "width", in.width), core::ReadField(*body, "height", in.height),
                  core::ReadField(*body, "mobile", in.mobile), core::ReadField(*body, "adaptive", in.adaptive),
                  core::ReadField(*body, "pixelRatio", in.pixelRatio)}) {
    if (!st) return std::nullopt;
  }
  return in;
}

void BrowserTabInput(const core::Context& ctx, net::ResponseWriter& w, browser::DevToolsPage& page,
                     const PanelInput& in, BrowserKeys keys) {
  core::Status st;
  // Keys go through the page's input queue with taps and text, so they
  // land in the order the client sent them.
  if (in.action == "key" && keys == BrowserKeys::Chord) {
    // Leaves st at its default, which is success, so a chord is answered with the shared "ok"
    // below.
    queueKeyEvents(page, browser::chordEvents(in.text));
  } else if (in.action == "logs") {
    core::OrderedJson logs = core::OrderedJson::array();
    for (const auto& entry : page.LogSnapshot(0)) {
      core::OrderedJson j;
      browser::to_json(j, entry);
      logs.push_back(std::move(j));
    }
    core::OrderedJson j = core::OrderedJson::object();
    j["logs"] = std::move(logs);
    return core::WriteJSON(w, 200, j);
  } else if (in.action == "resize") {
    // A client that sends no ratio keeps the tab's own.
    std::optional<double> ratio;
    if (in.pixelRatio > 0) ratio = in.pixelRatio;
    // Clamping comes before the cast because the client's number may not fit an int: 5,000,000,000
    // becomes 1048576, and any negative size becomes -1.
    st = page.Resize(ctx, static_cast<int>(std::clamp<long long>(in.width, -1, 1 << 20)),
                     static_cast<int>(std::clamp<long long>(in.height, -1, 1 << 20)), in.mobile, in.adaptive, ratio);
  } else if (in.action == "scroll") {
    // The client sends fractions of the viewport.
    const browser::Info info = page.Snapshot();
    // Unlike the phone's scroll, this one carries a horizontal turn too. Since this branch comes
    // first, the phone version is not reached from here.
    st = page.Interact(ctx, "scroll", "", "", in.x * info.Width, in.y * info.Height, in.dx * info.Width,
                       in.dy * info.Height);
  } else if (in.action == "evaluate") {
    // Logged before it runs, so a script that fails still shows in the log; its result is added
    // only on success.
    page.AddLog("command", in.text, "JavaScript");
    auto result = page.Evaluate(ctx, in.text);
    if (!result) return core::Fail(w, 400, result.error().Message());
    page.AddLog("result", *result, "JavaScript");
    core::OrderedJson j = core::OrderedJson::object();
    // Parses without exceptions: a result that is not valid JSON comes back discarded and is
    // answered as null.
    j["result"] = core::OrderedJson::parse(*result, nullptr, false);
    if (j["result"].is_discarded()) j["result"] = nullptr;
    return core::WriteJSON(w, 200, j);
  } else {
    st = BrowserInputFromPhone(ctx, page, in.action, in.text, in.x, in.y, in.dy);
  }
  if (!st) return core::Fail(w, 400, st.error().Message());
  core::OrderedJson ok = core::OrderedJson::object();
  ok["ok"] = true;
  core::WriteJSON(w, 200, ok);
}

}  // namespace corvel::remoteapi
