// A browser tab over DevTools: its life, the browser's events about it,
// its job and chore threads, and the fence around its file: addresses.
#include "browser/tab.h"

#include "browser/phone.h"

#include <sys/stat.h>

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

// Bounds the start steps, the first navigation and every action that goes through run(), each with
// a fresh limit. An action's limit starts once it holds the gate, so time spent waiting behind
// another action does not count.
constexpr auto kActionLimit = std::chrono::seconds(30);
// How long a page that did not answer within the limit gets to answer a
// trivial question before a later action.
constexpr auto kHungProbe = std::chrono::seconds(2);
// AddLog drops the oldest entries past this number.
constexpr std::size_t kMaxLogs = 500;
// Jobs waiting in Async's queue; the one jobLoop is running has left the queue and does not count.
constexpr std::size_t kMaxJobs = 64;

// The browser announces no title change that a script makes, so a watcher
// in a world of its own (the page cannot see it or its binding) reports
// the top document's title whenever it changes.
const char kTitleWorld[] = "corvel";
// kTitleWatch calls this name literally and event() compares against it, so the three change
// together. The binding exists only in the kTitleWorld world, which is why the script must be
// added to that same world.
const char kTitleBinding[] = "corvelTitle";
const char kTitleWatch[] =
    "(() => { if (window.top !== window) return; let last = document.title;"
    " new MutationObserver(() => { const t = document.title; if (t !== last) { last = t; corvelTitle(t); } })"
    ".observe(document, {subtree: true, childList: true, characterData: true}); })()";

// The next item of `queue`, waiting for one; nullopt once `st` stops.
template <class T>
std::optional<T> takeNext(std::mutex& mu, std::condition_variable_any& cv, std::deque<T>& queue,
                          const std::stop_token& st) {
  // The stop is checked after the wait and before the pop, so items still queued when `st` stops
  // are left there, not handed out. All the queue loops of the tab end through this nullopt.
  std::unique_lock lock(mu);
  cv.wait(lock, st, [&] { return !queue.empty(); });
  if (st.stop_requested()) return std::nullopt;
  T item = std::move(queue.front());
  queue.pop_front();
  return item;
}

std::string localTimeOfDay() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Taken from the same `now` as the seconds, so the two parts belong to one instant. The
  // remainder keeps the part below a second: 12345678 ms gives 678.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit characters. A short last group is
// filled with zero bits and `=`: for "Hi", n is 2 and acc is 0x486900, whose sextets 18, 6 and 36
// give "SGk"; k = 3 is past n, so the fourth character is `=`.
std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 3; ++k) acc = acc << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kChars[(acc >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// Collects 6 bits a character and emits a byte whenever 8 are there. "SGk=" gives 72 after the G
// (12 bits, 4 kept) and 105 after the k (10 bits, 2 dropped at the end), which is "Hi". Any
// character outside the alphabet, a line break too, yields nullopt; text after the first `=` is
// not looked at.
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
    // acc is never cleared: older bits shift out at the top, which is well defined for an unsigned
    // type, and the mask below keeps just the byte wanted.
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
  // `both` ends with the caller through its parent and with the tab through the stop callback, so
  // `wait` has a single token to watch. When both have ended, the closed tab is reported rather
  // than the caller's error.
  core::Context both = ctx.WithCancel();
  std::stop_callback on_life(life.StopToken(), [both] { both.Cancel(); });
  if (wait(both.StopToken())) return {};
  if (life.Done()) return core::Failure(kClosedTab);
  if (auto err = ctx.Err()) return core::Unexpected(*err);
  return core::Failure(kClosedTab);
}

}  // namespace

// ---------------------------------------------------------------------------
// The page.

std::shared_ptr<DevToolsPage> NewBrowserPage(const std::shared_ptr<Session>& session, Info info) {
  // Fills the gaps in `info` and ties the tab's life to its session: cancelling the session's
  // context ends the tab too. A zero width or height becomes 1280 or 800 on its own, so a width of
  // 400 without a height gives 400 by 800.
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
  // Close gives both references back, once. A further path that ends a tab must go through Close,
  // or the session and engine would never count down to idle.
  session->refs++;
  session->engine->refs++;
  return p;
}

