// One browser tab over the DevTools protocol: its start, events, log, the
// action gate every DevTools action passes, user input, background jobs,
// the screencast and the operations the agent's tools drive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browser/devtools.h"
#include "browser/engine.h"
#include "browser/image.h"
#include "browser/local_file.h"
#include "browser/page.h"

namespace corvel::browser {

// The error of an action on a tab that has closed.
inline constexpr char kClosedTab[] = "Browser tab is closed";
// The error of an action on a tab whose page crashed, until it loads again.
inline constexpr char kCrashedTab[] = "The page crashed; reload it to continue.";
// The error of an action on a tab whose page did not answer within the
// action limit, until it answers again or is reloaded.
inline constexpr char kHungTab[] =
    "The page does not answer (a script of it may run without end); reload it to continue.";

// Decodes standard (padded) base64; nullopt for a character outside it.
std::optional<std::string> DecodeBase64(std::string_view text);
// Standard (padded) base64 of `bytes`.
std::string EncodeBase64(std::string_view bytes);

// Decodes a PNG into RGBA; nullopt when it is not a readable PNG. The
// picture may be made in `buffer` (the pixels of a frame gone by), whose
// memory is then reused.
std::optional<Image> DecodePNG(std::string_view bytes, std::vector<std::uint8_t> buffer = {});

// Normalises a typed address (see Navigate).
core::Result<std::string> URL(std::string_view typed);
// The local path of a file: address (percent escapes decoded), or nullopt
// for any other address.
std::optional<std::string> LocalFilePath(std::string_view address);

// A key chord split into key text and DevTools modifier bits.
struct KeyChord {
  std::u32string keys;
  std::vector<int> modifiers;
};
KeyChord browserKeyChord(std::string_view chord);
// The params of Input.dispatchKeyEvent that press and release the key of
// `key` (a character, or a key of NamedKey) with the DevTools modifier bits.
std::vector<core::Json> keyEvents(char32_t key, int modifiers);
// The key events of every key of a chord, in order, with its modifiers.
std::vector<core::Json> chordEvents(std::string_view chord);
// The key of a toolkit key name ("Up", "Prior", "KP_Enter"…), "" when none.
std::u32string NamedKey(std::string_view name);

class phoneWatcher;

// A DevTools action run in a tab's context.
using Action = std::function<core::Status(const core::Context& ctx, const Target& target)>;
// A background job.
class DevToolsPage;
// A background job, run on the tab's own job task with the tab's life as
// its context. The job is handed the tab: it holds no reference of its own,
// so the tab (which joins its tasks when it goes) is never released on it.
using Job = std::function<core::Status(const core::Context& ctx, DevToolsPage& page)>;

class DevToolsPage : public Page, public EngineTab, public std::enable_shared_from_this<DevToolsPage> {
 public:
  ~DevToolsPage() override;

  // Owner's hooks; set after NewBrowserPage and before Start.
  std::function<void(const Image&)> OnFrame;
  std::function<void(const Info&)> OnChange;
  std::function<void()> OnLogs;
  std::function<void(double x, double y)> OnCursor;
  // A popup the page opened, for the owner to make a tab of. A tab opens
  // at most kMaxPopups in its life, and a session's tabs hold at most
  // Session::kMaxOpenPopups at once: a popup past either is closed, and the
  // opener's log says so.
  static constexpr int kMaxPopups = 20;
  std::function<void(const std::string& target, const std::string& url)> OnPopup;
  std::function<void()> OnClosed;
  // Attach to this existing target (a popup's) instead of opening one; a
  // host that owns the browser opens a view for the tab all the same.
  std::string AttachTarget;
  // Decides whether the tab may load the local file at `path`: `answer`
  // with ok loads it, with an error refuses it. Every file: request of the
  // tab comes here (its own navigations and a script's, links, redirects,
  // history steps, frames and subresources), a popup's from its first
  // request on, also those made before its tab started (they wait for it).
  // Called on a task of the tab's own, one path at a time; `answer` may be
  // called later from any task (after the user answered), at most once.
  // Requests for a path already being decided wait for that answer; others
  // go on meanwhile. An answer given as `lasting` (the user's own) stands
  // for the tab's life for the file it was given about: the one the tab
  // opened for the request that asked, by device and inode, whatever name
  // later leads to it; any other holds for the requests that waited on it,
  // and the next request asks again. The tab answers each request from the
  // file it opened for it (the browser opens nothing by name but a folder
  // listing, at an address ending in "/"); a file it cannot open fails.
  // Set before Start; unset, files load unchecked.
  using FenceAnswer = std::function<void(core::Status answer, bool lasting)>;
  std::function<void(const core::Context& ctx, const std::string& path, FenceAnswer answer)> FileFence;
  // Judges every file: request of the tab before any answer the tab
  // remembers, and before FileFence: `opened` is the descriptor the tab
  // opened for `path` and answers the request from (-1 when it could not
  // be opened). An error refuses the request at once, and the tab's log
  // says why. Called on the same task as FileFence; set before Start.
  std::function<core::Status(const std::string& path, int opened)> FileRefusal;

