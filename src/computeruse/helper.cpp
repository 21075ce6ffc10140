/*
 * Serves Computer Use as JSON-RPC requests, one per line, read from one descriptor and answered on
 * another. Serve cuts the input into lines, Handle decodes a request, and call passes a tool call
 * to action, handling only screenshots itself. Three pieces of state gate the work: start must
 * have been approved before almost any action, a screenshot must follow it before coordinates are
 * accepted, and get_app_state must come before elements are addressed. Failures are either
 * returned as results or thrown by must, and Handle turns both into an error answer.
 */
#include "computeruse/helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "agent/tool_images.h"

namespace corvel::computeruse {

namespace {

using OJ = core::OrderedJson;

// Folds byte by byte, so it is meant for ASCII names; multi-byte UTF-8 letters are not folded. The
// cast to unsigned char is required because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Lenient argument readers: the model may send numbers as text.
std::optional<double> numberArg(const core::Json& args, std::string_view key) {
  // A missing field, null and an empty string all count as not given, so the caller's default
  // applies. Text that is not entirely a number throws instead of being ignored.
  const core::Json* v = core::Field(args, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod must have stopped at the terminator: "12" and "1.5" pass, "12px" does not.
    if (end != nullptr && *end == '\0') return d;
    throw std::runtime_error("Argument " + std::string(key) + " must be a number.");
  }
  throw std::runtime_error("Argument " + std::string(key) + " must be a number.");
}

// Fractions are cut toward zero, so 12.9 and "12.9" both give 12. The fallback is used only when
// the argument is absent, not when it is 0.
int intArg(const core::Json& args, std::string_view key, int fallback = 0) {
  auto d = numberArg(args, key);
  return d ? static_cast<int>(*d) : fallback;
}

// Missing and null both read as empty, which callers take as not given.
std::string textArg(const core::Json& args, std::string_view key) {
  const core::Json* v = core::Field(args, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  // Integers are handled before the general number case, so a window_id sent as 123 becomes "123"
  // and compares equal to the text form of the id.
  if (v->is_number_integer()) return std::to_string(v->get<long long>());
  if (v->is_number()) return core::Marshal(*v);
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return core::Marshal(*v);
}

// WM_CLASS "instance.class" against a name: either part, or the whole.
bool classMatches(const std::string& wmClass, const std::string& want) {
  if (wmClass.empty()) return false;
  // Only the first dot separates the parts: "term.Terminal" matches "term", "terminal" and the
  // whole string in any case. Without a dot, substr(0, npos) is the whole name again.
  std::size_t dot = wmClass.find('.');
  return equalFold(wmClass, want) || equalFold(wmClass.substr(0, dot), want) ||
         (dot != std::string::npos && equalFold(wmClass.substr(dot + 1), want));
}

OJ rectJSON(const Rect& r) { return OJ{{"width", r.width}, {"height", r.height}, {"x", r.x}, {"y", r.y}}; }

// The id goes out as text because a 64-bit value can lose digits in JSON readers that store
// numbers as doubles. chooseWindow compares it as text too.
OJ windowJSON(const WindowInfo& w) {
  return OJ{{"window_id", std::to_string(w.id)}, {"title", w.title}, {"pid", w.pid}, {"x", w.bounds.x},
            {"y", w.bounds.y}, {"width", w.bounds.width}, {"height", w.bounds.height}};
}

OJ ok() { return OJ{{"ok", true}}; }

// Unwraps a result or throws its sentence; every failure of a request
// becomes its error answer.
template <class T>
T must(core::Result<T> r) {
  // The throw is caught in Handle, so any function using must has to run below it.
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}
void must(core::Status s) {
  if (!s) throw std::runtime_error(s.error().Message());
}

// The desktop token begins with the same prefix as the monitor tokens, so start has to test for it
// first.
constexpr std::string_view kTokenPrefix = "x11:";
constexpr std::string_view kDesktopToken = "x11:desktop";

}  // namespace

// Splits at each plus sign and turns every part into an X keysym name, in the order given:
// "Ctrl+Shift+T" gives Control_L, Shift_L and t. One unknown part fails the whole chord before any
// key is touched.
core::Result<std::vector<std::string>> parseChord(std::string_view chord) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"ctrl", "Control_L"},    {"control", "Control_L"}, {"alt", "Alt_L"},          {"shift", "Shift_L"},
      {"super", "Super_L"},     {"win", "Super_L"},       {"meta", "Super_L"},       {"enter", "Return"},
      {"return", "Return"},     {"tab", "Tab"},           {"escape", "Escape"},      {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},   {"insert", "Insert"},      {"home", "Home"},
      {"end", "End"},           {"pageup", "Prior"},      {"pagedown", "Next"},      {"arrowleft", "Left"},
      {"arrowup", "Up"},        {"arrowright", "Right"},  {"arrowdown", "Down"},     {"space", "space"},
  };
  std::vector<std::string> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = chord.find('+', start);
    // An empty part, from an empty chord or a doubled or trailing plus, matches nothing below and
    // fails as an unknown key. The plus sign itself therefore cannot be named as a key.
    std::string_view part = chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string l = lower(part);
    std::string sym;
    for (const auto& [name, keysym] : kNames) {
      if (l == name) sym = keysym;
    }
    // Accepts "f" with one or two digits. The range check then leaves F1 to F24, so "f0" and "f25"
    // are unknown keys, while a lone "f" is taken as a letter further down.
    if (sym.empty() && l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::isdigit(static_cast<unsigned char>(l[1])) &&
        (l.size() == 2 || std::isdigit(static_cast<unsigned char>(l[2])))) {
      int n = std::stoi(l.substr(1));
      if (n >= 1 && n <= 24) sym = "F" + std::to_string(n);
    }
    // Letters and digits are their own keysym names, always in lower case; a capital needs shift
    // in the chord. Punctuation is not accepted here.
    if (sym.empty() && l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0]))) sym = l;
    if (sym.empty()) return core::Failure("Unknown key: " + std::string(part));
    keys.push_back(std::move(sym));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

