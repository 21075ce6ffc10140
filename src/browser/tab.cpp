#include "browser/tab.h"

#include "browser/phone.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"

namespace corvel::browser {

namespace {

constexpr auto kActionLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxLogs = 500;
constexpr std::size_t kMaxJobs = 64;
constexpr std::size_t kMaxInputs = 256;

// The browser announces no title change that a script makes, so a watcher
// in a world of its own (the page cannot see it or its binding) reports
// the top document's title whenever it changes.
const char kTitleWorld[] = "corvel";
const char kTitleBinding[] = "corvelTitle";
const char kTitleWatch[] =
    "(() => { if (window.top !== window) return; let last = document.title;"
    " new MutationObserver(() => { const t = document.title; if (t !== last) { last = t; corvelTitle(t); } })"
    ".observe(document, {subtree: true, childList: true, characterData: true}); })()";

std::string localTimeOfDay() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned int acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

namespace {

// Waits for `ready`, failing with "Browser tab is closed" when `life` ends
// first or with the caller's error when `ctx` does.
core::Status waitFor(const core::Context& ctx, const core::Context& life, const std::function<bool(std::stop_token)>& wait) {
  core::Context both = ctx.WithCancel();
  std::stop_callback on_life(life.StopToken(), [both] { both.Cancel(); });
  if (wait(both.StopToken())) return {};
  if (life.Done()) return core::Failure(kClosedTab);
  if (auto err = ctx.Err()) return core::Unexpected(*err);
  return core::Failure(kClosedTab);
}

std::string describeException(const core::Json& details) {
  std::string text = fmt::format("exception {} ({}:{})", core::Quote(details.value("text", "")),
                                 details.value("lineNumber", 0), details.value("columnNumber", 0));
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    text += ": " + ex->value("description", "");
  }
  return text;
}

std::string percentPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ---------------------------------------------------------------------------
// Typed addresses.

core::Result<std::string> URL(std::string_view typed) {
  std::string text(core::TrimSpace(typed));
  if (text.empty()) return std::string("about:blank");
  if (text.front() == '/') return "file://" + percentPath(text);
  if (text.find("://") == std::string::npos && !startsWith(text, "about:") && !startsWith(text, "data:")) {
    bool local = startsWith(text, "localhost") || startsWith(text, "127.") || startsWith(text, "[::1]");
    text = (local ? "http://" : "https://") + text;
  }
  std::size_t colon = text.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : core::ToLowerAscii(text.substr(0, colon));
  if (scheme == "data" || scheme == "file" || scheme == "about") return text;
  if (std::size_t slashes = text.find("://"); slashes != std::string::npos) {
    // The port after the host must be a number.
    std::string authority = text.substr(slashes + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::size_t from = authority.starts_with("[") ? authority.find(']') : 0;
    std::size_t colon_at = from == std::string::npos ? std::string::npos : authority.find(':', from);
    if (colon_at != std::string::npos &&
        authority.find_first_not_of("0123456789", colon_at + 1) != std::string::npos) {
      return core::Failure("parse " + core::Quote(text) + ": invalid port " +
                           core::Quote(authority.substr(colon_at)) + " after host");
    }
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return core::Failure("parse " + core::Quote(text) + ": " + parsed.error().message());
  scheme = core::ToLowerAscii(parsed->scheme());
  if (scheme == "http" || scheme == "https") {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return core::Failure("Enter a valid URL");
    return text;
  }
  return core::Failure("Use an http, https, file, data or about URL");
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> LocalFilePath(std::string_view address) {
  std::string_view scheme = address.substr(0, address.find(':'));
  if (scheme.size() == address.size() || !core::EqualFoldAscii(scheme, "file")) return std::nullopt;
  std::string_view rest = address.substr(scheme.size() + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Keys.

namespace {

// Keys without a character of their own live in the private-use area.
constexpr char32_t kArrowLeft = 0xE010, kArrowRight = 0xE011, kArrowUp = 0xE012, kArrowDown = 0xE013,
                   kHome = 0xE014, kEnd = 0xE015, kPageUp = 0xE016, kPageDown = 0xE017;

struct KeyDef {
  std::string key;
  std::string code;
  int keyCode = 0;
  std::string text;  // empty: no character
};

KeyDef keyDef(char32_t r) {
  switch (r) {
    case U'\r': return {"Enter", "Enter", 13, "\r"};
    case U'\n': return {"Enter", "Enter", 13, "\r"};
    case U'\t': return {"Tab", "Tab", 9, "\t"};
    case 27: return {"Escape", "Escape", 27, ""};
    case 8: return {"Backspace", "Backspace", 8, ""};
    case 127: return {"Delete", "Delete", 46, ""};
    case kArrowLeft: return {"ArrowLeft", "ArrowLeft", 37, ""};
    case kArrowUp: return {"ArrowUp", "ArrowUp", 38, ""};
    case kArrowRight: return {"ArrowRight", "ArrowRight", 39, ""};
    case kArrowDown: return {"ArrowDown", "ArrowDown", 40, ""};
    case kHome: return {"Home", "Home", 36, ""};
    case kEnd: return {"End", "End", 35, ""};
    case kPageUp: return {"PageUp", "PageUp", 33, ""};
    case kPageDown: return {"PageDown", "PageDown", 34, ""};
    case U' ': return {" ", "Space", 32, " "};
    default: break;
  }
  std::string ch;
  core::AppendRune(ch, r);
  if (r >= U'a' && r <= U'z') return {ch, fmt::format("Key{}", static_cast<char>(r - 32)), static_cast<int>(r - 32), ch};
  if (r >= U'A' && r <= U'Z') return {ch, fmt::format("Key{}", static_cast<char>(r)), static_cast<int>(r), ch};
  if (r >= U'0' && r <= U'9') return {ch, fmt::format("Digit{}", static_cast<char>(r)), static_cast<int>(r), ch};
  return {ch, "", 0, ch};
}

std::u32string decodeRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = core::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size > 0 ? d.size : 1);
  }
  return out;
}

}  // namespace

std::vector<core::Json> keyEvents(char32_t key, int modifiers) {
  KeyDef d = keyDef(key);
  bool typed = !d.text.empty() && (modifiers & ~8) == 0;
  core::Json down = {{"type", typed ? "keyDown" : "rawKeyDown"}, {"key", d.key}, {"code", d.code},
                     {"windowsVirtualKeyCode", d.keyCode}, {"nativeVirtualKeyCode", d.keyCode},
                     {"modifiers", modifiers}};
  if (typed) {
    down["text"] = d.text;
    down["unmodifiedText"] = d.text;
  }
  core::Json up = {{"type", "keyUp"}, {"key", d.key}, {"code", d.code},
                   {"windowsVirtualKeyCode", d.keyCode}, {"nativeVirtualKeyCode", d.keyCode},
                   {"modifiers", modifiers}};
  return {std::move(down), std::move(up)};
}

std::u32string NamedKey(std::string_view name) {
  if (name == "Up") return {kArrowUp};
  if (name == "Down") return {kArrowDown};
  if (name == "Left") return {kArrowLeft};
  if (name == "Right") return {kArrowRight};
  if (name == "Home") return {kHome};
  if (name == "End") return {kEnd};
  if (name == "Prior") return {kPageUp};
  if (name == "Next") return {kPageDown};
  if (name == "Tab") return U"\t";
  if (name == "Enter" || name == "Return" || name == "KP_Enter") return U"\r";
  if (name == "Escape") return {char32_t(27)};
  if (name == "Delete") return {char32_t(127)};
  if (name == "BackSpace") return {char32_t(8)};
  return {};
}

KeyChord browserKeyChord(std::string_view chord) {
  KeyChord out;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = chord.find('+', start);
    parts.push_back(chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = core::ToLowerAscii(parts[i]);
    if (m == "alt") out.modifiers.push_back(1);
    else if (m == "ctrl" || m == "control") out.modifiers.push_back(2);
    else if (m == "meta" || m == "super") out.modifiers.push_back(4);
    else if (m == "shift") out.modifiers.push_back(8);
  }
  std::string_view last = parts.back();
  if (auto named = NamedKey(last); !named.empty()) {
    out.keys = named;
    return out;
  }
  static const std::vector<std::pair<std::string_view, std::u32string>> table = {
      {"enter", U"\r"}, {"return", U"\r"}, {"tab", U"\t"}, {"escape", std::u32string(1, 27)},
      {"backspace", std::u32string(1, 8)}, {"delete", std::u32string(1, 127)},
      {"arrowleft", {kArrowLeft}}, {"arrowright", {kArrowRight}}, {"arrowup", {kArrowUp}},
      {"arrowdown", {kArrowDown}}, {"home", {kHome}}, {"end", {kEnd}}, {"pageup", {kPageUp}},
      {"pagedown", {kPageDown}}, {"space", U" "}};
  std::string lower = core::ToLowerAscii(last);
  for (const auto& [name, keys] : table) {
    if (lower == name) {
      out.keys = keys;
      return out;
    }
  }
  out.keys = decodeRunes(out.modifiers.empty() ? std::string(last) : lower);
  return out;
}

// ---------------------------------------------------------------------------
// The page.

std::shared_ptr<DevToolsPage> NewBrowserPage(const std::shared_ptr<Session>& session, Info info) {
  std::shared_ptr<DevToolsPage> p(new DevToolsPage());
  if (info.ID.empty()) info.ID = core::Identifier().substr(0, 16);
  if (info.URL.empty()) info.URL = "about:blank";
  if (info.Width == 0) info.Width = 1280;
  if (info.Height == 0) info.Height = 800;
  if (session->engine->Native) info.Native = true;
  if (info.PixelRatio <= 0) info.PixelRatio = 1;
  p->session_ = session;
  p->life_ = session->ctx.WithCancel();
  p->info_ = std::move(info);
  session->refs++;
  session->engine->refs++;
  return p;
}

DevToolsPage::~DevToolsPage() {
  Close();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins; every loop ends with Life
}

Info DevToolsPage::Snapshot() const {
  std::lock_guard lock(mu_);
  return info_;
}

std::string DevToolsPage::targetID() const {
  std::lock_guard lock(mu_);
  return ctx_ ? ctx_->targetID : std::string();
}

DevToolsPage::Screencast DevToolsPage::screencastLocked() const {
  bool lossless = false;
  for (const auto& v : phones_) lossless = lossless || v->lossless;
  if (visible_ || lossless) return Screencast::PNG;
  return phones_.empty() ? Screencast::Off : Screencast::PhoneJPEG;
}

bool DevToolsPage::loading() const {
  std::lock_guard lock(mu_);
  return loading_;
}

std::string DevToolsPage::nativeFrame() const {
  std::lock_guard lock(mu_);
  return nativeFrame_ ? *nativeFrame_ : std::string();
}

std::shared_ptr<const std::string> DevToolsPage::phoneFrame() const {
  std::lock_guard lock(mu_);
  return phoneFrame_;
}

std::uint64_t DevToolsPage::frameCount() const {
  std::lock_guard lock(mu_);
  return frameCount_;
}

std::uint64_t DevToolsPage::screencastFrameCount() const {
  std::lock_guard lock(framesMu_);
  return screencastFrames_;
}

void DevToolsPage::change(const std::function<void(Info&)>& edit) {
  Info copy;
  {
    std::lock_guard lock(mu_);
    edit(info_);
    copy = info_;
  }
  if (OnChange) OnChange(copy);
  toPhones(nullptr, nullptr);
}

void DevToolsPage::AddLog(std::string_view level, std::string_view text, std::string_view source) {
  {
    std::lock_guard lock(mu_);
    logs_.push_back(browserLog{.Index = ++logIndex_, .Time = localTimeOfDay(), .Level = std::string(level),
                               .Text = core::TruncateText(text, 4000), .Source = std::string(source)});
    while (logs_.size() > kMaxLogs) logs_.pop_front();
  }
  if (OnLogs) OnLogs();
}

std::vector<browserLog> DevToolsPage::LogSnapshot(long long after) const {
  std::lock_guard lock(mu_);
  std::vector<browserLog> out;
  for (const auto& e : logs_) {
    if (e.Index > after) out.push_back(e);
  }
  return out;
}

void DevToolsPage::StartAsync() {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back([this] { Start(); });
}

void DevToolsPage::Start() {
  if (FileFence) {
    std::lock_guard lock(threadsMu_);
    if (!life_.Done()) threads_.emplace_back([this](std::stop_token st) { fenceLoop(st); });
  }
  auto st = startSteps();
  if (!st) {
    std::string text = st.error().Message();
    change([&](Info& i) { i.Error = text; });
    ready_.Fire();
    // Jobs queued for the tab still run, and fail with the start's error.
    std::lock_guard lock(threadsMu_);
    if (!life_.Done()) threads_.emplace_back([this](std::stop_token st) { jobLoop(st); });
    return;
  }
  auto engine = session_->engine;
  std::string target = targetID();
  engine->addPage(target, weak_from_this());
  std::string url = Snapshot().URL;
  bool navigate = AttachTarget.empty() || engine->Native;
  if (!navigate && FileFence) {
    // A popup may have loaded its first document before its tab attached:
    // a file is loaded again, through the fence.
    core::Context ictx = life_.WithTimeout(kActionLimit);
    if (auto info = ctx_->conn->Call(ictx, "Target.getTargetInfo", {{"targetId", target}})) {
      url = (*info)["targetInfo"].value("url", url);
    }
    navigate = LocalFilePath(url).has_value();
  }
  if (navigate) {
    core::Context nctx = life_.WithTimeout(kActionLimit);
    auto nav = NavigateAndWait(nctx, *ctx_, loads_, url);
    // The blank document the target was made with is no step back.
    if (AttachTarget.empty()) (void)ctx_->Call(nctx, "Page.resetNavigationHistory");
    if (!nav) {
      std::string text = fenced(url, nav).error().Message();
      change([&](Info& i) { i.Error = text; });
    }
  }
  ready_.Fire();
  {
    std::lock_guard lock(threadsMu_);
    if (life_.Done()) return;  // closed while starting: no loops to run
    threads_.emplace_back([this](std::stop_token st) { frameLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { encodeLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { inputLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { jobLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { choreLoop(st); });
  }
  bool shown;
  {
    std::lock_guard lock(mu_);
    shown = visible_ || !phones_.empty();
  }
  if (shown) chore(Chore::Stream);
  chore(Chore::Title);
}

core::Status DevToolsPage::startSteps() {
  if (auto st = session_->start(); !st) return st;
  auto engine = session_->engine;
  if (engine->Native) {
    Info snap = Snapshot();
    if (auto st = nativeURL(snap.URL); !st) return st;
    auto target = engine->Native->Open(life_, snap);
    if (!target) return core::Unexpected(target.error());
    AttachTarget = *target;
  }
  auto conn = session_->root();
  core::Context ctx = life_.WithTimeout(kActionLimit);
  std::string target = AttachTarget;
  if (target.empty()) {
    auto made = conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
    if (!made) return core::Unexpected(made.error());
    target = made->value("targetId", "");
  }
  auto attached = conn->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) {
    if (AttachTarget.empty()) conn->Post("Target.closeTarget", {{"targetId", target}});
    return core::Unexpected(attached.error());
  }
  Target t{conn, target, attached->value("sessionId", "")};
  // Close removes the listener (waiting for a call under way) before the
  // tab goes.
  conn->Listen(t.sessionID, [this](const std::string& m, const core::Json& p) { event(m, p); });
  bool closed;
  {
    std::lock_guard lock(mu_);
    ctx_ = t;
    closed = closed_;
  }
  if (closed) {
    // Closed while starting: the target goes with the tab.
    conn->Listen(t.sessionID, nullptr);
    if (!engine->Native) conn->Post("Target.closeTarget", {{"targetId", target}});
    return core::Failure(kClosedTab);
  }
  Info snap = Snapshot();
  std::vector<std::pair<std::string, core::Json>> steps = {
      {"Page.enable", core::Json::object()},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
      {"Runtime.enable", core::Json::object()},
      {"Log.enable", core::Json::object()},
      {"Network.enable", core::Json::object()},
      {"Runtime.addBinding", {{"name", kTitleBinding}, {"executionContextName", kTitleWorld}}},
      {"Page.addScriptToEvaluateOnNewDocument",
       {{"source", kTitleWatch}, {"worldName", kTitleWorld}, {"runImmediately", true}}},
  };
  if (FileFence && !engine->Native) {
    steps.emplace_back("Fetch.enable", core::Json{{"patterns", core::Json::array({{{"urlPattern", "file:*"}}})}});
  }
  if (!engine->Native) {
    core::Json ua = {{"userAgent", session_->userAgent()}};
    if (core::Json md = session_->metadata(); md.is_object()) ua["userAgentMetadata"] = md;
    steps.emplace_back("Emulation.setUserAgentOverride", ua);
    steps.emplace_back("Emulation.setDeviceMetricsOverride",
                       core::Json{{"width", snap.Width}, {"height", snap.Height},
                                  {"deviceScaleFactor", snap.PixelRatio}, {"mobile", snap.Mobile}});
  }
  for (auto& [method, params] : steps) {
    if (auto r = t.Call(ctx, method, params); !r) return core::Unexpected(r.error());
  }
  return {};
}

void DevToolsPage::event(const std::string& method, const core::Json& params) {
  loads_.Event(method, params);
  if (method == "Page.loadEventFired") {
    chore(Chore::Title);
  } else if (method == "Page.screencastFrame") {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (ctx_) session = ctx_->sessionID;
    }
    if (ctx_) ctx_->conn->Post("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}}, session);
    {
      std::lock_guard lock(framesMu_);
      frame_ = params.value("data", "");
      ++screencastFrames_;
    }
    framesCv_.notify_one();
  } else if (method == "Runtime.exceptionThrown") {
    const core::Json& d = params.value("exceptionDetails", core::Json::object());
    std::string text = d.value("text", "");
    if (auto ex = d.find("exception"); ex != d.end() && ex->is_object()) text += " · " + ex->value("description", "");
    AddLog("error", text, d.value("url", ""));
  } else if (method == "Page.frameStartedLoading") {
    mainLoading(params.value("frameId", ""), true);
  } else if (method == "Page.frameStoppedLoading") {
    mainLoading(params.value("frameId", ""), false);
  } else if (method == "Log.entryAdded") {
    const core::Json& e = params.value("entry", core::Json::object());
    AddLog(e.value("level", ""), e.value("text", ""), e.value("url", ""));
  } else if (method == "Page.navigatedWithinDocument") {
    std::string url = params.value("url", "");
    std::string frame = params.value("frameId", "");
    bool main;
    {
      std::lock_guard lock(mu_);
      main = mainFrame_.empty() || frame == mainFrame_;
    }
    if (!main) return;
    change([&](Info& i) { i.URL = url; });
    // A fragment link, pushState or a history step inside the document is a
    // main-frame move for back and forward too.
    {
      std::lock_guard lock(navMu_);
      ++navigations_;
    }
    navCv_.notify_all();
  } else if (method == "Network.loadingFailed") {
    if (!params.value("canceled", false)) AddLog("error", params.value("errorText", ""), "network");
  } else if (method == "Network.responseReceived") {
    const core::Json& r = params.value("response", core::Json::object());
    int status = r.value("status", 0);
    if (status >= 400) AddLog("error", fmt::format("HTTP {} {}", status, r.value("url", "")), "network");
  } else if (method == "Runtime.consoleAPICalled") {
    std::string text;
    for (const auto& arg : params.value("args", core::Json::array())) {
      if (!text.empty()) text += " ";
      if (auto v = arg.find("value"); v != arg.end()) {
        text += core::Marshal(*v);
      } else {
        text += arg.value("description", "");
      }
    }
    AddLog(params.value("type", "log"), text, "console");
  } else if (method == "Page.frameNavigated") {
    const core::Json& f = params.value("frame", core::Json::object());
    if (!f.contains("parentId")) {
      std::string url = f.value("url", "") + f.value("urlFragment", "");
      {
        std::lock_guard lock(mu_);
        mainFrame_ = f.value("id", "");
      }
      change([&](Info& i) {
        i.URL = url;
        i.Error.clear();
      });
      {
        std::lock_guard lock(navMu_);
        ++navigations_;
      }
      navCv_.notify_all();
    }
  } else if (method == "Runtime.bindingCalled") {
    if (params.value("name", "") != kTitleBinding) return;
    std::string title = params.value("payload", "");
    change([&](Info& i) {
      ++titlesHeard_;
      i.Title = std::move(title);
    });
  } else if (method == "Fetch.requestPaused") {
    {
      std::lock_guard lock(fenceMu_);
      fenceQueue_.push_back(FileRequest{params.value("requestId", ""),
                                        params.value("request", core::Json::object()).value("url", "")});
    }
    fenceCv_.notify_one();
  } else if (method == "Inspector.targetCrashed") {
    AddLog("error", "The page crashed; reload it to continue.", "corvel");
  }
}

void DevToolsPage::mainLoading(const std::string& frame, bool loading) {
  {
    std::lock_guard lock(mu_);
    if (!ctx_ || frame != ctx_->targetID) return;  // the main frame shares the target's identifier
    loading_ = loading;
  }
  toPhones(nullptr, nullptr);
}

void DevToolsPage::chore(Chore kind) {
  if (life_.Done()) return;
  {
    std::lock_guard lock(choresMu_);
    // A chore reads the tab's state when it runs, so one already waiting
    // does what a second of its kind would.
    if (std::ranges::find(chores_, kind) != chores_.end()) return;
    chores_.push_back(kind);
  }
  choresCv_.notify_one();
}

void DevToolsPage::choreLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    Chore kind;
    {
      std::unique_lock lock(choresMu_);
      choresCv_.wait(lock, st, [this] { return !chores_.empty(); });
      if (st.stop_requested()) return;
      kind = chores_.front();
      chores_.pop_front();
    }
    if (kind == Chore::Stream) stream();
    else refreshTitle();
  }
}

core::Status DevToolsPage::Run(const core::Context& ctx, const std::vector<Action>& actions) {
  if (auto st = waitFor(ctx, life_, [this](std::stop_token t) { return ready_.Wait(t); }); !st) return st;
  std::optional<Target> target;
  {
    std::lock_guard lock(mu_);
    if (!ctx_ && !info_.Error.empty()) return core::Failure(info_.Error);
    target = ctx_;
  }
  if (!target) return core::Failure(kClosedTab);
  auto taken = waitFor(ctx, life_, [this](std::stop_token t) {
    std::unique_lock lock(gateMu_);
    if (!gateCv_.wait(lock, t, [this] { return !gateBusy_; })) return false;
    gateBusy_ = true;
    return true;
  });
  if (!taken) return taken;
  core::Context run = life_.WithTimeout(kActionLimit);
  core::Status result;
  {
    std::stop_callback bind(ctx.StopToken(), [run] { run.Cancel(); });
    for (const auto& action : actions) {
      result = action(run, *target);
      if (!result) break;
    }
  }
  run.Cancel();
  {
    std::lock_guard lock(gateMu_);
    gateBusy_ = false;
  }
  gateCv_.notify_one();
  if (!result && life_.Done()) return core::Failure(kClosedTab);
  return result;
}

void DevToolsPage::Async(Job job) {
  if (life_.Done()) return;
  {
    std::lock_guard lock(jobsMu_);
    if (jobs_.size() < kMaxJobs) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    AddLog("warn", "Input queue busy; try again.", "corvel");
    return;
  }
  jobsCv_.notify_one();
}

void DevToolsPage::jobLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobsMu_);
      jobsCv_.wait(lock, st, [this] { return !jobs_.empty(); });
      if (st.stop_requested()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (auto r = job(life_, *this); !r && !life_.Done()) AddLog("error", r.error().Message(), "corvel");
  }
}

// ---------------------------------------------------------------------------
// The file fence.

void DevToolsPage::AllowFile(const std::string& path) {
  std::lock_guard lock(fenceMu_);
  fenceAnswers_[path] = {};
}

std::optional<core::Status> DevToolsPage::fenceAnswer(const std::string& path) const {
  std::lock_guard lock(fenceMu_);
  auto it = fenceAnswers_.find(path);
  if (it == fenceAnswers_.end()) return std::nullopt;
  return it->second;
}

core::Status DevToolsPage::fenced(const std::string& address, core::Status result) const {
  if (result) return result;
  if (auto path = LocalFilePath(address)) {
    if (auto answer = fenceAnswer(*path); answer && !*answer) return *answer;
  }
  return result;
}

void DevToolsPage::fenceLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    FileRequest request;
    {
      std::unique_lock lock(fenceMu_);
      fenceCv_.wait(lock, st, [this] { return !fenceQueue_.empty(); });
      if (st.stop_requested()) return;
      request = std::move(fenceQueue_.front());
      fenceQueue_.pop_front();
    }
    const std::string path = LocalFilePath(request.url).value_or("/");
    core::Status answer;
    if (auto known = fenceAnswer(path)) {
      answer = *known;
    } else {
      answer = FileFence(life_, path);
      if (life_.Done()) return;
      {
        // An approval given meanwhile (AllowFile) stands.
        std::lock_guard lock(fenceMu_);
        answer = fenceAnswers_.emplace(path, answer).first->second;
      }
    }
    if (!answer) AddLog("error", answer.error().Message(), "corvel");
    std::optional<Target> target;
    {
      std::lock_guard lock(mu_);
      target = ctx_;
    }
    if (!target) continue;
    if (answer) {
      target->conn->Post("Fetch.continueRequest", {{"requestId", request.id}}, target->sessionID);
    } else {
      target->conn->Post("Fetch.failRequest", {{"requestId", request.id}, {"errorReason", "AccessDenied"}},
                         target->sessionID);
    }
  }
}

void DevToolsPage::Pointer(double x, double y, std::int64_t buttons) {
  {
    std::lock_guard lock(inputMu_);
    move_ = core::Json{{"method", "Input.dispatchMouseEvent"}, {"type", "mouseMoved"}, {"x", x}, {"y", y},
                       {"buttons", buttons}};
  }
  wakeInput();
}

void DevToolsPage::Input(core::Json event) {
  if (life_.Done()) return;
  {
    std::unique_lock lock(inputMu_);
    move_.reset();
    if (event.value("type", "") == "mouseWheel" && !inputs_.empty()) {
      core::Json& last = inputs_.back();
      if (last.value("type", "") == "mouseWheel" && last.value("x", 0.0) == event.value("x", 0.0) &&
          last.value("y", 0.0) == event.value("y", 0.0)) {
        last["deltaX"] = last.value("deltaX", 0.0) + event.value("deltaX", 0.0);
        last["deltaY"] = last.value("deltaY", 0.0) + event.value("deltaY", 0.0);
        return;
      }
    }
    // A tab that never started (or is stuck) takes no more than this.
    if (inputs_.size() >= kMaxInputs) {
      lock.unlock();
      AddLog("warn", "Input queue busy; try again.", "corvel");
      return;
    }
    inputs_.push_back(std::move(event));
  }
  wakeInput();
}

void DevToolsPage::wakeInput() {
  {
    std::lock_guard lock(inputMu_);
    inputWake_ = true;
  }
  inputCv_.notify_one();
}

void DevToolsPage::inputLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    {
      std::unique_lock lock(inputMu_);
      inputCv_.wait(lock, st, [this] { return inputWake_; });
      if (st.stop_requested()) return;
      inputWake_ = false;
    }
    for (;;) {
      core::Json ev;
      {
        std::lock_guard lock(inputMu_);
        if (!inputs_.empty()) {
          ev = std::move(inputs_.front());
          inputs_.pop_front();
        } else if (move_) {
          ev = std::move(*move_);
          move_.reset();
        } else {
          break;
        }
      }
      std::string method = ev.value("method", "Input.dispatchMouseEvent");
      ev.erase("method");
      auto r = ctx_->Call(life_.WithTimeout(std::chrono::seconds(5)), method, ev);
      if (!r && !life_.Done()) AddLog("error", r.error().Message(), "corvel");
    }
  }
}