  std::shared_ptr<Session> session() const override { return session_; }
  const core::Context& Life() const override { return life_; }

  // Starts the tab; run on a task of its own right after NewBrowserPage.
  void Start();
  // Runs Start on a task of the tab's own, joined when the tab goes.
  void StartAsync();
  // Runs the actions in the tab's context, one caller at a time, with a
  // 30-second limit that also ends with `ctx`.
  core::Status Run(const core::Context& ctx, const std::vector<Action>& actions = {});
  void Async(Job job);
  void Pointer(double x, double y, std::int64_t buttons);
  // Queues one input event (the params of Input.dispatchMouseEvent or
  // Input.dispatchKeyEvent, with "method" naming which).
  void Input(core::Json event);
  void SetVisible(bool shown);
  void Close();
  // Lets the tab load the file at `path` (the file it is now) without
  // asking its fence (its owner asked, or the user typed the address);
  // FileRefusal still judges it.
  void AllowFile(const std::string& path);

  // Remote viewers (browser/phone.h). A new viewer gets the last frame of
  // its form and the current state at once; a viewer that changes what the
  // screencast must send (the first one, the first lossless one, the last
  // one...) starts, changes or stops it. The stop function is effective once.
  std::pair<std::shared_ptr<phoneWatcher>, std::function<void()>> watch(bool lossless);
  // Hands the current state, and the frames when given (a new frame's JPEG
  // and, when the browser sent PNG, the PNG), to every viewer. Returns the
  // frame count, which numbers a new frame.
  std::uint64_t toPhones(std::shared_ptr<const std::string> jpeg, std::shared_ptr<const std::string> raw);
  // Hands the JPEG made of frame `number` (see toPhones) to the JPEG
  // viewers, unless a newer frame's JPEG went out already.
  void jpegToPhones(std::shared_ptr<const std::string> jpeg, std::uint64_t number);
  std::string phoneStateJSON() const;
  bool phonesWatching() const;
  bool needsPhoneJPEG() const;
  // Starts or stops the screencast as visibility and viewers ask.
  void restream();
  // Checks a "navigate" address at once and navigates in the background
  // (45 s); later failures go to the tab's log.
  core::Status NavigateSoon(std::string_view action, std::string_view address);
  // Screencast frames the frame loop handed on so far (to the desktop and
  // the lossless viewers at once; the JPEG viewers' form follows).
  std::uint64_t frameCount() const;
  // Screencast frames the browser sent so far (the frame loop skips to the
  // newest when it falls behind, so this may run ahead of frameCount).
  std::uint64_t screencastFrameCount() const;

  // Page
  Info Snapshot() const override;
  core::Status Ready(const core::Context& ctx) override { return Run(ctx); }
  void AddLog(std::string_view level, std::string_view text, std::string_view source) override;
  std::vector<browserLog> LogSnapshot(long long after) const override;
  core::Status Navigate(const core::Context& ctx, std::string_view action, std::string_view url) override;
  core::Result<std::string> Evaluate(const core::Context& ctx, std::string_view expression) override;
  core::Status Resize(const core::Context& ctx, int width, int height, bool mobile, bool adaptive,
                      std::optional<double> pixel_ratio) override;
  core::Status Interact(const core::Context& ctx, std::string_view action, std::string_view selector,
                        std::string_view text, double x, double y, double delta_x, double delta_y) override;
  core::Result<core::ImagePart> Capture(const core::Context& ctx, bool full_page) override;