// The schemas mark no argument as required; the handlers check what they need. The list is not the
// full set of accepted names: screenshot, start and click, for example, are handled but not
// listed.
core::Json helperToolList() {
  auto tool = [](std::string name, core::Json props) {
    return core::Json{{"name", name},
                      {"description", name},
                      {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}}}};
  };
  auto t = [](const char* type) { return core::Json{{"type", type}}; };
  core::Json tools = core::Json::array();
  tools.push_back(tool("get_app_state", {{"app_name_or_bundle_identifier", t("string")},
                                         {"window_id", t("string")},
                                         {"title", t("string")},
                                         {"max_nodes", t("integer")}}));
  tools.push_back(tool("list_windows", core::Json::object()));
  tools.push_back(tool("focused_window", core::Json::object()));
  tools.push_back(tool("activate_window", {{"window_id", t("string")}, {"title", t("string")}}));
  tools.push_back(tool("perform_action", {{"element_index", t("integer")},
                                          {"name", t("string")},
                                          {"role", t("string")},
                                          {"action", t("string")}}));
  tools.push_back(tool("set_value", {{"element_index", t("integer")},
                                     {"name", t("string")},
                                     {"role", t("string")},
                                     {"value", t("string")}}));
  tools.push_back(tool("move_window", {{"window_id", t("string")}, {"title", t("string")}, {"x", t("integer")},
                                       {"y", t("integer")}}));
  tools.push_back(tool("resize_window", {{"window_id", t("string")}, {"title", t("string")},
                                         {"width", t("integer")}, {"height", t("integer")}}));
  tools.push_back(tool("doctor", core::Json::object()));
  tools.push_back(tool("setup_accessibility", core::Json::object()));
  return {{"tools", std::move(tools)}};
}

