#include "browser/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <tuple>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "core/text.h"
#include "platform/process.h"

namespace corvel::browser {

namespace fs = std::filesystem;

std::string profileDirOverride;

void Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] { return fired_; });
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired_; });
}

std::string ProfileDir() {
  if (!profileDirOverride.empty()) return profileDirOverride;
  auto config = platform::UserConfigDir();
  if (!config || config->empty()) return "";
  return *config + "/corvel/browser";
}

namespace {

bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::stringstream parts(path);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / name;
    if (isExecutableFile(candidate)) return candidate.string();
  }
  return "";
}

std::string markerPath(const std::string& profile) { return profile + ".clear"; }

// Shortest decimal that reads back as the same double.
std::string shortestDecimal(double v) {
  for (int precision = 1; precision <= 17; ++precision) {
    std::string s = fmt::format("{:.{}g}", v, precision);
    if (std::strtod(s.c_str(), nullptr) == v) return s;
  }
  return fmt::format("{}", v);
}

}  // namespace

std::string browserExecutable() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome", "chrome", "msedge"}) {
    std::string found = lookPath(name);
    if (!found.empty()) return found;
  }
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
    const char* base = std::getenv(var);
    if (!base || !*base) continue;
    for (const char* rel : {"Google/Chrome/Application/chrome.exe", "Microsoft/Edge/Application/msedge.exe",
                            "Chromium/Application/chrome.exe"}) {
      fs::path candidate = fs::path(base) / rel;
      std::error_code ec;
      if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate.string();
    }
  }
  return "";
}

core::Status nativeURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return core::Failure("parse " + core::Quote(address) + ": " + parsed.error().message());
  std::string scheme = core::ToLowerAscii(parsed->scheme());
  if (scheme == "http" || scheme == "https" || address == "about:blank") return {};
  return core::Failure("Local browser allows http, https and about:blank URLs only");
}

void LaunchFlags::Set(const std::string& name, std::string value) {
  Remove(name);
  entries.emplace_back(name, std::move(value));
}

void LaunchFlags::Remove(const std::string& name) {
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
}

const std::string* LaunchFlags::Find(const std::string& name) const {
  for (const auto& e : entries) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

std::string BrowserMarkPrefix() { return std::string(kBrowserMark) + "=" + std::to_string(::getpid()) + "-"; }

std::vector<std::string> LaunchFlags::Args() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : entries) {
    out.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// One launched browser process and its DevTools connection.

namespace {

struct Launched {
  std::unique_ptr<platform::Command> cmd;
  std::shared_ptr<Signal> exited;
  std::jthread reaper;  // waits for the process
  std::shared_ptr<DevToolsConn> conn;
  std::string tempProfile;  // removed after the process ends

  // Asks the browser to close (bounded by `grace`), then ends the process
  // group and waits for the process.
  void Shutdown(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    if (conn && conn->Alive()) {
      core::Context bounded = core::Context().WithTimeout(grace);
      (void)conn->Call(bounded, "Browser.close");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0 && exited) exited->WaitFor(left);
    }
    if (conn) conn->Close();
    if (cmd && cmd->Started()) {
      // Renderers and helpers share the browser's process group.
      (void)cmd->SignalGroup(SIGKILL);
      if (!exited || !exited->Fired()) (void)platform::KillProcessTree(*cmd);
    }
    if (reaper.joinable()) reaper.join();
    if (!tempProfile.empty()) {
      std::error_code ec;
      fs::remove_all(tempProfile, ec);
    }
  }
};

// Starts the browser with its DevTools endpoint on a pipe pair that only
// this program holds: no port exists that another process could reach.
core::Result<std::unique_ptr<Launched>> launchBrowser(const std::string& exe, LaunchFlags flags,
                                                      const core::Context& ctx, std::vector<std::string>* line) {
  auto launched = std::make_unique<Launched>();
  if (!flags.Find("user-data-dir")) {
    std::string tmpl = platform::TempDir() + "/corvel-browser-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return core::Failure("could not make a temporary browser profile");
    launched->tempProfile = tmpl;
    flags.Set("user-data-dir", tmpl);
  }
  flags.Set("remote-debugging-pipe", "");
  std::vector<std::string> args{exe};
  for (auto& a : flags.Args()) args.push_back(std::move(a));
  args.push_back("about:blank");
  if (line) *line = args;

  auto dropProfile = [&] {
    std::error_code ec;
    if (!launched->tempProfile.empty()) fs::remove_all(launched->tempProfile, ec);
  };
  // The browser reads commands from its descriptor 3 and writes answers
  // and events to its descriptor 4.
  int commands[2] = {-1, -1}, answers[2] = {-1, -1};
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
    const std::string why = core::ErrnoText(errno);
    for (int fd : {commands[0], commands[1], answers[0], answers[1]}) {
      if (fd >= 0) ::close(fd);
    }
    dropProfile();
    return core::Failure("pipe: " + why);
  }
  launched->cmd = std::make_unique<platform::Command>(exe, args);
  launched->cmd->new_process_group = true;
  launched->cmd->inherit = {commands[0], answers[1]};
  static std::atomic<std::uint64_t> launches{0};
  const std::string markPrefix = std::string(kBrowserMark) + "=";
  for (auto& e : platform::Environ()) {
    if (!e.starts_with(markPrefix)) launched->cmd->env.push_back(std::move(e));
  }
  launched->cmd->env.push_back(BrowserMarkPrefix() + std::to_string(++launches));
  auto started = launched->cmd->Start();
  // The browser's ends are its own now: the pipe reports its end once the
  // browser's copies close.
  ::close(commands[0]);
  ::close(answers[1]);
  if (!started) {
    ::close(commands[1]);
    ::close(answers[0]);
    dropProfile();
    return core::Unexpected(started.error());
  }
  launched->conn = DevToolsConn::Pipe(commands[1], answers[0]);
  launched->exited = std::make_shared<Signal>();
  launched->reaper = std::jthread([cmd = launched->cmd.get(), exited = launched->exited] {
    (void)cmd->Wait();
    exited->Fire();
  });

  // The browser is ready once it answers; it gets 20 s to start.
  core::Context first = ctx.WithTimeout(std::chrono::seconds(20));
  auto ready = launched->conn->Call(first, "Browser.getVersion");
  const bool late = first.Done() && !ctx.Done();
  first.Cancel();
  if (!ready) {
    const bool gone = !launched->conn->Alive();
    launched->Shutdown(std::chrono::milliseconds(0));
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    if (gone) return core::Failure("chrome failed to start");
    if (late) return core::Failure("websocket url timeout reached");
    return core::Unexpected(ready.error());
  }
  return launched;
}