DevToolsPage::~DevToolsPage() {
  Close();
  std::vector<std::jthread> threads;
  {
    // The threads are moved out under the lock and joined without it. Start runs on one of them
    // and takes threadsMu_ to add the loops, so joining under the lock could wait forever. Close
    // has ended life_ by now, and the code that adds loops checks it under the same lock, so none
    // is added after the swap.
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

// The caller holds mu_. PNG wins as soon as the tab is visible or one phone wants lossless frames:
// two phones, one of them lossless, give PNG for both. JPEG is for a hidden tab watched just by
// phones that do not.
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

// Counts frames as the browser sends them, under framesMu_ rather than the mu_ that guards
// frameCount_.
std::uint64_t DevToolsPage::screencastFrameCount() const {
  std::lock_guard lock(framesMu_);
  return screencastFrames_;
}

// `edit` runs under mu_, so it may touch other fields that mu_ guards but must not call a method
// that locks mu_ itself. OnChange gets a copy after the lock is released, which lets it call back
// into the tab, for example Snapshot.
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
    // Index goes on rising when old entries are dropped, so it stays a valid bookmark for
    // LogSnapshot. OnLogs runs after the lock is released, since a listener will want to read the
    // log.
    std::lock_guard lock(mu_);
    logs_.push_back(browserLog{.Index = ++logIndex_, .Time = localTimeOfDay(), .Level = std::string(level),
                               .Text = core::TruncateText(text, 4000), .Source = std::string(source)});
    while (logs_.size() > kMaxLogs) logs_.pop_front();
  }
  if (OnLogs) OnLogs();
}

// `after` is the Index the caller saw last. With entries 5 to 9 held, 7 returns 8 and 9; a value
// older than the oldest entry returns all that are left.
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

// The fence loop must run before the tab navigates: attached() waits for the first load, and a
// file: page gets its content only when fenceLoop answers the request. ready_ fires on failure as
// well as on success, because run() waits for it in either case.
void DevToolsPage::Start() {
  if (FileFence) {
    std::lock_guard lock(threadsMu_);
    if (!life_.Done()) threads_.emplace_back([this](std::stop_token st) { fenceLoop(st); });
  }
  auto st = ReadingBrowser([this] { return startSteps(); });
  if (!st) {
    startFailed(st.error());
    ready_.Fire();
    // Jobs queued for the tab still run, and fail with the start's error.
    std::lock_guard lock(threadsMu_);
    // This loop outlives the failed start, which is why startAgain calls running(false): a second
    // jobLoop would take jobs from the same queue and run them side by side.
    if (!life_.Done()) threads_.emplace_back([this](std::stop_token st) { jobLoop(st); });
    return;
  }
  attached();
  ready_.Fire();
  running(true);
}

void DevToolsPage::startFailed(const core::Error& error) {
  std::string text = error.Message();
  {
    std::lock_guard lock(mu_);
    // Before the tab had a target: the next action starts it again.
    startFailed_ = !ctx_;
  }
  change([&](Info& i) { i.Error = text; });
}

core::Status DevToolsPage::startAgain() {
  // Actions that arrive together line up here. The first does the start; those behind it then find
  // startFailed_ cleared and return at once. If that start failed too, the flag is still set and
  // the next in line tries again.
  std::lock_guard again(startMu_);
  {
    std::lock_guard lock(mu_);
    if (!startFailed_) return {};
  }
  auto st = ReadingBrowser([this] { return startSteps(); });
  if (!st) {
    startFailed(st.error());
    return st;
  }
  {
    std::lock_guard lock(mu_);
    startFailed_ = false;
  }
  change([](Info& i) { i.Error.clear(); });
  attached();
  running(false);
  return {};
}

// Registers the page and loads its address. This comes after the setup steps, so that the user
// agent, screen size and title watcher already apply to the first document. A failed load does not
// fail the start: it is shown in Info.Error and the tab stays usable.
void DevToolsPage::attached() {
  auto engine = session_->engine;
  std::string target = targetID();
  engine->addPage(target, weak_from_this());
  std::string url = Snapshot().URL;
  // A popup's target loads its own document, through this tab's fence.
  if (AttachTarget.empty() || engine->Native) {
    core::Context nctx = life_.WithTimeout(kActionLimit);
    auto nav = NavigateAndWait(nctx, *ctx_, loads_, url);
    // The blank document the target was made with is no step back.
    if (AttachTarget.empty() && !engine->Native) (void)ctx_->Call(nctx, "Page.resetNavigationHistory");
    if (!nav) {
      std::string text = fenced(url, nav).error().Message();
      change([&](Info& i) { i.Error = text; });
    }
  }
}