void DevToolsPage::frameLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    std::string data;
    {
      std::unique_lock lock(framesMu_);
      framesCv_.wait(lock, st, [this] { return frame_.has_value(); });
      if (st.stop_requested()) return;
      data = std::move(*frame_);
      frame_.reset();
    }
    auto bytes = DecodeBase64(data);
    if (!bytes) continue;
    auto raw = std::make_shared<const std::string>(std::move(*bytes));
    // PNG while the desktop shows the tab or a viewer wants lossless frames,
    // else JPEG made by the browser for the JPEG viewers.
    const bool png = !raw->starts_with("\xFF\xD8");
    bool shown, needJPEG;
    {
      std::lock_guard lock(mu_);
      shown = visible_ && static_cast<bool>(OnFrame);
      needJPEG = false;
      for (const auto& v : phones_) needJPEG = needJPEG || !v->lossless;
    }
    if (!png) {
      std::optional<Image> image;
      if (shown) image = DecodeJPEG(*raw);
      std::shared_ptr<const std::string> jpeg;
      if (needJPEG) {
        if (auto made = phoneFrameOf(*raw)) jpeg = std::make_shared<const std::string>(std::move(*made));
      }
      toPhones(std::move(jpeg), nullptr);
      if (shown && image) OnFrame(*image);
      continue;
    }
    // The frame is decoded once, only when someone needs its pixels; the
    // lossless viewers take it as it came.
    std::shared_ptr<const Image> image;
    if (shown || needJPEG) {
      std::vector<std::uint8_t> buffer;
      {
        std::lock_guard lock(spares_->mu);
        if (!spares_->free.empty()) {
          buffer = std::move(spares_->free.back());
          spares_->free.pop_back();
        }
      }
      if (auto decoded = DecodePNG(*raw, std::move(buffer))) {
        // The last holder (this loop, or the viewers' task) gives the pixels
        // back for a later frame.
        image = std::shared_ptr<const Image>(new Image(std::move(*decoded)), [spares = spares_](const Image* done) {
          std::unique_ptr<Image> owned(const_cast<Image*>(done));
          std::lock_guard lock(spares->mu);
          if (spares->free.size() < 2) spares->free.push_back(std::move(owned->rgba));
        });
      }
    }
    const std::uint64_t number = toPhones(nullptr, std::move(raw));
    if (needJPEG && image) {
      // A frame still waiting for its JPEG gives way to this newer one.
      {
        std::lock_guard lock(encodeMu_);
        toEncode_ = image;
        toEncodeOf_ = number;
      }
      encodeCv_.notify_one();
    }
    if (shown && image) OnFrame(*image);
  }
}