// The first page target of the browser, attached through a flat session.
core::Result<Target> firstPage(const core::Context& ctx, const std::shared_ptr<DevToolsConn>& conn) {
  auto targets = conn->Call(ctx, "Target.getTargets");
  if (!targets) return core::Unexpected(targets.error());
  std::string id;
  const auto infos = targets->find("targetInfos");
  for (const auto& t : infos != targets->end() && infos->is_array() ? *infos : core::Json::array()) {
    if (core::TextField(t, "type") == "page") {
      id = core::TextField(t, "targetId");
      break;
    }
  }
  if (id.empty()) {
    auto made = conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
    if (!made) return core::Unexpected(made.error());
    id = core::TextField(*made, "targetId");
  }
  auto attached = conn->Call(ctx, "Target.attachToTarget", {{"targetId", id}, {"flatten", true}});
  if (!attached) return core::Unexpected(attached.error());
  std::string session = core::TextField(*attached, "sessionId");
  if (session.empty()) return core::Failure("malformed DevTools message: the attached target has no session");
  return Target{conn, id, std::move(session)};
}

const char kProbeScript[] = R"JS((async () => {
  const hints = navigator.userAgentData;
  let metadata = null;
  if (hints && hints.getHighEntropyValues) {
    metadata = await hints.getHighEntropyValues(
        ["architecture", "bitness", "platformVersion", "fullVersionList", "model", "wow64"]);
  }
  return {userAgent: navigator.userAgent, metadata};
})())JS";

// Reads the browser's user agent and client hints.
core::Result<core::Json> probeUserAgent(const core::Context& ctx, const std::shared_ptr<DevToolsConn>& conn) {
  auto target = firstPage(ctx, conn);
  if (!target) return core::Unexpected(target.error());
  auto watch = std::make_shared<LoadWatch>();
  conn->Listen(target->sessionID, [watch](const std::string& m, const core::Json& p) { watch->Event(m, p); });
  core::Context bounded = ctx.WithTimeout(std::chrono::seconds(30));
  for (const char* method : {"Page.enable", "Page.setLifecycleEventsEnabled"}) {
    core::Json params = core::Json::object();
    if (std::string_view(method) == "Page.setLifecycleEventsEnabled") params["enabled"] = true;
    if (auto r = target->Call(bounded, method, params); !r) return core::Unexpected(r.error());
  }
  if (auto st = NavigateAndWait(bounded, *target, *watch, "chrome://version"); !st) {
    return core::Unexpected(st.error());
  }
  auto res = target->Call(bounded, "Runtime.evaluate",
                          {{"expression", kProbeScript}, {"awaitPromise", true}, {"returnByValue", true}});
  conn->Listen(target->sessionID, nullptr);
  if (!res) return core::Unexpected(res.error());
  if (res->contains("exceptionDetails")) return core::Failure("could not read the browser's user agent");
  const auto result = res->find("result");
  if (result == res->end() || !result->is_object()) return core::Failure("could not read the browser's user agent");
  const auto value = result->find("value");
  if (value == result->end() || !value->is_object()) return core::Failure("could not read the browser's user agent");
  return *value;
}

// The client-hint members that the user-agent override accepts.
core::Json userAgentMetadata(const core::Json& hints) {
  if (!hints.is_object()) return nullptr;
  core::Json out = core::Json::object();
  for (const char* key : {"brands", "fullVersionList", "platform", "platformVersion", "architecture", "model",
                          "mobile", "bitness", "wow64"}) {
    if (auto it = hints.find(key); it != hints.end()) out[key] = *it;
  }
  for (const char* key : {"platform", "platformVersion", "architecture", "model"}) {
    if (!out.contains(key)) out[key] = "";
  }
  if (!out.contains("mobile")) out["mobile"] = false;
  return out;
}

}  // namespace

struct Engine::Run {
  core::Context ctx;
  std::unique_ptr<Launched> local;       // a local browser
  std::shared_ptr<DevToolsConn> native;  // a native host's connection
  std::string nativeTarget;
  std::shared_ptr<Signal> closed;  // absent for a native host
  std::jthread watcher;            // shuts the run down when ctx ends or the browser quits
  std::atomic<bool> watched{false};  // the watcher has finished