// The desktop is held by reference and must outlive the helper. The dialog may be empty; start
// then succeeds only with a restore token that still fits.
Helper::Helper(Desktop& desktop, ConsentDialog consent) : desktop_(desktop), consent_(std::move(consent)) {}

// Returns one answer line without its newline, or nothing when the request expects no answer.
std::optional<std::string> Helper::Handle(std::string_view line) {
  // The lambdas below capture id by reference: until the request's own id is stored, errors carry
  // null, and afterwards they carry that id.
  core::Json id = nullptr;
  auto answer = [&](const char* key, OJ value) {
    OJ out;
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out[key] = std::move(value);
    return core::Marshal(out);
  };
  auto error = [&](const std::string& msg) { return answer("error", OJ{{"code", -32000}, {"message", msg}}); };
  auto parsed = core::Parse(line);
  if (!parsed || !parsed->is_object()) {
    return error(parsed ? "The request is not a JSON object." : "Invalid JSON: " + parsed.error().Message());
  }
  const core::Json& req = *parsed;
  auto idIt = req.find("id");
  // A request without an id is a JSON-RPC notification and must not be answered. A null id is
  // treated the same way, and the method is not run.
  if (idIt == req.end() || idIt->is_null()) return std::nullopt;
  id = *idIt;
  try {
    std::string method = textArg(req, "method");
    const core::Json* paramsPtr = core::Field(req, "params");
    // Parameters that are missing or not an object become an empty object, so later lookups just
    // find nothing.
    core::Json params = paramsPtr != nullptr && paramsPtr->is_object() ? *paramsPtr : core::Json::object();
    if (method == "initialize") {
      return answer("result", OJ{{"protocolVersion", "2025-03-26"},
                                 {"capabilities", OJ{{"tools", OJ::object()}}},
                                 {"serverInfo", OJ{{"name", "corvel-x11-computer"}, {"version", "1"}}}});
    }
    if (method == "tools/list") return answer("result", OJ(helperToolList()));
    if (method == "tools/call") {
      const core::Json* args = core::Field(params, "arguments");
      return answer("result", must(call(textArg(params, "name"),
                                        args != nullptr && args->is_object() ? *args : core::Json::object())));
    }
    return error("Unknown protocol method.");
  } catch (const std::exception& e) {
    // Everything thrown while the request runs ends here, so a failed request costs one error
    // answer and the serving loop goes on.
    return error(e.what());
  }
}

// Handles requests strictly one after another, and returns at end of input, on a read error or
// when the answer cannot be written.
void Helper::Serve(int in, int out) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of input. A last line without its newline is dropped.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // One read may bring several lines or only part of one. Each complete line is handled, and
    // start moves past it.
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The view points into buf, so buf must not change until Handle has returned.
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      auto reply = Handle(line);
      if (!reply) continue;
      reply->push_back('\n');
      std::size_t off = 0;
      // write may take only part of the answer, as on a full pipe, so the rest is sent from where
      // it stopped.
      while (off < reply->size()) {
        ssize_t w = ::write(out, reply->data() + off, reply->size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
    // Removes the handled lines in one go and keeps the unfinished tail for the next read.
    buf.erase(0, start);
  }
}

core::Result<core::OrderedJson> Helper::call(const std::string& name, const core::Json& args) {
  OJ content = OJ::array();
  if (name == "screenshot") {
    if (!sharing_) return core::Failure("Approve Computer Use sharing first.");
    must(desktop_.Check());
    std::string png = must(desktop_.CapturePNG(screen_));
    // Set only after the capture succeeded; pointAt refuses coordinates until then.
    seenScreen_ = true;
    // The image has one pixel per desktop unit, hence scale 1: a position read off the picture can
    // be sent back as it is.
    OJ info{{"screen", rectJSON(screen_)},
            {"scale_x", 1},
            {"scale_y", 1},
            {"coordinate_width", screen_.width},
            {"coordinate_height", screen_.height}};
    content.push_back(OJ{{"type", "text"}, {"text", core::Marshal(info)}});
    content.push_back(OJ{{"type", "image"}, {"mimeType", "image/png"}, {"data", agent::base64Encode(png)}});
  } else {
    OJ result = must(action(name, args));
    content.push_back(OJ{{"type", "text"}, {"text", core::Marshal(result)}});
  }
  return OJ{{"content", std::move(content)}};
}