void DevToolsPage::running(bool jobs) {
  {
    std::lock_guard lock(threadsMu_);
    // Checked under threadsMu_, the lock the destructor takes to collect the threads, so a closing
    // tab gets either all of these loops to join or none.
    if (life_.Done()) return;  // closed while starting: no loops to run
    threads_.emplace_back([this](std::stop_token st) { frameLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { encodeLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { inputLoop(st); });
    if (jobs) threads_.emplace_back([this](std::stop_token st) { jobLoop(st); });
    threads_.emplace_back([this](std::stop_token st) { choreLoop(st); });
  }
  bool shown;
  {
    std::lock_guard lock(mu_);
    // The tab may have been shown or a phone joined before there was a target to stream from, so
    // the stream is brought up to date now.
    shown = visible_ || !phones_.empty();
  }
  if (shown) chore(Chore::Stream);
  chore(Chore::Title);
}

// Gets a target (the popup's, the host's view or a new blank one), attaches to it and sets it up.
// It stops at the first failure. Until ctx_ is set the start can be repeated, so a failure before
// that point has to leave nothing behind.
core::Status DevToolsPage::startSteps() {
  if (auto st = session_->start(); !st) return st;
  auto engine = session_->engine;
  std::string target = AttachTarget;
  if (engine->Native) {
    // The host opens a view of its own for every tab, a popup's too; the
    // popup's target stays the one its session counts.
    Info snap = Snapshot();
    if (auto st = nativeURL(snap.URL); !st) return st;
    auto opened = engine->Native->Open(life_, snap);
    if (!opened) return core::Unexpected(opened.error());
    target = *opened;
  }
  auto conn = session_->root();
  core::Context ctx = life_.WithTimeout(kActionLimit);
  if (target.empty()) {
    auto made = conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
    if (!made) return core::Unexpected(made.error());
    target = core::TextField(*made, "targetId");
    if (target.empty()) return core::Failure("malformed DevTools message: the new target has no identifier");
  }
  // The target's file: requests come to this tab from here on, also those
  // made before it attached (a popup's); its main frame has the target's
  // identifier.
  engine->addFrame(target, weak_from_this());
  auto attached = conn->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  const std::string session = attached ? core::TextField(*attached, "sessionId") : std::string();
  if (session.empty()) {
    // Undoes the addFrame above. The target is closed here only when this function created it; a
    // popup's target or a host's view belongs to someone else.
    engine->removePage(target, this);
    if (AttachTarget.empty() && !engine->Native) conn->Post("Target.closeTarget", {{"targetId", target}});
    if (!attached) return core::Unexpected(attached.error());
    return core::Failure("malformed DevTools message: the attached target has no session");
  }
  Target t{conn, target, session};
  // Close removes the listener (waiting for a call under way) before the
  // tab goes.
  conn->Listen(t.sessionID, [this](const std::string& m, const core::Json& p) { event(m, p); });
  bool closed;
  {
    // Close sets closed_ and reads ctx_ under this same lock, so exactly one side sees the other.
    // If Close came first, it found no ctx_ and the cleanup below is done here; if this came
    // first, Close finds the target and cleans up itself.
    std::lock_guard lock(mu_);
    ctx_ = t;
    closed = closed_;
  }
  if (closed) {
    // Closed while starting: the target goes with the tab.
    engine->removePage(target, this);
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
  if (!engine->Native) {
    core::Json ua = {{"userAgent", session_->userAgent()}};
    if (core::Json md = session_->metadata(); md.is_object()) ua["userAgentMetadata"] = md;
    steps.emplace_back("Emulation.setUserAgentOverride", ua);
    steps.emplace_back("Emulation.setDeviceMetricsOverride",
                       core::Json{{"width", snap.Width}, {"height", snap.Height},
                                  {"deviceScaleFactor", snap.PixelRatio}, {"mobile", snap.Mobile}});
  }
  // The order matters: the domains are enabled first, and the binding exists before the script
  // that calls it is added. With runImmediately the script also starts in documents that are
  // already loaded, as a popup's may be.
  for (auto& [method, params] : steps) {
    if (auto r = t.Call(ctx, method, params); !r) return core::Unexpected(r.error());
  }
  // Frames made before the tab attached (a popup's opener may write them);
  // later ones come with Page.frameAttached.
  auto tree = t.Call(ctx, "Page.getFrameTree");
  if (!tree) return core::Unexpected(tree.error());
  // Walks the tree with a stack instead of recursion. The root is not added, because it shares the
  // target's identifier, which addFrame already got above. For a main frame holding A, which
  // itself holds B, A and then B are added.
  std::vector<core::Json> nodes = {tree->value("frameTree", core::Json::object())};
  while (!nodes.empty()) {
    core::Json node = std::move(nodes.back());
    nodes.pop_back();
    auto children = node.find("childFrames");
    if (children == node.end() || !children->is_array()) continue;
    for (auto& child : *children) {
      engine->addFrame(child.value("frame", core::Json::object()).value("id", ""), weak_from_this());
      nodes.push_back(std::move(child));
    }
  }
  return {};
}

// Turns the browser's events into tab state. Close waits for a call under way, so a branch must
// not block on an answer from the page; work that needs one, like reading the title, is queued as
// a chore for choreLoop.
void DevToolsPage::event(const std::string& method, const core::Json& params) {
  // Comes first because some branches below return early, and the load tracker should still hear
  // of those events.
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
      // There is one slot, not a queue: a frame not yet taken is overwritten, so a slow reader
      // skips to the newest picture instead of falling behind.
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
      // Until the first Page.frameNavigated the main frame's identifier is unknown, and any frame
      // is taken for it.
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
    // Cancelled requests, common when a page is left while still loading, are not worth an error
    // line.
    if (!params.value("canceled", false)) AddLog("error", params.value("errorText", ""), "network");
  } else if (method == "Network.responseReceived") {
    const core::Json& r = params.value("response", core::Json::object());
    int status = r.value("status", 0);
    if (status >= 400) AddLog("error", fmt::format("HTTP {} {}", status, r.value("url", "")), "network");
  } else if (method == "Runtime.consoleAPICalled") {
    std::string text;
    for (const auto& arg : params.value("args", core::Json::array())) {
      if (!text.empty()) text += " ";
      // Plain values arrive with `value`; objects and functions usually carry just a
      // `description`, which is used instead.
      if (auto v = arg.find("value"); v != arg.end()) {
        text += core::Marshal(*v);
      } else {
        text += arg.value("description", "");
      }
    }
    AddLog(params.value("type", "log"), text, "console");
  } else if (method == "Page.frameNavigated") {
    const core::Json& f = params.value("frame", core::Json::object());
    // Only the main frame has no parent; moves of inner frames change neither the address shown
    // nor the navigation count. The fragment arrives apart from the address, so "/a" and "#b" are
    // joined to "/a#b".
    if (!f.contains("parentId")) {
      std::string url = f.value("url", "") + f.value("urlFragment", "");
      {
        std::lock_guard lock(mu_);
        mainFrame_ = f.value("id", "");
        crashed_ = false;
      }
      change([&](Info& i) {
        i.URL = url;
        i.Error.clear();
      });
      {
        // Counted after Info has the new address, so whoever wakes on navCv_ already reads the
        // current URL.
        std::lock_guard lock(navMu_);
        ++navigations_;
      }
      navCv_.notify_all();
    }
  } else if (method == "Runtime.bindingCalled") {
    if (params.value("name", "") != kTitleBinding) return;
    std::string title = params.value("payload", "");
    change([&](Info& i) {
      // Counted in the same locked step that sets the title. refreshTitle compares this count to
      // tell whether its own reading has been overtaken.
      ++titlesHeard_;
      i.Title = std::move(title);
    });
  } else if (method == "Page.frameAttached") {
    session_->engine->addFrame(params.value("frameId", ""), weak_from_this());
  } else if (method == "Page.frameDetached") {
    // A frame swapped into another process stays this tab's.
    if (params.value("reason", "remove") == "remove") session_->engine->removeFrame(params.value("frameId", ""));
  } else if (method == "Page.downloadWillBegin") {
    AddLog("warn", "Download of " + params.value("suggestedFilename", std::string("a file")) +
                       " refused: browser tabs save no files",
           "corvel");
  } else if (method == "Inspector.targetCrashed") {
    // The page answers nothing more until it loads again: the action under
    // way ends now, and later ones fail at once.
    std::optional<core::Context> running;
    {
      // The context is copied under the lock and cancelled outside it, since cancelling runs stop
      // callbacks. run() then turns the cancelled action's error into kCrashedTab, because
      // crashed_ was set first.
      std::lock_guard lock(mu_);
      crashed_ = true;
      loading_ = false;
      running = running_;
    }
    if (running) running->Cancel();
    AddLog("error", kCrashedTab, "corvel");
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
  // The loops follow life_ rather than the thread's own stop token, so Close ends them without
  // having to reach the threads.
  std::stop_token st = life_.StopToken();
  for (;;) {
    auto kind = takeNext(choresMu_, choresCv_, chores_, st);
    if (!kind) return;
    if (*kind == Chore::Stream) stream();
    else refreshTitle();
  }
}

core::Status DevToolsPage::Run(const core::Context& ctx, const std::vector<Action>& actions) {
  return run(ctx, actions, false);
}

// Runs the actions as one unit, one caller at a time, behind a gate. `revives` marks a reload or
// navigation: it may run on a crashed or silent page, where others fail, and its success clears
// both states.
core::Status DevToolsPage::run(const core::Context& ctx, const std::vector<Action>& actions, bool revives) {
  if (auto st = waitFor(ctx, life_, [this](std::stop_token t) { return ready_.Wait(t); }); !st) return st;
  bool again;
  {
    std::lock_guard lock(mu_);
    again = startFailed_ && gone_.empty() && !closed_;
  }
  // The browser may start now where it did not (a launch slow under load).
  if (again) {
    if (auto st = startAgain(); !st) return st;
  }
  std::optional<Target> target;
  std::optional<core::Context> stuck;
  bool silentBefore = false;
  {
    std::lock_guard lock(mu_);
    // The order ranks the reasons. A browser that is gone beats a crashed page, and the start's
    // error counts only while there is no target; with one, Info.Error may just describe a failed
    // load and must not block actions.
    if (!gone_.empty()) return core::Failure(gone_);
    if (crashed_ && !revives) return core::Failure(kCrashedTab);
    if (!ctx_ && !info_.Error.empty()) return core::Failure(info_.Error);
    target = ctx_;
    silentBefore = hung_;
    if (hung_ && revives) stuck = running_;
  }
  if (!target) return core::Failure(kClosedTab);
  if (revives && silentBefore) {
    // The script that holds the page is stopped, and the action waiting on
    // it ends, so that the reload gets through.
    target->conn->Post("Runtime.terminateExecution", core::Json::object(), target->sessionID);
    if (stuck) stuck->Cancel();
  }
  auto taken = waitFor(ctx, life_, [this](std::stop_token t) {
    std::unique_lock lock(gateMu_);
    if (!gateCv_.wait(lock, t, [this] { return !gateBusy_; })) return false;
    gateBusy_ = true;
    return true;
  });
  if (!taken) return taken;
  // Derived from life_ so that closing the tab ends it; the caller's own end reaches it through
  // the stop callback below. It is also stored as running_, through which a crash or a reload can
  // cut this action short.
  core::Context bounded = life_.WithTimeout(kActionLimit);
  bool crashed, hung;
  {
    std::lock_guard lock(mu_);
    running_ = bounded;
    // Read again, because the page may have crashed or gone silent, or been revived, while this
    // call waited for the gate.
    crashed = crashed_ && !revives;
    hung = hung_ && !revives;
  }
  core::Status result = crashed ? core::Failure(kCrashedTab) : core::Status();
  if (!crashed) {
    std::stop_callback bind(ctx.StopToken(), [bounded] { bounded.Cancel(); });
    // A page that did not answer before gets a short question first: still
    // silent, the call fails at once rather than after the whole limit.
    if (hung) {
      // An answer within two seconds clears hung_ and the actions run with what is left of their
      // 30 seconds. Without one, the loop below finds `result` failed and runs none of them.
      if (target->Call(bounded.WithTimeout(kHungProbe), "Runtime.evaluate", {{"expression", "1"}})) {
        std::lock_guard lock(mu_);
        hung_ = false;
      } else if (!ctx.Done()) {
        result = core::Failure(kHungTab);
      }
    }
    for (const auto& action : actions) {
      if (!result) break;
      result = ReadingBrowser([&] { return action(bounded, *target); });
    }
  }
  // The whole limit passed without an answer, the caller still waiting.
  const bool silent = !result && result.error().Is(core::ErrorKind::DeadlineExceeded) && !ctx.Done() &&
                      !life_.Done();
  bounded.Cancel();
  bool newlyHung = false;
  {
    // running_ is cleared before the gate opens. The other way round, the next caller could store
    // its own context first and have it wiped here, and a crash could then no longer end it.
    std::lock_guard lock(mu_);
    running_.reset();
    if (silent) {
      newlyHung = !hung_;
      hung_ = true;
    }
    // A reload or navigation that went through brings the page back.
    if (revives && result) crashed_ = hung_ = false;
  }
  {
    std::lock_guard lock(gateMu_);
    gateBusy_ = false;
  }
  gateCv_.notify_one();
  if (newlyHung) AddLog("error", kHungTab, "corvel");
  // A cancelled or timed-out action says little by itself, so the cause is named instead, widest
  // first: tab closed, browser gone, page crashed, page silent. An error with none of these behind
  // it is returned as it is.
  if (!result && life_.Done()) return core::Failure(kClosedTab);
  if (!result) {
    std::lock_guard lock(mu_);
    if (!gone_.empty()) return core::Failure(gone_);
    if (crashed_ && !revives) return core::Failure(kCrashedTab);
    if (silent) return core::Failure(kHungTab);
  }
  return result;
}

// Queues a job for jobLoop, or drops it with a warning when 64 are waiting. `job` is set to null
// by hand once it is queued, as a moved-from function object need not be empty; one that still
// holds something was not accepted.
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
    auto job = takeNext(jobsMu_, jobsCv_, jobs_, st);
    if (!job) return;
    // Errors that come merely from closing the tab are not logged. A failed job does not stop the
    // loop, and the next one still runs.
    if (auto r = (*job)(life_, *this); !r && !life_.Done()) AddLog("error", r.error().Message(), "corvel");
  }
}

// ---------------------------------------------------------------------------
// The file fence.

void DevToolsPage::AllowFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(fence_->mu);
  // The approval is kept by device and inode, not by path, so it holds for every name of the file,
  // links included. It replaces an earlier refusal, whereas a lasting answer in fenceAnswered does
  // not replace what is already there.
  fence_->lasting.insert_or_assign(FileIdentity{st.st_dev, st.st_ino}, core::Status{});
}