void DevToolsPage::encodeLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  PhoneScratch scratch;
  for (;;) {
    std::shared_ptr<const Image> image;
    std::uint64_t number;
    {
      std::unique_lock lock(encodeMu_);
      encodeCv_.wait(lock, st, [this] { return toEncode_ != nullptr; });
      if (st.stop_requested()) return;
      image = std::exchange(toEncode_, nullptr);
      number = toEncodeOf_;
    }
    if (auto made = phoneJPEG(*image, &scratch)) jpegToPhones(std::make_shared<const std::string>(std::move(*made)), number);
  }
}

void DevToolsPage::SetVisible(bool shown) {
  bool changed;
  bool started;
  {
    std::lock_guard lock(mu_);
    changed = visible_ != shown;
    visible_ = shown;
    started = ctx_.has_value();
  }
  if (changed && started && ready_.Fired()) chore(Chore::Stream);
}

void DevToolsPage::stream() {
  if (session_->engine->Native) return;
  (void)Run(life_, {[this](const core::Context& ctx, const Target& t) -> core::Status {
              Screencast mode;
              {
                std::lock_guard lock(mu_);
                mode = screencastLocked();
              }
              // A running screencast keeps the settings it started with:
              // another kind of frame needs a stop first.
              if (mode == Screencast::Off || (mode != streaming_ && streaming_ != Screencast::Off)) {
                if (auto r = t.Call(ctx, "Page.stopScreencast"); !r) return core::Unexpected(r.error());
                streaming_ = Screencast::Off;
              }
              if (mode == Screencast::Off) return {};
              if (auto r = t.Call(ctx, "Page.bringToFront"); !r) return core::Unexpected(r.error());
              core::Json params = {{"format", "png"}, {"everyNthFrame", 1}};
              if (mode == Screencast::PhoneJPEG) {
                // Only JPEG viewers watch: the browser scales and encodes
                // their frames, which then go out as they come.
                params = {{"format", "jpeg"}, {"quality", kPhoneFrameQuality}, {"maxWidth", kPhoneFrameWidth},
                          {"maxHeight", kPhoneFrameWidth * 4}, {"everyNthFrame", 1}};
              }
              // Right after a navigation the page may not be attached to its
              // new document yet; the screencast starts once it is.
              for (int attempt = 0;; ++attempt) {
                auto r = t.Call(ctx, "Page.startScreencast", params);
                if (r) {
                  streaming_ = mode;
                  return {};
                }
                if (attempt >= 10 || r.error().Message().find("Not attached") == std::string::npos) {
                  return core::Unexpected(r.error());
                }
                if (!ctx.Sleep(std::chrono::milliseconds(50))) return core::Unexpected(r.error());
              }
            }});
}