// Takes coordinates relative to the shared area, as seen in the screenshot, and adds the area's
// origin. With a monitor at x 1920 and width 1280, x 100 moves the pointer to 2020, while x 1280
// is refused because the last column is 1279.
core::Status Helper::pointAt(int x, int y) {
  if (!seenScreen_) return core::Failure("Inspect a fresh screenshot before coordinate input.");
  if (x < 0 || y < 0 || x >= screen_.width || y >= screen_.height) {
    return core::Failure("Coordinates are outside the shared screen.");
  }
  if (auto s = desktop_.MovePointer(x + screen_.x, y + screen_.y); !s) return core::Failure("Could not move the pointer.");
  return {};
}

// Settles which area is shared, from a restore token if it still fits and otherwise by asking the
// user.
core::Result<core::OrderedJson> Helper::start(const core::Json& args) {
  must(desktop_.Check());
  // A repeated start keeps the area already approved and shows no dialog.
  if (sharing_) return OJ{{"sharing", true}};
  std::vector<Monitor> monitors = must(desktop_.Monitors());
  std::string token = textArg(args, "restore_token");
  std::optional<Rect> chosen;
  std::string chosenToken;
  bool remember = false;
  if (token == kDesktopToken) {
    chosen = desktop_.VirtualScreen();
    chosenToken = token;
    remember = true;
  } else if (token.starts_with(kTokenPrefix)) {
    std::string name = token.substr(kTokenPrefix.size());
    // A token for a monitor that is no longer connected matches nothing, so the user is asked
    // again.
    for (const auto& m : monitors) {
      if (m.name == name) {
        chosen = m.bounds;
        chosenToken = token;
        remember = true;
        break;
      }
    }
  }
  if (!chosen) {
    // Without a dialog the default answer applies, which is not allowed.
    Consent c = consent_ ? consent_(monitors) : Consent{};
    if (!c.allowed) return core::Failure("Computer Use permission denied.");
    // Any choice beyond the last monitor index means the whole desktop: with two monitors, 0 and 1
    // pick one of them and 2 picks everything.
    if (c.choice < monitors.size()) {
      chosen = monitors[c.choice].bounds;
      chosenToken = std::string(kTokenPrefix) + monitors[c.choice].name;
    } else {
      chosen = desktop_.VirtualScreen();
      chosenToken = std::string(kDesktopToken);
    }
    remember = c.remember;
  }
  screen_ = *chosen;
  sharing_ = true;
  // Pictures from an earlier share may show another area, so a new screenshot is needed before
  // coordinates count.
  seenScreen_ = false;
  // The token is left empty unless the user agreed to be remembered or it was itself just used to
  // restore.
  return OJ{{"started", true}, {"screen", rectJSON(screen_)}, {"restore_token", remember ? chosenToken : ""}};
}