  // The connection the run's tabs talk over.
  std::shared_ptr<DevToolsConn> conn() const { return local ? local->conn : native; }
  // The browser quit, or the connection to a host's browser ended, without
  // being asked to.
  bool ended() const { return local ? local->exited->Fired() : native && !native->Alive(); }
};

namespace {

// How long a paused file: request waits for a tab to claim its frame
// before it fails.
constexpr auto kHoldLimit = std::chrono::seconds(30);
// How long after the last page a page opened the browser's target list is
// read, for the pages no tab holds.
constexpr auto kSweepQuiet = std::chrono::milliseconds(300);

// What a tab says once its browser has quit by itself.
const char kBrowserQuit[] =
    "The browser quit unexpectedly; close this tab and open the page in a new one (the browser starts again)";
// What a tab says once the connection to a host's browser (the phone's
// WebView) ended by itself.
const char kPhoneBrowserLost[] =
    "The phone's browser connection was lost; close this tab and open the page in a new one (the connection is "
    "made again)";

}  // namespace

std::shared_ptr<Engine> NewBrowserEngine(const core::Context& parent) {
  std::shared_ptr<Engine> e(new Engine());
  e->ctx_ = parent.WithCancel();
  e->runCtx_ = e->ctx_.WithCancel();
  return e;
}

Engine::~Engine() {
  Cancel();
  std::vector<IdleTask> idle;
  {
    std::lock_guard lock(idleMu_);
    idle.swap(idleTasks_);
  }
  idle.clear();  // joins
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    if (run_) runs.push_back(run_);
    for (auto& r : exited_) runs.push_back(r);
  }
  for (auto& r : runs) {
    if (r->watcher.joinable()) r->watcher.join();
  }
}

void Engine::Cancel() { ctx_.Cancel(); }

LaunchFlags Engine::launchFlags(const std::string& executable, const std::string& profile) const {
  LaunchFlags f;
  // The DevTools client's defaults.
  for (const char* on : {"no-first-run", "no-default-browser-check", "headless", "hide-scrollbars", "mute-audio",
                         "disable-background-networking"}) {
    f.Set(on, "");
  }
  f.Set("enable-features", "NetworkService,NetworkServiceInProcess");
  for (const char* on : {"disable-background-timer-throttling", "disable-backgrounding-occluded-windows",
                         "disable-breakpad", "disable-client-side-phishing-detection", "disable-default-apps",
                         "disable-dev-shm-usage", "disable-extensions"}) {
    f.Set(on, "");
  }
  f.Set("disable-features", "site-per-process,Translate,BlinkGenPropertyTrees");
  for (const char* on : {"disable-hang-monitor", "disable-ipc-flooding-protection", "disable-popup-blocking",
                         "disable-prompt-on-repost", "disable-renderer-backgrounding", "disable-sync"}) {
    f.Set(on, "");
  }
  f.Set("force-color-profile", "srgb");
  f.Set("metrics-recording-only", "");
  f.Set("safebrowsing-disable-auto-update", "");
  f.Set("enable-automation", "");
  f.Set("password-store", "basic");
  f.Set("use-mock-keychain", "");
  // The program's own entries.
  f.Set("headless", "new");
  f.Set("disable-dev-shm-usage", "");
  f.Remove("enable-automation");
  f.Set("disable-blink-features", "AutomationControlled");
  // Crash handlers would outlive the browser and write to the user's own
  // browser folder.
  f.Set("disable-crashpad-for-testing", "");
  // Current browsers know the in-process network service by a new name;
  // without it, a separate network process crashes on file: pages when
  // crash handling is off.
  f.Set("enable-features", "NetworkService,NetworkServiceInProcess,NetworkServiceInProcess2");
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) f.Set("no-sandbox", "");
  if (!profile.empty()) f.Set("user-data-dir", profile);
  if (Scale > 1) f.Set("force-device-scale-factor", shortestDecimal(Scale));
  (void)executable;
  return f;
}

std::vector<std::string> Engine::lastCommandLine() const {
  std::lock_guard lock(mu_);
  return lastCommandLine_;
}

int Engine::browserGroup() const {
  std::lock_guard lock(mu_);
  if (run_ && run_->local && run_->local->cmd) return run_->local->cmd->Pid();
  return 0;
}

core::Status Engine::start(std::optional<std::uint64_t> asked) {
  const std::uint64_t seen = asked.value_or(attempts_.load());
  {
    // Runs whose browser quit are joined here, outside mu_, which their
    // watchers take as they finish.
    std::vector<std::shared_ptr<Run>> finished;
    {
      std::lock_guard lock(mu_);
      std::erase_if(exited_, [&](std::shared_ptr<Run>& r) {
        if (!r->watched.load()) return false;
        finished.push_back(std::move(r));
        return true;
      });
    }
    for (auto& r : finished) {
      if (r->watcher.joinable()) r->watcher.join();
    }
  }
  std::lock_guard lock(mu_);
  if (once_ && run_ && run_->ended()) {
    // The browser quit (or its host's connection ended) and its watcher
    // has not caught up yet: a new run starts now; the watcher still tells
    // the old one's tabs.
    exited_.push_back(std::move(run_));
    runCtx_.Cancel();
    resetRunLocked();
  }
  if (once_ && err_ && attempts_.load() == seen && !ctx_.Done()) {
    // The start failed before this call (a browser slow to start on a busy
    // machine, a phone's browser not there yet): it is tried again, and
    // what the failed one left goes.
    if (run_) exited_.push_back(std::move(run_));
    runCtx_.Cancel();
    resetRunLocked();
  }
  if (!once_) {
    once_ = true;
    ++attempts_;
    if (ctx_.Done()) {
      err_ = *ctx_.Err();
    } else {
      auto st = ReadingBrowser([this] { return Native ? connectLocked() : launchLocked(); });
      if (!st) err_ = st.error();
    }
  }
  if (err_) return core::Unexpected(*err_);
  return {};
}