void DevToolsPage::refreshTitle() {
  std::string title, url;
  std::uint64_t heard;
  {
    std::lock_guard lock(mu_);
    heard = titlesHeard_;
  }
  auto st = Run(life_, {[&](const core::Context& ctx, const Target& t) -> core::Status {
                  for (auto [expr, out] : {std::pair{"document.title", &title},
                                           std::pair{"document.location.toString()", &url}}) {
                    auto r = t.Call(ctx, "Runtime.evaluate",
                                    {{"expression", expr}, {"objectGroup", "console"},
                                     {"includeCommandLineAPI", true}, {"returnByValue", true}});
                    if (!r) return core::Unexpected(r.error());
                    if (r->contains("exceptionDetails")) return core::Failure("title unavailable");
                    const core::Json& v = (*r)["result"].value("value", core::Json());
                    if (!v.is_string()) return core::Failure("title unavailable");
                    *out = v.get<std::string>();
                  }
                  return {};
                }});
  if (!st) return;
  change([&](Info& i) {
    // A title the watcher reported while this one was read is newer.
    if (titlesHeard_ == heard) i.Title = title;
    i.URL = url;
  });
}

void DevToolsPage::popup(const std::string& target, const std::string& url) {
  if (OnPopup) OnPopup(target, url);
}