// Only one selector is used, the first given in the order id, title, pid, window class,
// application name; the others are ignored rather than combined.
core::Result<WindowInfo> Helper::chooseWindow(const core::Json& args) {
  std::string id = textArg(args, "window_id");
  std::string title = textArg(args, "title");
  int pid = intArg(args, "pid");
  std::string app = textArg(args, "app_name_or_bundle_identifier");
  // X11 names an application by its WM_CLASS; app_id means the same here.
  std::string wmClass = textArg(args, "wm_class");
  if (wmClass.empty()) wmClass = textArg(args, "app_id");
  // With no selector at all, the window in the foreground is meant.
  if (id.empty() && title.empty() && pid == 0 && app.empty() && wmClass.empty()) return desktop_.Foreground();
  std::vector<WindowInfo> all = must(desktop_.Windows());
  std::vector<WindowInfo> match;
  for (const auto& w : all) {
    bool hit;
    // The id and pid must be equal and the title equal apart from case. The application name is
    // looser: it may be a part of the title or the whole process name.
    if (!id.empty()) hit = std::to_string(w.id) == id;
    else if (!title.empty()) hit = equalFold(w.title, title);
    else if (pid != 0) hit = w.pid == pid;
    else if (!wmClass.empty()) hit = classMatches(w.wmClass, wmClass);
    else hit = lower(w.title).find(lower(app)) != std::string::npos || equalFold(w.process, app);
    if (hit) match.push_back(w);
  }
  // Two windows with the same title fail just like none, so an action cannot land on an arbitrary
  // one of them.
  if (match.size() != 1) return core::Failure("Window selector must match exactly one visible window.");
  return match.front();
}

// Returns a position in elements_, which is also the index the accessibility object uses for Act
// and SetValue. Both lists come from the same State call.
core::Result<std::size_t> Helper::findElement(const core::Json& args) {
  if (!haveState_) return core::Failure("Read get_app_state before using accessibility selectors.");
  // An index wins over name and role. It is checked as a double before the cast, and a fraction is
  // cut off: 2.7 means element 2.
  if (auto idx = numberArg(args, "element_index")) {
    if (*idx < 0 || *idx >= static_cast<double>(elements_.size())) return core::Failure("Invalid element index.");
    return static_cast<std::size_t>(*idx);
  }
  std::string name = textArg(args, "name");
  std::string role = textArg(args, "role");
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    const AccessNode& n = elements_[i];
    if (!name.empty() && n.name != name) continue;
    // The role matches in any case, with or without its prefix: "button" finds
    // "ControlType.Button". The name above must match exactly.
    if (!role.empty() && !equalFold(n.role, role) && !equalFold(n.role, "ControlType." + role)) continue;
    hits.push_back(i);
  }
  // With neither name nor role every element is a hit, so this succeeds only in a tree of one
  // element.
  if (hits.size() != 1) return core::Failure("Accessibility selector must match exactly one element.");
  return hits.front();
}

// Presses the keys in order and releases them in reverse, so modifiers stay down around the key
// they modify.
core::Status Helper::pressChord(const std::string& chord) {
  auto keys = parseChord(chord);
  if (!keys) return core::Unexpected(keys.error());
  std::vector<std::string> pressed;
  core::Status result;
  for (const auto& k : *keys) {
    if (auto s = desktop_.Key(k, true); !s) {
      result = s;
      break;
    }
    pressed.push_back(k);
  }
  // Runs even when a press failed, but only for the keys that went down; otherwise a modifier
  // could stay held on the user's desktop.
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    auto s = desktop_.Key(*it, false);
    // The first failure is the one reported, and a failed release does not stop the remaining
    // ones.
    if (!s && result) result = s;
  }
  return result;
}