core::Status Engine::launchLocked() {
  std::string exe = browserExecutable();
  if (exe.empty()) return core::Failure("Install Chromium or Google Chrome to use browser tabs");
  std::string profile = ProfileDir();
  if (!profile.empty()) {
    std::error_code ec;
    if (fs::exists(markerPath(profile), ec)) {
      fs::remove_all(profile, ec);
      fs::remove(markerPath(profile), ec);
    }
    if (!platform::MakeFolders(profile, 0700)) profile.clear();
  }
  LaunchFlags flags = launchFlags(exe, profile);
  core::Context runCtx = runCtx_;

  // The probe: a first launch that reads the user agent.
  {
    auto probe = launchBrowser(exe, flags, runCtx, nullptr);
    if (!probe) return core::Unexpected(probe.error());
    auto found = ReadingBrowser([&] { return probeUserAgent(runCtx, (*probe)->conn); });
    (*probe)->Shutdown(std::chrono::seconds(3));
    if (!found) return core::Unexpected(found.error());
    std::string ua = core::TextField(*found, "userAgent");
    for (std::size_t at; (at = ua.find("HeadlessChrome/")) != std::string::npos;) ua.replace(at, 8, "");
    userAgent_ = ua;
    const auto hints = found->find("metadata");
    metadata_ = userAgentMetadata(hints != found->end() ? *hints : core::Json());
  }
  flags.Set("user-agent", userAgent_);

  auto run = std::make_shared<Run>();
  run->ctx = runCtx;
  auto launched = launchBrowser(exe, flags, runCtx, &lastCommandLine_);
  if (!launched) return core::Unexpected(launched.error());
  run->local = std::move(*launched);
  run->closed = std::make_shared<Signal>();
  closed_ = run->closed;
  auto conn = run->local->conn;
  // The run's watcher closes the connection (and with it the listener)
  // before the engine goes.
  conn->Listen("", [this, weak = std::weak_ptr(conn)](const std::string& m, const core::Json& p) {
    listen(m, p, weak);
  });
  run_ = run;
  Run* raw = run.get();
  run->watcher = std::jthread([this, raw] {
    // The run ends when it is asked to, or when the browser quits by
    // itself (killed, crashed).
    const bool quit = raw->local->exited->Wait(raw->ctx.StopToken());
    raw->local->Shutdown(std::chrono::seconds(3));
    raw->closed->Fire();
    if (quit) browserExited(raw);
    raw->watched = true;
  });
  core::Context setup = runCtx.WithTimeout(std::chrono::seconds(20));
  auto discover = conn->Call(setup, "Target.setDiscoverTargets", {{"discover", true}});
  if (!discover) return core::Unexpected(discover.error());
  // The browser's first page is its own, not a tab.
  auto first = conn->Call(setup, "Target.getTargets");
  if (!first) return core::Unexpected(first.error());
  {
    std::lock_guard pagesLock(pagesMu_);
    ownTargets_.clear();
    const auto infos = first->find("targetInfos");
    for (const auto& t : infos != first->end() && infos->is_array() ? *infos : core::Json::array()) {
      ownTargets_.insert(core::TextField(t, "targetId"));
    }
  }
  // Downloads are refused: nothing a page offers is saved on the user's
  // disk.
  auto downloads = conn->Call(setup, "Browser.setDownloadBehavior", {{"behavior", "deny"}});
  if (!downloads) return core::Unexpected(downloads.error());
  // Every file: request of every target waits, from the target's first
  // request on, for the tab of its frame to answer it (fileRequest): a popup
  // is fenced before its own tab has attached.
  auto files = conn->Call(setup, "Fetch.enable", {{"patterns", core::Json::array({{{"urlPattern", "file:*"}}})}});
  if (!files) return core::Unexpected(files.error());
  platform::Devf("browser", "browser started: {}", exe);
  return {};
}

core::Status Engine::connectLocked() {
  core::Context runCtx = runCtx_;
  auto addr = Native->Connect(runCtx);
  if (!addr) return core::Unexpected(addr.error());
  auto conn = DevToolsConn::Dial(addr->first, runCtx.StopToken());
  if (!conn) return core::Unexpected(conn.error());
  auto run = std::make_shared<Run>();
  run->ctx = runCtx;
  run->native = *conn;
  run->nativeTarget = addr->second;
  run->native->Listen("", [this, weak = std::weak_ptr(run->native)](const std::string& m, const core::Json& p) {
    listen(m, p, weak);
  });
  run_ = run;
  Run* raw = run.get();
  run->watcher = std::jthread([this, raw] {
    // The run ends when it is asked to, or when the host's browser goes
    // (the WebView restarted, or sent what ended the connection).
    const bool lost = raw->native->WaitClosed(raw->ctx.StopToken()) && !raw->ctx.Done();
    raw->native->Close();
    if (lost) browserExited(raw);
    raw->watched = true;
  });
  auto discover = run->native->Call(runCtx.WithTimeout(std::chrono::seconds(20)), "Target.setDiscoverTargets",
                                    {{"discover", true}});
  if (!discover) return core::Unexpected(discover.error());
  return {};
}