// Swaps a vague load error for the fence's reason. A refusal recorded for the address itself comes
// first; next, if the load timed out or was cancelled, the paths still waiting for an answer are
// listed. A successful load passes through untouched.
core::Status DevToolsPage::fenced(const std::string& address, core::Status result) const {
  if (result) return result;
  std::lock_guard lock(fence_->mu);
  if (auto path = LocalFilePath(address)) {
    if (auto it = fence_->last.find(*path); it != fence_->last.end() && !it->second) return it->second;
  }
  // The load ran out of time, or was given up, while files of the page
  // wait for an answer.
  const core::Error& err = result.error();
  if ((err.Is(core::ErrorKind::DeadlineExceeded) || err.Is(core::ErrorKind::Canceled)) && !fence_->waiting.empty()) {
    std::string paths;
    for (const auto& [path, asking] : fence_->waiting) paths += (paths.empty() ? "" : ", ") + path;
    return core::Failure("The page did not finish loading: it waits for your answer about opening " + paths +
                         ", outside the workspace");
  }
  return result;
}

// Takes new requests and answers to earlier questions from one queue, so a single thread settles
// them in order. A request ends in one of three ways: refused or known, and answered now; added to
// a question already open for its path; or the start of a new question.
void DevToolsPage::fenceLoop(std::stop_token) {
  std::stop_token st = life_.StopToken();
  for (;;) {
    auto item = takeNext(fence_->mu, fence_->cv, fence_->queue, st);
    if (!item) return;
    if (item->answer) {
      fenceAnswered(item->path, std::move(*item->answer), item->lasting);
      continue;
    }
    const std::string path = LocalFilePath(item->url).value_or("/");
    auto opened = OpenLocalFile(path);
    PausedFile request{.id = item->id, .url = item->url, .path = path, .file = opened ? *opened : nullptr};
    // The refusal comes first, on every request: no answer remembered for
    // a file stands against it.
    core::Status refused = FileRefusal ? FileRefusal(path, opened ? (*opened)->fd.fd : -1) : core::Status{};
    // A file that could not be opened is refused with the reason for that. Beyond this point a
    // request that is not refused has an open file, which the identity lookups here and in
    // fenceAnswered rely on.
    if (refused && !opened) refused = core::Unexpected(opened.error());
    std::optional<core::Status> known;
    if (!refused) {
      known = std::move(refused);
    } else {
      std::lock_guard lock(fence_->mu);
      if (auto it = fence_->lasting.find(request.file->identity()); it != fence_->lasting.end()) {
        known = it->second;
      } else {
        // One question per path: if a page asks for the same file three times before the answer
        // comes, FileFence is called once and all three requests wait in the same entry.
        auto [waiting, first] = fence_->waiting.try_emplace(path, Asking{.file = request.file->identity()});
        waiting->second.requests.push_back(std::move(request));
        // Unless the fence is deciding this path already, it is asked.
        if (!first) continue;
      }
    }
    if (known) {
      {
        std::lock_guard lock(fence_->mu);
        // Kept by path for fenced(), which knows just the address of a load that failed.
        fence_->last.insert_or_assign(path, *known);
      }
      answerFile(request, *known);
      continue;
    }
    // The answer comes back through the queue, so that only this task
    // answers requests; it may come after the tab has gone.
    std::weak_ptr<Fence> fence = fence_;
    FileFence(life_, path, [fence, path](core::Status answer, bool lasting) {
      auto f = fence.lock();
      if (!f) return;
      {
        std::lock_guard lock(f->mu);
        f->queue.push_back(FenceItem{.path = path, .answer = std::move(answer), .lasting = lasting});
      }
      f->cv.notify_one();
    });
  }
}