// Runs one named action. Only start and stop are possible without sharing; for any other name,
// even an unknown one, the answer is then to approve sharing first.
core::Result<core::OrderedJson> Helper::action(const std::string& name, const core::Json& args) {
  if (name == "start") return start(args);
  if (name == "stop") {
    sharing_ = false;
    seenScreen_ = false;
    // Dropping the elements forces a new get_app_state after the next start.
    haveState_ = false;
    elements_.clear();
    return OJ{{"sharing", false}};
  }
  if (!sharing_) return core::Failure("Approve Computer Use sharing first.");
  must(desktop_.Check());
  if (name == "status") return OJ{{"sharing", true}, {"screen", rectJSON(screen_)}};
  if (name == "list_windows") {
    OJ list = OJ::array();
    for (const auto& w : must(desktop_.Windows())) list.push_back(windowJSON(w));
    return OJ{{"windows", std::move(list)}};
  }
  if (name == "focused_window") return windowJSON(must(desktop_.Foreground()));
  if (name == "activate_window") {
    WindowInfo w = must(chooseWindow(args));
    must(desktop_.Activate(w));
    // The window manager takes the focus over in its own time: look after
    // 120 ms, then every 40 ms up to one second.
    desktop_.Sleep(120);
    auto fg = desktop_.Foreground();
    // At most 22 more looks: 120 ms plus 22 times 40 ms makes 1000 ms. Windows are compared by id,
    // since titles can repeat or change.
    for (int waited = 120; (!fg || fg->id != w.id) && waited < 1000; waited += 40) {
      desktop_.Sleep(40);
      fg = desktop_.Foreground();
    }
    if (!fg || fg->id != w.id) return core::Failure("Could not verify target focus. Ask the user to activate the window.");
    return OJ{{"ok", true}, {"window", windowJSON(*fg)}};
  }
  if (name == "get_app_state") {
    WindowInfo w = must(chooseWindow(args));
    int limit = intArg(args, "max_nodes");
    // Zero or a missing limit gives 500. Others are forced into range: -5 becomes 1 and 5000
    // becomes 2000.
    limit = limit == 0 ? 500 : std::clamp(limit, 1, 2000);
    bool truncated = false;
    std::vector<AccessNode> nodes = must(desktop_.Access().State(w, limit, truncated));
    OJ list = OJ::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const AccessNode& n = nodes[i];
      list.push_back(OJ{{"element_index", i},
                        {"name", n.name},
                        {"role", n.role},
                        {"automation_id", n.automationId},
                        {"enabled", n.enabled},
                        {"bounds", n.bounds ? rectJSON(*n.bounds) : OJ(nullptr)}});
    }
    // Stored only after State succeeded and the answer was built, since the loop above still reads
    // nodes. If State fails, the earlier elements stay usable.
    elements_ = std::move(nodes);
    haveState_ = true;
    return OJ{{"window", windowJSON(w)}, {"elements", std::move(list)}, {"truncated", truncated}};
  }
  if (name == "doctor") {
    OJ out{{"available", true}, {"backend", "X11 (XTest, XShm, XRandR) and AT-SPI2"}, {"screen", rectJSON(screen_)}};
    core::Json access = desktop_.Access().Doctor();
    // Goes through text to turn the plain JSON value into the ordered type used for answers.
    out["accessibility"] = OJ::parse(access.dump());
    return out;
  }
  if (name == "setup_accessibility") {
    // Changes no setting; it only passes on the availability and the advice text from Doctor.
    core::Json access = desktop_.Access().Doctor();
    return OJ{{"available", access.value("available", false)}, {"message", access.value("message", "")}};
  }
  if (name == "move") {
    must(pointAt(intArg(args, "x"), intArg(args, "y")));
    return ok();
  }
  if (name == "click") {
    std::string button = lower(textArg(args, "button"));
    MouseButton b = MouseButton::Left;
    if (button == "right") b = MouseButton::Right;
    else if (button == "middle") b = MouseButton::Middle;
    else if (!button.empty() && button != "left") return core::Failure("Unknown mouse button. Use left, right or middle.");
    // One to three clicks; 0 or a negative count still clicks once. The button name was checked
    // before this, so a wrong one fails without moving the pointer.
    int count = std::clamp(intArg(args, "click_count", 1), 1, 3);
    must(pointAt(intArg(args, "x"), intArg(args, "y")));
    for (int i = 0; i < count; ++i) {
      must(desktop_.Button(b, true));
      must(desktop_.Button(b, false));
      desktop_.Sleep(50);
    }
    return ok();
  }
  if (name == "drag") {
    int sx = intArg(args, "start_x"), sy = intArg(args, "start_y");
    int ex = intArg(args, "end_x"), ey = intArg(args, "end_y");
    must(pointAt(sx, sy));
    must(desktop_.Button(MouseButton::Left, true));
    core::Status moved;
    // Moves in 20 steps of about 10 ms so that the target sees motion and not a single jump. From
    // x 100 to 200 the steps are 105, 110 and so on, and the last is exactly 200. Leaving the
    // shared area ends the motion early.
    for (int i = 1; i <= 20 && moved; ++i) {
      moved = pointAt(sx + (ex - sx) * i / 20, sy + (ey - sy) * i / 20);
      desktop_.Sleep(10);
    }
    // The button is released before any error is raised; otherwise a failed move would leave it
    // held down.
    auto up = desktop_.Button(MouseButton::Left, false);
    must(moved);
    must(up);
    return ok();
  }
  if (name == "scroll") {
    // The pointer is moved only when both coordinates are given. Without them the wheel turns
    // wherever the pointer is, and no screenshot is needed.
    if (numberArg(args, "x") && numberArg(args, "y")) must(pointAt(intArg(args, "x"), intArg(args, "y")));
    double pages = numberArg(args, "pages").value_or(0);
    if (pages == 0) pages = 1;
    pages = std::clamp(pages, 0.1, 20.0);
    // A page is 360 wheel units; X11 scrolls in whole notches of 120.
    int notches = std::max(1, static_cast<int>(std::lround(360 * pages / 120)));
    std::string dir = lower(textArg(args, "direction"));
    if (dir == "up") must(desktop_.Wheel(true, notches));
    else if (dir == "down") must(desktop_.Wheel(true, -notches));
    else if (dir == "left") must(desktop_.Wheel(false, -notches));
    else if (dir == "right") must(desktop_.Wheel(false, notches));
    else return core::Failure("Unknown scroll direction.");
    return ok();
  }
  if (name == "type_text") {
    must(desktop_.TypeText(textArg(args, "text")));
    // Delays the answer, so a screenshot requested after it is taken at least 150 ms after the
    // typing.
    desktop_.Sleep(150);
    return ok();
  }
  if (name == "press_key") {
    must(pressChord(textArg(args, "key")));
    desktop_.Sleep(100);
    return ok();
  }
  if (name == "perform_action") {
    std::size_t idx = must(findElement(args));
    std::string act = lower(textArg(args, "action"));
    // An empty action, "click" and "press" are all the same as "invoke" for an accessibility
    // element; no pointer is involved.
    if (act.empty() || act == "click" || act == "press") act = "invoke";
    static const char* kActions[] = {"invoke", "focus", "toggle", "select", "expand", "collapse"};
    if (std::find(std::begin(kActions), std::end(kActions), act) == std::end(kActions)) {
      return core::Failure("Unsupported accessibility action. Use invoke, focus, toggle, select, expand or collapse.");
    }
    must(desktop_.Access().Act(idx, act));
    return ok();
  }
  if (name == "set_value") {
    std::size_t idx = must(findElement(args));
    must(desktop_.Access().SetValue(idx, textArg(args, "value")));
    return ok();
  }
  if (name == "move_window" || name == "resize_window") {
    WindowInfo w = must(chooseWindow(args));
    // Starts from the current bounds, so a coordinate or size that is not given stays as it is.
    // Positions may be negative, but a size below 1 is refused.
    Rect r = w.bounds;
    if (name == "move_window") {
      r.x = intArg(args, "x", r.x);
      r.y = intArg(args, "y", r.y);
    } else {
      r.width = intArg(args, "width", r.width);
      r.height = intArg(args, "height", r.height);
      if (r.width < 1 || r.height < 1) return core::Failure("Window size must be positive.");
    }
    must(desktop_.SetBounds(w, r));
    return ok();
  }
  return core::Failure("Unknown Computer Use action: " + name);
}

}  // namespace corvel::computeruse