void Engine::stopIfIdle() {
  std::unique_lock lock(mu_);
  if (refs.load() != 0) return;
  if (!run_ && !err_) return;
  runCtx_.Cancel();
  // Under the lock: a start waits until the host has stopped (at most 5 s).
  if (Native) (void)Native->Stop(core::Context().WithTimeout(std::chrono::seconds(5)));
  if (closed_) closed_->WaitFor(std::chrono::seconds(4));
  std::shared_ptr<Run> ended = std::move(run_);
  resetRunLocked();
  lock.unlock();
  // The run's context has ended, so its watcher is finishing: the run goes
  // now rather than with the engine.
  if (ended && ended->watcher.joinable()) ended->watcher.join();
}

void Engine::scheduleStopIfIdle() {
  std::lock_guard lock(idleMu_);
  std::erase_if(idleTasks_, [](IdleTask& t) { return t.done->load(); });  // finished: joined here
  auto done = std::make_shared<std::atomic<bool>>(false);
  idleTasks_.push_back(IdleTask{done, std::jthread([this, done] {
                                  stopIfIdle();
                                  *done = true;
                                })});
}

void Engine::resetRunLocked() {
  once_ = false;
  run_.reset();
  err_.reset();
  closed_.reset();
  runCtx_ = ctx_.WithCancel();
}

void Engine::browserExited(const Run* run) {
  if (run->local) {
    platform::Devf("browser", "the browser quit by itself");
  } else {
    platform::Devf("browser", "the connection to the host's browser ended");
  }
  const std::shared_ptr<DevToolsConn> conn = run->conn();
  {
    std::lock_guard lock(mu_);
    if (run_.get() == run) {
      // This thread is the run's watcher: the run is joined later.
      exited_.push_back(std::move(run_));
      runCtx_.Cancel();
      resetRunLocked();
    }
  }
  for (auto& page : pages()) {
    auto session = page->session();
    if (session && session->root() == conn && !page->Life().Done()) {
      page->browserGone(run->local ? kBrowserQuit : kPhoneBrowserLost);
    }
  }
}

void Engine::WaitClosed() {
  std::shared_ptr<Signal> closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed) closed->WaitFor(std::chrono::seconds(4));
}

std::shared_ptr<EngineTab> Engine::pageFor(const std::string& target) const {
  std::lock_guard lock(pagesMu_);
  auto it = pages_.find(target);
  return it == pages_.end() ? nullptr : it->second.lock();
}

void Engine::addPage(const std::string& target, std::weak_ptr<EngineTab> page) {
  std::shared_ptr<EngineTab> tab = page.lock();
  std::weak_ptr<DevToolsConn> conn;
  if (auto session = tab ? tab->session() : nullptr) conn = session->root();
  std::vector<std::pair<std::string, std::string>> opened;
  {
    std::lock_guard lock(pagesMu_);
    // The popups waiting for this tab are looked at again with the
    // browser's list once tabs stop starting.
    scheduleSweepLocked(conn);
    pages_[target] = std::move(page);
    if (auto node = unstartedOpeners_.extract(target)) {
      for (auto& [id, url] : node.mapped()) {
        // A popup whose document waits on its first request (a file:, held
        // for its tab) has that request's address.
        if (url.empty()) {
          if (auto r = std::ranges::find(held_, id, &HeldRequest::frame); r != held_.end()) url = r->url;
        }
        if (url.empty()) {
          pendingPopups_[id] = target;
          continue;
        }
        unstartedOpeners_.try_emplace(id);
        opened.emplace_back(id, url);
      }
    }
  }
  // The popups this popup opened before its tab started.
  for (const auto& [id, url] : opened) {
    if (tab && !tab->Life().Done()) tab->popup(id, url);
  }
}

void Engine::addFrame(const std::string& frame, std::weak_ptr<EngineTab> page) {
  std::shared_ptr<EngineTab> tab = page.lock();
  if (!tab) return;
  std::vector<HeldRequest> mine;
  {
    std::lock_guard lock(pagesMu_);
    frames_[frame] = std::move(page);
    std::erase_if(held_, [&](HeldRequest& r) {
      if (r.frame != frame) return false;
      mine.push_back(std::move(r));
      return true;
    });
  }
  for (const auto& r : mine) tab->fileRequest(r.id, r.url);
}

void Engine::removeFrame(const std::string& frame) {
  std::lock_guard lock(pagesMu_);
  frames_.erase(frame);
}

void Engine::removePage(const std::string& target, const EngineTab* page) {
  std::lock_guard lock(pagesMu_);
  std::erase_if(frames_, [&](const auto& f) {
    auto owner = f.second.lock();
    return !owner || owner.get() == page;
  });
  auto it = pages_.find(target);
  if (it == pages_.end()) return;
  auto held = it->second.lock();
  if (!held || held.get() == page) pages_.erase(it);
}