  // Fits the viewport to a screen: the pixel ratio becomes `ratio` and an
  // adaptive viewport takes width x height (clamped to the allowed range);
  // the other fields stay as the tab has them when its turn in the action
  // queue comes, so a resize that lands while this one waits is kept.
  core::Status Fit(const core::Context& ctx, int width, int height, double ratio);

  // EngineTab
  void change(const std::function<void(Info&)>& edit) override;
  std::string targetID() const override;
  void popup(const std::string& target, const std::string& url) override;
  void fileRequest(const std::string& request, const std::string& url) override;
  void targetClosed() override;
  void browserGone(const std::string& why) override;
  void frontTaken() override;
  bool loading() const;
  // The latest PNG screencast frame as the browser sent it.
  std::string nativeFrame() const;
  // The JPEG form of the latest frame, made for remote viewers (or null).
  std::shared_ptr<const std::string> phoneFrame() const;

 private:
  friend std::shared_ptr<DevToolsPage> NewBrowserPage(const std::shared_ptr<Session>& session, Info info);
  DevToolsPage() = default;

  // What the screencast sends: nothing, PNG frames (the desktop shows the
  // tab, or a viewer wants lossless frames), or JPEG frames at most the
  // viewers' width (only JPEG viewers watch). Needs mu_.
  enum class Screencast { Off, PNG, PhoneJPEG };
  Screencast screencastLocked() const;
  Screencast streaming_ = Screencast::Off;  // as last started; only stream() uses it

  // Run; `revives`: a reload or navigation, which a crashed or silent page
  // lets through (a silent page's script is stopped first) and which clears
  // those marks when it succeeds.
  core::Status run(const core::Context& ctx, const std::vector<Action>& actions, bool revives);
  core::Status startSteps();
  // Records a failed start: one that failed before the tab had a target is
  // tried again by the next action (startAgain).
  void startFailed(const core::Error& error);
  core::Status startAgain();
  // After the target is attached: the tab joins the engine's tabs and loads
  // its address.
  void attached();
  // Starts the tab's loops (the job loop too, unless it runs already) and
  // its first chores.
  void running(bool jobs);
  // Sets the viewport to `edit` of the state as it stands in the action
  // queue, and records it.
  core::Status resizeTo(const core::Context& ctx, const std::function<Info(const Info&)>& edit);
  void event(const std::string& method, const core::Json& params);
  void mainLoading(const std::string& frame, bool loading);
  void stream();
  void refreshTitle();
  enum class Chore { Stream, Title };
  void chore(Chore kind);
  void frameLoop(std::stop_token st);
  void encodeLoop(std::stop_token st);
  void inputLoop(std::stop_token st);
  void jobLoop(std::stop_token st);
  void choreLoop(std::stop_token st);
  void fenceLoop(std::stop_token st);
  // Records the fence's answer about a path and answers the requests that
  // waited for it.
  void fenceAnswered(const std::string& path, core::Status answer, bool lasting);
  struct PausedFile;
  // Answers a paused file: request the fence let through from the file
  // opened for it, or fails it; logs why it fails.
  void answerFile(const PausedFile& request, const core::Status& allowed);
  // Continues or fails a paused file: request unchecked.
  void answerFile(const std::string& request, bool allowed);
  // A failed load of `address` reports the fence's last refusal of its
  // file, or the files whose answer the page still waits for.
  core::Status fenced(const std::string& address, core::Status result) const;
  void wakeInput();
  core::Result<std::pair<double, double>> point(const core::Context& ctx, std::string_view selector, double x,
                                                double y);
  void cursor(double x, double y);
  core::Status key(const core::Context& ctx, std::string_view chord);
  core::Status runJS(const core::Context& ctx, std::string_view expression, std::string& out);

  std::shared_ptr<Session> session_;
  core::Context life_;
  Signal ready_;
  std::optional<Target> ctx_;  // set once by Start before ready
  LoadWatch loads_;

  // The gate.
  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  bool gateBusy_ = false;