// Settles the requests that waited for `path`. An answer that is not lasting covers these alone,
// and the next request asks again. If nothing waits for the path any more, the answer is merely
// noted in `last`.
void DevToolsPage::fenceAnswered(const std::string& path, core::Status answer, bool lasting) {
  std::vector<std::pair<PausedFile, core::Status>> answered;
  {
    std::lock_guard lock(fence_->mu);
    auto node = fence_->waiting.extract(path);
    // An approval given meanwhile (AllowFile) stands.
    if (node && lasting) fence_->lasting.try_emplace(node.mapped().file, answer);
    fence_->last.insert_or_assign(path, answer);
    if (node) {
      for (PausedFile& request : node.mapped().requests) {
        // Looked up for each request by its own file, because the path may have come to name
        // another file between two requests. A standing verdict for that file goes before this
        // answer.
        auto it = fence_->lasting.find(request.file->identity());
        answered.emplace_back(std::move(request), it != fence_->lasting.end() ? it->second : answer);
      }
    }
  }
  // Answered after the lock is released: answering reads files and writes to the log, which should
  // not hold up new requests.
  for (const auto& [request, verdict] : answered) answerFile(request, verdict);
}

void DevToolsPage::fileRequest(const std::string& request, const std::string& url) {
  // Without a fence the request simply goes on; with a fence but a tab that has ended, it is
  // refused, as no loop is left to decide it.
  if (!FileFence || life_.Done()) {
    answerFile(request, !FileFence);
    return;
  }
  {
    std::lock_guard lock(fence_->mu);
    fence_->queue.push_back(FenceItem{.id = request, .url = url});
  }
  fence_->cv.notify_one();
}