void Engine::fileRequest(const core::Json& params, const std::weak_ptr<DevToolsConn>& conn) {
  std::string id = params.value("requestId", "");
  std::string url = params.value("request", core::Json::object()).value("url", "");
  std::string frame = params.value("frameId", "");
  std::shared_ptr<EngineTab> owner;
  bool held = false;
  // Popups announced now: opener, target and address.
  std::vector<std::tuple<std::shared_ptr<EngineTab>, std::string, std::string>> announced;
  {
    std::lock_guard lock(pagesMu_);
    if (auto it = frames_.find(frame); it != frames_.end()) owner = it->second.lock();
    if (!owner && !frame.empty()) {
      // The frame's tab may not have started or heard of it yet: the request
      // waits for it, for as long as a tab's action may take.
      held_.push_back(HeldRequest{id, url, frame, conn, std::chrono::steady_clock::now() + kHoldLimit});
      held = true;
      if (!expiry_.joinable()) expiry_ = std::jthread([this](std::stop_token st) { expireHeld(st); });
      heldCv_.notify_one();
      // A popup learns its address only once its first document commits,
      // which this request holds back: the popup is announced with it now.
      // A frame of no known target may be one that an opener wrote into
      // its popup's blank document, which commits nothing: every popup
      // still waiting for its address is announced, so that its tab
      // claims its frames.
      auto announce = [&](std::map<std::string, std::string>::iterator pending, const std::string& address) {
        std::shared_ptr<EngineTab> opener;
        if (auto it = pages_.find(pending->second); it != pages_.end()) opener = it->second.lock();
        if (opener) {
          unstartedOpeners_.try_emplace(pending->first);
          announced.emplace_back(std::move(opener), pending->first, address);
        }
        return pendingPopups_.erase(pending);
      };
      if (auto pending = pendingPopups_.find(frame); pending != pendingPopups_.end()) {
        announce(pending, url);
      } else {
        for (auto it = pendingPopups_.begin(); it != pendingPopups_.end();) it = announce(it, "");
      }
    }
  }
  for (const auto& [opener, target, address] : announced) {
    if (!opener->Life().Done()) opener->popup(target, address);
  }
  // A held request is answered by the tab that claims its frame, or failed
  // when none does in time.
  if (owner) {
    owner->fileRequest(id, url);
  } else if (!held) {
    if (auto c = conn.lock()) c->Post("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}});
  }
}

void Engine::expireHeld(std::stop_token st) {
  std::unique_lock lock(pagesMu_);
  while (!st.stop_requested()) {
    if (held_.empty()) {
      heldCv_.wait(lock, st, [this] { return !held_.empty(); });
      continue;
    }
    auto first = std::ranges::min_element(held_, {}, &HeldRequest::until)->until;
    if (std::chrono::steady_clock::now() < first) {
      heldCv_.wait_until(lock, st, first, [] { return false; });
      continue;
    }
    std::vector<HeldRequest> expired;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(held_, [&](HeldRequest& r) {
      if (r.until > now) return false;
      expired.push_back(std::move(r));
      return true;
    });
    lock.unlock();
    for (const auto& r : expired) {
      if (auto c = r.conn.lock()) c->Post("Fetch.failRequest", {{"requestId", r.id}, {"errorReason", "BlockedByClient"}});
    }
    lock.lock();
  }
}

std::vector<std::shared_ptr<EngineTab>> Engine::pages() const {
  std::lock_guard lock(pagesMu_);
  std::vector<std::shared_ptr<EngineTab>> out;
  for (const auto& [id, weak] : pages_) {
    if (auto p = weak.lock()) out.push_back(std::move(p));
  }
  return out;
}

void Engine::listen(const std::string& method, const core::Json& params, const std::weak_ptr<DevToolsConn>& conn) {
  if (method == "Fetch.requestPaused") {
    fileRequest(params, conn);
    return;
  }
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const core::Json& info = params.value("targetInfo", core::Json::object());
    std::string id = info.value("targetId", "");
    std::string url = info.value("url", "");
    std::shared_ptr<EngineTab> opener;
    bool stray = false;
    {
      std::lock_guard lock(pagesMu_);
      if (method == "Target.targetCreated") {
        std::string openerID = info.value("openerId", "");
        // Targets without an opener are the tabs' own and the browser's
        // first; every page a page opens is a tab's popup or goes.
        if (info.value("type", "") == "page" && !openerID.empty()) {
          auto it = pages_.find(openerID);
          if (it != pages_.end()) opener = it->second.lock();
          if (opener) {
            // window.open announces its target before the address is
            // known; the address comes with a later target-info change.
            if (url.empty()) {
              pendingPopups_[id] = openerID;
              opener.reset();
            }
          } else if (unstartedOpeners_.contains(openerID) || pendingPopups_.contains(openerID)) {
            // A popup's own popup, opened before the popup's tab started:
            // it waits for that tab, and its own popups wait with it.
            unstartedOpeners_[openerID].emplace_back(id, url);
            unstartedOpeners_.try_emplace(id);
          } else {
            // Its opener is no tab: refused, closed, or itself no tab's.
            stray = true;
          }
          scheduleSweepLocked(conn);
        }
      } else if (auto pending = pendingPopups_.find(id); pending != pendingPopups_.end() && !url.empty()) {
        auto it = pages_.find(pending->second);
        if (it != pages_.end()) opener = it->second.lock();
        pendingPopups_.erase(pending);
        stray = !opener;
      } else if (!url.empty()) {
        for (auto& [openerID, opened] : unstartedOpeners_) {
          for (auto& [child, address] : opened) {
            if (child == id && address.empty()) address = url;
          }
        }
      }
      if (opener) unstartedOpeners_.try_emplace(id);
    }
    if (opener && !opener->Life().Done()) {
      opener->popup(id, url);
    } else if (opener || stray) {
      closeTarget(conn, id);
    }
    if (method == "Target.targetInfoChanged") {
      if (auto page = pageFor(id)) {
        std::string title = info.value("title", "");
        page->change([&](Info& i) {
          i.URL = url;
          i.Title = title;
        });
      }
    }
    return;
  }
  if (method == "Target.targetDestroyed") {
    std::string id = params.value("targetId", "");
    // The popups that waited for this target's tab, or for its address,
    // have no tab to go to now.
    std::vector<std::string> orphans;
    {
      std::lock_guard lock(pagesMu_);
      pendingPopups_.erase(id);
      std::erase_if(pendingPopups_, [&](const auto& p) {
        if (p.second != id) return false;
        orphans.push_back(p.first);
        return true;
      });
      if (auto node = unstartedOpeners_.extract(id)) {
        for (const auto& [child, address] : node.mapped()) orphans.push_back(child);
      }
    }
    for (const auto& target : orphans) closeTarget(conn, target);
    if (!orphans.empty()) {
      std::lock_guard lock(pagesMu_);
      scheduleSweepLocked(conn);
    }
    if (auto page = pageFor(id); page && !page->Life().Done()) page->targetClosed();
  }
}