  // Jobs.
  std::mutex jobsMu_;
  std::condition_variable_any jobsCv_;
  std::deque<Job> jobs_;

  // Input.
  std::mutex inputMu_;
  std::condition_variable_any inputCv_;
  std::deque<core::Json> inputs_;
  std::optional<core::Json> move_;
  bool inputWake_ = false;

  // Frames: the newest one not yet handled.
  mutable std::mutex framesMu_;
  std::condition_variable_any framesCv_;
  std::optional<std::string> frame_;
  std::uint64_t screencastFrames_ = 0;

  // The JPEG viewers' side of PNG frames: the newest decoded frame not yet
  // made into their JPEG, and its number. The frame loop decodes each frame
  // once for the desktop and the viewers, and goes on to the next while
  // this one is scaled and encoded on a task of its own.
  std::mutex encodeMu_;
  std::condition_variable_any encodeCv_;
  std::shared_ptr<const Image> toEncode_;
  std::uint64_t toEncodeOf_ = 0;
  // The pixels of decoded frames no one holds any more, for the next ones
  // (a fresh frame-sized buffer costs a page fault per page).
  struct SpareBuffers {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> free;
  };
  std::shared_ptr<SpareBuffers> spares_ = std::make_shared<SpareBuffers>();

  // Short tasks (title refreshes, screencast changes), one after another.
  std::mutex choresMu_;
  std::condition_variable_any choresCv_;
  std::deque<Chore> chores_;  // each kind at most once

  // The file fence: paused file: requests and the fence's answers in
  // arrival order, the answers that stand (an empty error: allowed) by the
  // file they were given about, the last answer about each path (for a
  // failed load's report), and the requests waiting for the answer about
  // their path with the file the asking one opened. The fence's answer
  // functions share it: they may be called after the tab has gone.
  struct FenceItem {
    std::string id{}, url{};             // a paused request,
    std::string path{};                  // or the answer about a path
    std::optional<core::Status> answer{};
    bool lasting = false;
  };
  struct PausedFile {
    std::string id, url, path;
    std::shared_ptr<const LocalFile> file;
  };
  struct Asking {
    FileIdentity file;
    std::vector<PausedFile> requests;
  };
  struct Fence {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<FenceItem> queue;
    std::map<FileIdentity, core::Status> lasting;
    std::map<std::string, core::Status> last;
    std::map<std::string, Asking> waiting;
  };
  const std::shared_ptr<Fence> fence_ = std::make_shared<Fence>();

  // Main-frame navigations, counted for back and forward.
  std::mutex navMu_;
  std::condition_variable_any navCv_;
  std::uint64_t navigations_ = 0;

  mutable std::mutex mu_;
  Info info_;
  std::uint64_t titlesHeard_ = 0;  // under mu_: titles the page's watcher reported
  std::deque<browserLog> logs_;
  long long logIndex_ = 0;
  bool visible_ = false;
  std::vector<std::shared_ptr<phoneWatcher>> phones_;
  std::shared_ptr<const std::string> nativeFrame_;
  std::shared_ptr<const std::string> phoneFrame_;
  std::uint64_t frameCount_ = 0;
  std::uint64_t phoneFrameOf_ = 0;  // the frame count phoneFrame_ was made from
  bool loading_ = false;
  std::string mainFrame_;
  double cursorX_ = 0, cursorY_ = 0;
  bool cursorShown_ = false;
  bool closed_ = false;
  std::string gone_;  // why the browser under the tab is gone, once it is
  // The page's renderer crashed and nothing has loaded since; the action
  // holding the gate, if any, runs in `running_`.
  bool crashed_ = false;
  bool hung_ = false;         // an action got no answer within the limit
  bool startFailed_ = false;  // the start failed before the tab had a target
  std::mutex startMu_;        // one start again at a time
  int popupsOpened_ = 0;
  std::optional<core::Context> running_;

  std::once_flag closeOnce_;
  std::mutex threadsMu_;
  std::vector<std::jthread> threads_;
};

// A new tab of the session with the record's defaults filled in.
std::shared_ptr<DevToolsPage> NewBrowserPage(const std::shared_ptr<Session>& session, Info info);

}  // namespace corvel::browser