// Settles one paused request. The verdict is checked before request.file is touched, since a
// refused request may have no open file.
void DevToolsPage::answerFile(const PausedFile& request, const core::Status& allowed) {
  auto conn = session_->root();
  if (!conn) return;
  auto fail = [&](const core::Error& why, std::string_view reason) {
    AddLog("error", why.Message(), "corvel");
    conn->Post("Fetch.failRequest", {{"requestId", request.id}, {"errorReason", reason}});
  };
  if (!allowed) return fail(allowed.error(), "AccessDenied");
  // The browser lists a folder itself, only at an address ending in "/":
  // a listing shows names, never a file's content.
  if (request.file->folder() && request.path.ends_with('/')) {
    conn->Post("Fetch.continueRequest", {{"requestId", request.id}});
    return;
  }
  // The content comes from the file opened when the request was judged. Letting the browser go on
  // by path would open the path again, and it might name a different file by then.
  auto response = LocalFileResponse(request.id, request.url, request.path, *request.file);
  if (!response) return fail(response.error(), "Failed");
  conn->Post("Fetch.fulfillRequest", std::move(*response));
}

void DevToolsPage::answerFile(const std::string& request, bool allowed) {
  // The requests are paused by the browser's own interception (Engine).
  auto conn = session_->root();
  if (!conn) return;
  if (allowed) {
    conn->Post("Fetch.continueRequest", {{"requestId", request}});
  } else {
    conn->Post("Fetch.failRequest", {{"requestId", request}, {"errorReason", "AccessDenied"}});
  }
}