void Engine::closeTarget(const std::weak_ptr<DevToolsConn>& conn, const std::string& target) {
  if (auto c = conn.lock()) c->Post("Target.closeTarget", {{"targetId", target}});
}

void Engine::scheduleSweepLocked(const std::weak_ptr<DevToolsConn>& conn) {
  sweepConn_ = conn;
  sweepAfter_ = std::chrono::steady_clock::now() + kSweepQuiet;
  if (!sweeper_.joinable()) sweeper_ = std::jthread([this](std::stop_token st) { sweepLoop(st); });
  sweepCv_.notify_one();
}

void Engine::sweepLoop(std::stop_token st) {
  std::unique_lock lock(pagesMu_);
  while (!st.stop_requested()) {
    if (!sweepAfter_) {
      sweepCv_.wait(lock, st, [this] { return sweepAfter_.has_value(); });
      continue;
    }
    // A burst is over once no page has been opened for a moment.
    if (const auto at = *sweepAfter_; std::chrono::steady_clock::now() < at) {
      sweepCv_.wait_until(lock, st, at, [] { return false; });
      continue;
    }
    sweepAfter_.reset();
    std::weak_ptr<DevToolsConn> conn = sweepConn_;
    lock.unlock();
    sweep(conn);
    lock.lock();
  }
}

void Engine::sweep(const std::weak_ptr<DevToolsConn>& weak) {
  auto conn = weak.lock();
  if (!conn) return;
  auto targets = conn->Call(ctx_.WithTimeout(std::chrono::seconds(20)), "Target.getTargets");
  if (!targets) return;
  std::vector<std::string> strays;
  // Popups of started tabs that still wait to be announced although their
  // opener's tab and their address are there: opener, target, address.
  std::vector<std::tuple<std::shared_ptr<EngineTab>, std::string, std::string>> due;
  {
    std::lock_guard lock(pagesMu_);
    auto tab = [&](const std::string& id) -> std::shared_ptr<EngineTab> {
      auto it = pages_.find(id);
      return it == pages_.end() ? nullptr : it->second.lock();
    };
    // A target or an opener of the browser's list that the engine tracks:
    // a tab, a popup on its way to one, or one whose announcement is still
    // on its way here (its opener is a tab).
    auto tracked = [&](const std::string& id) {
      return tab(id) || unstartedOpeners_.contains(id) || pendingPopups_.contains(id);
    };
    const auto infos = targets->find("targetInfos");
    for (const auto& t : infos != targets->end() && infos->is_array() ? *infos : core::Json::array()) {
      const std::string id = core::TextField(t, "targetId"), openerID = core::TextField(t, "openerId");
      if (core::TextField(t, "type") != "page" || openerID.empty() || tab(id)) continue;
      if (!tracked(id) && !tracked(openerID)) {
        strays.push_back(id);
        continue;
      }
      auto opener = tab(openerID);
      const std::string url = core::TextField(t, "url");
      if (!opener || url.empty()) continue;
      if (auto pending = pendingPopups_.find(id); pending != pendingPopups_.end() && pending->second == openerID) {
        pendingPopups_.erase(pending);
      } else if (auto queue = unstartedOpeners_.find(openerID); queue != unstartedOpeners_.end()) {
        if (std::erase_if(queue->second, [&](const auto& q) { return q.first == id; }) == 0) continue;
      } else {
        continue;
      }
      unstartedOpeners_.try_emplace(id);
      due.emplace_back(std::move(opener), id, url);
    }
  }
  for (const auto& id : strays) {
    platform::Devf("browser", "closing page {}, which no tab holds", id);
    conn->Post("Target.closeTarget", {{"targetId", id}});
  }
  for (const auto& [opener, id, url] : due) {
    if (!opener->Life().Done()) {
      opener->popup(id, url);
    } else {
      conn->Post("Target.closeTarget", {{"targetId", id}});
    }
  }
}

