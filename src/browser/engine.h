// The browser engine: one Chromium-family browser per program, driven over
// the DevTools protocol. The engine launches the browser when the first tab
// starts (or connects to a browser that a native host owns), keeps it while
// any tab is open and closes it after the last tab. A Session is the tabs of
// one conversation; its tabs are pages (browser/tab.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "browser/devtools.h"
#include "browser/page.h"
#include "core/context.h"
#include "core/core.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::platform {
class Command;
}

namespace corvel::browser {

class Session;

// What the engine asks of a started tab (DevToolsPage, browser/tab.h): its
// listener hands a tab the browser's events about its target, and
// ClearData reaches the browser through a live tab.
class EngineTab {
 public:
  virtual ~EngineTab() = default;
  virtual std::shared_ptr<Session> session() const = 0;
  // Ended when the tab closes.
  virtual const core::Context& Life() const = 0;
  // The target's identifier once started ("" before).
  virtual std::string targetID() const = 0;
  // Edits the tab's record (address and title the browser reported).
  virtual void change(const std::function<void(Info&)>& edit) = 0;
  // The page opened a popup: a new target at `url`.
  virtual void popup(const std::string& target, const std::string& url) = 0;
  // A file: request of the tab's target or of one of its frames, paused
  // until the tab continues or fails it on the browser's own session.
  virtual void fileRequest(const std::string& request, const std::string& url) = 0;
  // The browser closed the tab's target.
  virtual void targetClosed() = 0;
  // The browser quit under the tab: `why` says so to whoever uses it next.
  virtual void browserGone(const std::string& why) = 0;
  // Another tab was brought to the front: a tab whose screencast is on
  // takes the front back (a tab behind another draws nothing).
  virtual void frontTaken() = 0;
};

// A browser that another process owns (a phone's WebView), reached over the
// DevTools protocol. Tab identifiers are Info identifiers.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  virtual core::Result<core::ImagePart> Capture(const core::Context& ctx, const std::string& tab, bool full) = 0;
  virtual core::Status Close(const core::Context& ctx, const std::string& tab) = 0;
  // The DevTools WebSocket address and the target that becomes the root.
  virtual core::Result<std::pair<std::string, std::string>> Connect(const core::Context& ctx) = 0;
  // Opens a view for the tab; returns the DevTools target that shows it.
  virtual core::Result<std::string> Open(const core::Context& ctx, const Info& info) = 0;
  virtual core::Status Resize(const core::Context& ctx, const Info& info) = 0;
  virtual core::Status Stop(const core::Context& ctx) = 0;
};

// A one-time signal.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // True when fired within the timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Waits until fired or the token is requested; true when fired.
  bool Wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

// The profile folder override the server sets before making its engine;
// empty uses the configuration folder's "corvel/browser".
extern std::string profileDirOverride;

// The profile folder, or "" when the user has no configuration folder.
std::string ProfileDir();
// The browser to launch, or "" when none is found.
std::string browserExecutable();
// The environment variable that marks a launched browser, so that the
// processes it starts can be told from others: "CORVEL_BROWSER=<pid>-<n>",
// <pid> being this process.
inline constexpr const char* kBrowserMark = "CORVEL_BROWSER";
// How the marks of this process's browsers begin: "CORVEL_BROWSER=<pid>-".
std::string BrowserMarkPrefix();
// The address check of a native host: http, https or exactly about:blank.
core::Status nativeURL(std::string_view address);

// The command-line flags of a launch, in the launch's order of entries (a
// later entry for a flag replaces an earlier one). An empty value means a
// switch that is on.
struct LaunchFlags {
  std::vector<std::pair<std::string, std::string>> entries;
  void Set(const std::string& name, std::string value);
  void Remove(const std::string& name);
  const std::string* Find(const std::string& name) const;
  // "--name=value" and "--name" for each flag.
  std::vector<std::string> Args() const;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::shared_ptr<NativeHost> Native;  // set before the first page starts
  double Scale = 0;                    // above 1: the browser's device scale factor

  // Ends the engine for good: every session, page and browser run.
  void Cancel();
  const core::Context& Ctx() const { return ctx_; }

  // Launches (or connects) once per run and returns the run's error. A
  // start that failed before this call was asked for (`asked`: the count of
  // starts tried then, by default now) is tried again; calls that waited
  // for a start that failed share its error.
  core::Status start(std::optional<std::uint64_t> asked = std::nullopt);
  // The starts tried so far.
  std::uint64_t attempts() const { return attempts_.load(); }
  // Stops the browser when no page is open.
  void stopIfIdle();
  // Runs stopIfIdle on a task the engine owns.
  void scheduleStopIfIdle();
  // Waits (at most 4 s) until the local browser has shut down.
  void WaitClosed();

  // The flags of the next launch (without the user agent); for tests.
  LaunchFlags launchFlags(const std::string& executable, const std::string& profile) const;
  // The command line of the last real launch; for tests.
  std::vector<std::string> lastCommandLine() const;
  // The process group of the running local browser, or 0.
  int browserGroup() const;