void DevToolsPage::targetClosed() {
  if (OnClosed) OnClosed();
}

void DevToolsPage::Close() {
  std::call_once(closeOnce_, [this] {
    std::optional<Target> target;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      target = ctx_;
    }
    life_.Cancel();
    auto engine = session_->engine;
    if (target) {
      engine->removePage(target->targetID, this);
      target->conn->Listen(target->sessionID, nullptr);
      if (!engine->Native) target->conn->Post("Target.closeTarget", {{"targetId", target->targetID}});
    }
    if (engine->Native) {
      (void)engine->Native->Close(core::Context().WithTimeout(std::chrono::seconds(3)), Snapshot().ID);
    }
    if (--session_->refs == 0) session_->ctx.Cancel();
    if (--engine->refs == 0) engine->scheduleStopIfIdle();
  });
}

// ---------------------------------------------------------------------------
// Operations.

core::Status DevToolsPage::Navigate(const core::Context& ctx, std::string_view action, std::string_view url) {
  core::Status st;
  if (action == "navigate") {
    auto normal = URL(url);
    if (!normal) return core::Unexpected(normal.error());
    if (session_->engine->Native) {
      if (auto ok = nativeURL(*normal); !ok) return ok;
    }
    std::string address = *normal;
    st = Run(ctx, {[&](const core::Context& c, const Target& t) { return NavigateAndWait(c, t, loads_, address); }});
    st = fenced(address, std::move(st));
  } else if (action == "back" || action == "forward") {
    int step = action == "back" ? -1 : 1;
    st = Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
               auto history = t.Call(c, "Page.getNavigationHistory");
               if (!history) return core::Unexpected(history.error());
               int current = history->value("currentIndex", 0);
               const core::Json& entries = (*history)["entries"];
               int next = current + step;
               if (!entries.is_array() || next < 0 || next >= static_cast<int>(entries.size())) return {};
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
               if (navigations_ == before) {
                 lock.unlock();
                 return core::Unexpected(c.Err().value_or(core::CanceledError()));
               }
               return {};
             }});
  } else if (action == "reload") {
    st = Run(ctx, {[](const core::Context& c, const Target& t) -> core::Status {
               if (auto r = t.Call(c, "Page.reload"); !r) return core::Unexpected(r.error());
               return {};
             }});
  } else {
    return core::Failure("Unknown navigation action");
  }
  if (!st) return st;
  refreshTitle();
  return {};
}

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
               if (auto id = result.find("objectId"); id != result.end()) {
                 auto v = t.Call(c, "Runtime.callFunctionOn",
                                 {{"functionDeclaration", "function() { return this; }"}, {"objectId", *id},
                                  {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}});
                 t.conn->Post("Runtime.releaseObjectGroup", {{"objectGroup", "corvel"}}, t.sessionID);
                 if (!v) return core::Unexpected(v.error());
                 if (auto d = v->find("exceptionDetails"); d != v->end()) {
                   return core::Failure("JavaScript: " + describeException(*d));
                 }
                 result = (*v)["result"];
               }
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
               if (next.Width == now.Width && next.Height == now.Height && next.Mobile == now.Mobile &&
                   next.Adaptive == now.Adaptive && next.PixelRatio == now.PixelRatio) {
                 return {};
               }
               auto r = t.Call(c, "Emulation.setDeviceMetricsOverride",
                               {{"width", next.Width}, {"height", next.Height}, {"deviceScaleFactor", next.PixelRatio},
                                {"mobile", next.Mobile}});
               if (!r) return core::Unexpected(r.error());
               apply(next);
               return {};
             }});
}