void DevToolsPage::refreshTitle() {
  std::string title, url;
  std::uint64_t heard;
  {
    std::lock_guard lock(mu_);
    // Noted before the page is asked. If this is 3 and the watcher reports a title meanwhile,
    // titlesHeard_ is 4 when the answer is stored, and the watcher's title stays; the URL is
    // stored either way.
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
                    const auto res = r->find("result");
                    if (res == r->end() || !res->is_object()) return core::Failure("title unavailable");
                    const auto v = res->find("value");
                    if (v == res->end() || !v->is_string()) return core::Failure("title unavailable");
                    *out = v->get<std::string>();
                  }
                  return {};
                }});
  // Title and URL are stored together or not at all; a failed reading leaves what Info already
  // shows.
  if (!st) return;
  change([&](Info& i) {
    // A title the watcher reported while this one was read is newer.
    if (titlesHeard_ == heard) i.Title = title;
    i.URL = url;
  });
}

// Admits or closes a popup the page opened. The tab's own limit counts every popup it ever had
// admitted, closed ones too. It is checked before takePopup, so a popup refused here takes no
// place in the session.
void DevToolsPage::popup(const std::string& target, const std::string& url) {
  std::string refused;
  {
    std::lock_guard lock(mu_);
    if (popupsOpened_ >= kMaxPopups) refused = fmt::format("this tab opened {} popups already", kMaxPopups);
  }
  if (refused.empty() && !session_->takePopup(target)) {
    refused = fmt::format("the tabs of this chat hold {} popups already", Session::kMaxOpenPopups);
  }
  if (!refused.empty()) {
    // The page goes on as if the user had closed the window at once, in a
    // browser a host owns as in one launched here.
    if (auto conn = session_->root()) conn->Post("Target.closeTarget", {{"targetId", target}});
    AddLog("warn", "Popup " + (url.empty() ? std::string("about:blank") : url) + " closed: " + refused, "corvel");
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++popupsOpened_;
  }
  if (OnPopup) OnPopup(target, url);
}

void DevToolsPage::targetClosed() {
  if (OnClosed) OnClosed();
}

void DevToolsPage::browserGone(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    // The first reason stands; later reports neither replace it nor log again. While gone_ is set,
    // run() fails with it and does not try a new start.
    if (!gone_.empty()) return;
    gone_ = why;
    loading_ = false;
  }
  AddLog("error", why, "corvel");
  change([&](Info& i) { i.Error = why; });
}

void DevToolsPage::Close() {
  // Runs once, however often Close is called; the destructor calls it too. It ends the loops but
  // does not wait for them, which is left to the destructor.
  std::call_once(closeOnce_, [this] {
    std::optional<Target> target;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      target = ctx_;
    }
    // Cancelled before the listener is removed, so loops and waiting actions begin to end at once.
    // mu_ is free by then: removing the listener waits for an event under way, which may need that
    // lock.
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
    if (!AttachTarget.empty()) session_->popupClosed(AttachTarget);
    // The session's reference goes before the engine's, so when the last tab closes, its session
    // has ended by the time the engine considers stopping.
    if (--session_->refs == 0) session_->ctx.Cancel();
    if (--engine->refs == 0) engine->scheduleStopIfIdle();
  });
}

}  // namespace corvel::browser