core::Result<std::vector<std::string>> Engine::pageTargets(const core::Context& ctx) const {
  std::shared_ptr<DevToolsConn> conn;
  {
    std::lock_guard lock(mu_);
    if (run_) conn = run_->conn();
  }
  if (!conn) return std::vector<std::string>{};
  auto targets = conn->Call(ctx, "Target.getTargets");
  if (!targets) return core::Unexpected(targets.error());
  std::vector<std::string> out;
  std::lock_guard lock(pagesMu_);
  const auto infos = targets->find("targetInfos");
  for (const auto& t : infos != targets->end() && infos->is_array() ? *infos : core::Json::array()) {
    const std::string id = core::TextField(t, "targetId");
    if (core::TextField(t, "type") == "page" && !ownTargets_.contains(id)) out.push_back(id);
  }
  return out;
}

// ---------------------------------------------------------------------------

std::shared_ptr<Session> NewBrowserSession(const std::shared_ptr<Engine>& engine) {
  auto s = std::make_shared<Session>();
  s->engine = engine;
  s->ctx = engine->Ctx().WithCancel();
  return s;
}

core::Status Session::start() {
  const std::uint64_t seen = engine->attempts();
  std::lock_guard lock(mu_);
  // A session whose browser quit starts again on the next one, and so does
  // one whose browser failed to start before this call.
  if (once_ && !err_ && root_ && !root_->Alive() && !ctx.Done()) once_ = false;
  if (once_ && err_ && engineFailed_ && engine->attempts() == seen && !ctx.Done()) {
    once_ = false;
    err_.reset();
  }
  if (once_) {
    if (err_) return core::Unexpected(*err_);
    return {};
  }
  once_ = true;
  if (auto e = ctx.Err()) {
    err_ = *e;
    return core::Unexpected(*err_);
  }
  engineFailed_ = false;
  if (auto st = engine->start(seen); !st) {
    err_ = st.error();
    engineFailed_ = true;
    return st;
  }
  std::lock_guard elock(engine->mu_);
  if (auto e = ctx.Err()) {
    err_ = *e;
    return core::Unexpected(*err_);
  }
  if (!engine->run_) {
    err_ = core::Error("Browser is not running");
    return core::Unexpected(*err_);
  }
  root_ = engine->run_->conn();
  nativeTarget_ = engine->run_->nativeTarget;
  userAgent_ = engine->userAgent_;
  metadata_ = engine->metadata_;
  return {};
}

bool Session::takePopup(const std::string& target) {
  std::lock_guard lock(mu_);
  if (popups_.size() >= kMaxOpenPopups && !popups_.contains(target)) return false;
  popups_.insert(target);
  return true;
}

void Session::popupClosed(const std::string& target) {
  std::lock_guard lock(mu_);
  popups_.erase(target);
}

std::string Session::userAgent() const {
  std::lock_guard lock(mu_);
  return userAgent_;
}

core::Json Session::metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

std::shared_ptr<DevToolsConn> Session::root() const {
  std::lock_guard lock(mu_);
  return root_;
}

// ---------------------------------------------------------------------------

namespace {

core::Status clearData(const std::shared_ptr<Engine>& engine) {
  std::string profile = ProfileDir();
  if (profile.empty()) return {};
  std::shared_ptr<EngineTab> live;
  if (engine) {
    for (auto& p : engine->pages()) {
      if (!p->Life().Done() && !p->targetID().empty()) {
        live = p;
        break;
      }
    }
  }
  if (live) {
    (void)platform::WriteFileAtomic(markerPath(profile), "", 0600);
    core::Context ctx = live->Life().WithTimeout(std::chrono::seconds(20));
    auto conn = live->session()->root();
    std::vector<std::string> origins;
    std::set<std::string> seen;
    if (auto cookies = conn->Call(ctx, "Storage.getCookies"); cookies) {
      const auto list = cookies->find("cookies");
      for (const auto& c : list != cookies->end() && list->is_array() ? *list : core::Json::array()) {
        std::string domain = core::TextField(c, "domain");
        if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        for (const char* scheme : {"https://", "http://"}) {
          std::string origin = scheme + domain;
          if (seen.insert(origin).second) origins.push_back(origin);
        }
      }
    }
    core::Status result;
    if (auto r = conn->Call(ctx, "Storage.clearCookies"); !r) result = core::Unexpected(r.error());
    if (result) {
      // The cache is cleared through a tab's session.
      std::string session;
      std::string target = live->targetID();
      auto attached = conn->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
      if (attached) session = core::TextField(*attached, "sessionId");
      auto r = conn->Call(ctx, "Network.clearBrowserCache", core::Json::object(), session);
      if (!r) result = core::Unexpected(r.error());
      if (!session.empty()) conn->Post("Target.detachFromTarget", {{"sessionId", session}});
    }
    if (result) {
      for (const auto& origin : origins) {
        (void)conn->Call(ctx, "Storage.clearDataForOrigin", {{"origin", origin}, {"storageTypes", "all"}});
      }
    }
    platform::Devf("browser", "browser data cleared (running; the profile goes at the next start): {}",
                   result ? std::string("<nil>") : result.error().Message());
    return result;
  }
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ec.clear();
    fs::remove_all(profile, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  platform::Devf("browser", "browser data cleared (not running): {}", ec ? ec.message() : std::string("<nil>"));
  if (ec) return core::Failure("remove " + profile + ": " + ec.message());
  return {};
}

}  // namespace

core::Status ClearData(const std::shared_ptr<Engine>& engine) {
  return ReadingBrowser([&] { return clearData(engine); });
}

}  // namespace corvel::browser