core::Result<std::pair<double, double>> DevToolsPage::point(const core::Context& ctx, std::string_view selector,
                                                            double x, double y) {
  if (!selector.empty()) {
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
  if (x < 0 || y < 0 || x >= info.Width || y >= info.Height) {
    return core::Failure("Coordinates are outside the viewport");
  }
  return std::pair{x, y};
}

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

core::Status DevToolsPage::key(const core::Context& ctx, std::string_view chord) {
  KeyChord k = browserKeyChord(chord);
  int bits = 0;
  for (int m : k.modifiers) bits |= m;
  if (k.keys.empty()) return {};
  return Run(ctx, {[&](const core::Context& c, const Target& t) -> core::Status {
               for (char32_t r : k.keys) {
                 for (const auto& ev : keyEvents(r, bits)) {
                   if (auto res = t.Call(c, "Input.dispatchKeyEvent", ev); !res) return core::Unexpected(res.error());
                 }
               }
               return {};
             }});
}

core::Status DevToolsPage::Interact(const core::Context& ctx, std::string_view action, std::string_view selector,
                                    std::string_view text, double x, double y, double delta_x, double delta_y) {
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
    cursor(px, py);
  }
  auto mouse = [&](const core::Json& params) -> Action {
    return [params](const core::Context& c, const Target& t) -> core::Status {
      if (auto r = t.Call(c, "Input.dispatchMouseEvent", params); !r) return core::Unexpected(r.error());
      return {};
    };
  };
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
      if (auto st = click(); !st) return st;
    }
    std::string typed(text);
    return Run(ctx, {[typed](const core::Context& c, const Target& t) -> core::Status {
                 if (auto r = t.Call(c, "Input.insertText", {{"text", typed}}); !r) return core::Unexpected(r.error());
                 return {};
               }});
  }
  return key(ctx, text);
}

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
                    params["clip"] = {{"x", 0}, {"y", 0}, {"width", size.value("width", 0.0)},
                                      {"height", size.value("height", 0.0)}, {"scale", 1}};
                  }
                  auto r = t.Call(c, "Page.captureScreenshot", params);
                  if (!r) return core::Unexpected(r.error());
                  data = r->value("data", "");
                  return {};
                }});
  if (!st) return core::Unexpected(st.error());
  return core::ImagePart{.mime = "image/png", .data = std::move(data)};
}

}  // namespace corvel::browser