  // Every started tab by target identifier.
  std::shared_ptr<EngineTab> pageFor(const std::string& target) const;
  void addPage(const std::string& target, std::weak_ptr<EngineTab> page);
  // Removes the tab and its frames.
  void removePage(const std::string& target, const EngineTab* page);
  std::vector<std::shared_ptr<EngineTab>> pages() const;
  // The page targets of the running browser as it lists them, its own
  // first page left out: with every page a page opened held by a tab or
  // closed, the targets of the tabs.
  core::Result<std::vector<std::string>> pageTargets(const core::Context& ctx) const;
  // The frames of a tab, the main frame (whose identifier is the target's)
  // from before the tab attaches: their file: requests go to the tab.
  void addFrame(const std::string& frame, std::weak_ptr<EngineTab> page);
  void removeFrame(const std::string& frame);

  std::atomic<long long> refs{0};

 private:
  friend std::shared_ptr<Engine> NewBrowserEngine(const core::Context& parent);
  friend class Session;
  friend core::Status ClearData(const std::shared_ptr<Engine>& engine);
  Engine() = default;

  struct Run;  // one browser run's launch state
  core::Status launchLocked();
  core::Status connectLocked();
  void listen(const std::string& method, const core::Json& params, const std::weak_ptr<DevToolsConn>& conn);
  // Hands a paused file: request to the tab of its frame, or holds it until
  // a tab claims the frame.
  void fileRequest(const core::Json& params, const std::weak_ptr<DevToolsConn>& conn);
  // Fails the held requests that no tab claimed in time.
  void expireHeld(std::stop_token st);
  // Asks the browser to close a page no tab holds.
  static void closeTarget(const std::weak_ptr<DevToolsConn>& conn, const std::string& target);
  // After a burst of new pages (or of pages left without a tab): the
  // browser's own target list is read, and every page a page opened that
  // no tab holds, or is about to, is closed. Needs pagesMu_.
  void scheduleSweepLocked(const std::weak_ptr<DevToolsConn>& conn);
  void sweepLoop(std::stop_token st);
  void sweep(const std::weak_ptr<DevToolsConn>& conn);
  void resetRunLocked();
  // The browser of `run` quit without being asked, or its connection to a
  // host's browser ended: its tabs fail with the reason, and the next start
  // launches (or connects) again.
  void browserExited(const Run* run);

  core::Context ctx_;
  mutable std::mutex mu_;
  core::Context runCtx_;
  bool once_ = false;
  std::atomic<std::uint64_t> attempts_{0};
  std::shared_ptr<Run> run_;  // the current run's browser, connection and watcher
  std::optional<core::Error> err_;
  std::string userAgent_;
  core::Json metadata_;  // null when absent
  std::shared_ptr<Signal> closed_;
  std::vector<std::string> lastCommandLine_;

  mutable std::mutex pagesMu_;
  std::map<std::string, std::weak_ptr<EngineTab>> pages_;
  std::map<std::string, std::weak_ptr<EngineTab>> frames_;
  // Popups whose address was still empty when they were announced: target
  // to opener.
  std::map<std::string, std::string> pendingPopups_;
  // Popups announced to their opener's tab whose own tab has not started
  // yet: the popups each opened meanwhile (target, address), announced to
  // it once its tab starts.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> unstartedOpeners_;
  // File: requests of frames no tab has claimed yet (a popup's before its
  // tab started, a new frame's before its tab heard of it).
  struct HeldRequest {
    std::string id, url, frame;
    std::weak_ptr<DevToolsConn> conn;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<HeldRequest> held_;
  std::condition_variable_any heldCv_;
  // The targets the browser made itself at launch (its first page).
  std::set<std::string> ownTargets_;
  // The next sweep of the target list: when, and over which connection.
  std::optional<std::chrono::steady_clock::time_point> sweepAfter_;
  std::weak_ptr<DevToolsConn> sweepConn_;
  std::condition_variable_any sweepCv_;
  // Runs whose browser quit by itself, joined when the engine goes or the
  // next browser starts (their watchers end themselves).
  std::vector<std::shared_ptr<Run>> exited_;

  std::mutex idleMu_;
  struct IdleTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<IdleTask> idleTasks_;

  std::jthread sweeper_;  // started with the first sweep; joined before the state it reads
  std::jthread expiry_;  // started with the first held request; last, so it is joined first
};

std::shared_ptr<Engine> NewBrowserEngine(const core::Context& parent);

// Clears browsing data: in the running browser (and the profile folder at
// the next launch), or by removing the profile folder.
core::Status ClearData(const std::shared_ptr<Engine>& engine);

// The tabs of one conversation.
class Session : public std::enable_shared_from_this<Session> {
 public:
  std::shared_ptr<Engine> engine;
  core::Context ctx;
  int refs = 0;  // changed by NewBrowserPage and Close, from one thread or under the owner's lock

  core::Status start();

  // Counts a popup of one of the session's tabs among the open ones; false
  // when kMaxOpenPopups are open already. A popup stops counting when its
  // tab closes (popupClosed).
  static constexpr std::size_t kMaxOpenPopups = 50;
  bool takePopup(const std::string& target);
  void popupClosed(const std::string& target);

  std::string userAgent() const;
  core::Json metadata() const;
  std::shared_ptr<DevToolsConn> root() const;

 private:
  mutable std::mutex mu_;
  bool once_ = false;
  std::optional<core::Error> err_;
  std::shared_ptr<DevToolsConn> root_;
  std::string userAgent_;
  core::Json metadata_;
  std::string nativeTarget_;
  bool engineFailed_ = false;  // err_ is the browser's start's
  std::set<std::string> popups_;  // targets of the open popups
  friend class DevToolsPage;
};

std::shared_ptr<Session> NewBrowserSession(const std::shared_ptr<Engine>& engine);

}  // namespace corvel::browser
