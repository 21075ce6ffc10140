// The browser tab against real headless Chromium on pages the test writes,
// plus the pure pieces (typed addresses, key chords, the log) without it.
#include "browser/tab.h"

#include <sys/stat.h>

#include <png.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/fake_model_server.h"
#include "platform/process.h"
#include "kit/temp_dir.h"
#include "kit/eventually.h"
#include "kit/listening.h"
#include "platform/guardian.h"

namespace corvel::browser {
namespace {

using ::testing::HasSubstr;

// Processes whose process group is `group`, read from /proc.
int processesInGroup(int group) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; a name made of digits alone is a
    // process.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may exit between the directory listing and this read. Its file then gives no line,
    // and the process is skipped rather than treated as an error.
    if (!std::getline(stat, line)) continue;
    // The second field is the command name in parentheses, and that name may itself hold spaces
    // and parentheses, so the fields are counted from the last ")". In "12 (a) b) S 1 12" the
    // search stops after "b", and skipping ") " leaves "S 1 12": state S, parent 1, group 12.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie has already ended and merely waits for its parent to collect it, so it does not
    // count as a survivor.
    if (pgrp == group && state != "Z") ++n;
  }
  return n;
}

using testkit::Eventually;

// Table test of URL(), which needs no browser. A row with an empty err expects success and
// compares want; a row with an err expects that exact message, and its want is not looked at.
TEST(URLTest, NormalisesTypedAddresses) {
  struct Case {
    std::string typed, want, err;
  };
  // The rows cover the choices URL() makes. Surrounding spaces are dropped, a bare host gets https
  // but a loopback one gets http, and an absolute path becomes a file address with its space
  // written as %20. An address that already has an accepted scheme comes back unchanged, capitals
  // included. " JavaScript:alert(1)" shows that neither a leading space nor capitals carry a
  // scheme past the check.
  std::vector<Case> cases = {
      {"  example.com  ", "https://example.com", ""},
      {"", "about:blank", ""},
      {"localhost:8080/x", "http://localhost:8080/x", ""},
      {"127.0.0.1:3000", "http://127.0.0.1:3000", ""},
      {"[::1]:9000/", "http://[::1]:9000/", ""},
      {"about:blank", "about:blank", ""},
      {"data:text/html,<p>hi</p>", "data:text/html,<p>hi</p>", ""},
      {"/tmp/a b/x.html", "file:///tmp/a%20b/x.html", ""},
      {"HTTP://Example.com/Path", "HTTP://Example.com/Path", ""},
      {"https://", "", "Enter a valid URL"},
      {"ftp://example.com/f", "", "Use an http, https, file, data or about URL"},
      {"chrome://version", "", "Use an http, https, file, data or about URL"},
      {"javascript:1", "", "Use an http, https, file, data or about URL"},
      {" JavaScript:alert(1)", "", "Use an http, https, file, data or about URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = URL(c.typed);
    if (c.err.empty()) {
      // Has to be an ASSERT, because the next line dereferences the result. A failure here also
      // ends the test, so the rows after it are not tried.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Another scheme without "://" reads as a host with a bad port.
  auto mail = URL("mailto:someone");
  ASSERT_FALSE(mail.has_value());
  EXPECT_THAT(mail.error().Message(), HasSubstr("https://mailto:someone"));
}

// The expectations fix the modifier numbers: Ctrl gives 2 and Shift gives 8, listed in the order
// typed. Modifier names match in either case, as "ctrl+Enter" shows.
TEST(KeyChordTest, SplitsModifiersAndKeys) {
  auto k = browserKeyChord("Ctrl+Shift+T");
  // With Shift sent as a modifier, the letter itself goes out in lower case. In "Hyper+A" below,
  // the unknown modifier is dropped, no modifier is left and the A keeps its case.
  EXPECT_EQ(k.keys, U"t");
  EXPECT_EQ(k.modifiers, (std::vector<int>{2, 8}));
  k = browserKeyChord("ctrl+Enter");
  EXPECT_EQ(k.keys, U"\r");
  EXPECT_EQ(k.modifiers, std::vector<int>{2});
  k = browserKeyChord("Hyper+A");
  EXPECT_EQ(k.keys, U"A");
  EXPECT_TRUE(k.modifiers.empty());
  // Text without a "+" that names no key comes back whole, so it can be typed as it stands.
  k = browserKeyChord("Hello");
  EXPECT_EQ(k.keys, U"Hello");
  EXPECT_TRUE(browserKeyChord("").keys.empty());
  EXPECT_EQ(browserKeyChord("Prior").keys, NamedKey("Prior"));
  // A chord's key name matches in any case here, and PageUp and Prior give the same key. NamedKey,
  // asked directly, does not fold case, as the "up" check below shows.
  EXPECT_EQ(browserKeyChord("PAGEUP").keys, NamedKey("Prior"));
  EXPECT_EQ(NamedKey("KP_Enter"), U"\r");
  EXPECT_TRUE(NamedKey("up").empty());  // toolkit names are case-sensitive
}

// A page that never starts: its record, its log and its closed gate.
TEST(PageTest, DefaultsLogAndClosedGate) {
  // Nothing here calls Start, so no browser is needed. The record, the log and the job queue have
  // to work from construction on.
  auto engine = NewBrowserEngine(core::Context());
  auto session = NewBrowserSession(engine);
  auto page = NewBrowserPage(session, Info{});
  Info info = page->Snapshot();
  EXPECT_EQ(info.ID.size(), 16u);
  EXPECT_EQ(info.URL, "about:blank");
  EXPECT_EQ(info.Width, 1280);
  EXPECT_EQ(info.Height, 800);
  EXPECT_EQ(info.PixelRatio, 1);
  // Making a session with one page already counts as one use of the engine, though nothing was
  // launched. Closing the page below brings the count back to 0.
  EXPECT_EQ(engine->refs.load(), 1);

  // One entry more than the log keeps. Entry 1 falls out, so 500 remain, numbered 2 to 501:
  // indexes go on counting and are not reused. The last entry is 5000 characters long to show the
  // cut at 4000.
  for (int i = 1; i <= 501; ++i) page->AddLog("log", i == 501 ? std::string(5000, 'x') : "entry", "console");
  auto logs = page->LogSnapshot(0);
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs.front().Index, 2);
  EXPECT_EQ(logs.back().Index, 501);
  EXPECT_EQ(logs.back().Text, core::TruncateText(std::string(5000, 'x'), 4000));
  const std::string& t = logs.back().Time;  // hh:mm:ss.mmm
  // The form has 12 characters, with separators at positions 2, 5 and 8. Joined, they read "::.",
  // which checks the layout without depending on the clock.
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t.substr(2, 1) + t.substr(5, 1) + t.substr(8, 1), "::.");
  // The argument is the last index the caller has seen, and what comes back starts after it.
  // Having seen 501, the caller gets nothing new.
  EXPECT_TRUE(page->LogSnapshot(501).empty());

  // Jobs wait for the job loop; the 65th finds the queue full.
  for (int i = 0; i < 65; ++i) page->Async([](const core::Context&, DevToolsPage&) -> core::Status { return {}; });
  // Asking from 501 leaves out the 500 older entries. The first 64 jobs are queued in silence, so
  // the one line left is the warning for the 65th.
  auto busy = page->LogSnapshot(501);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].Level, "warn");
  EXPECT_EQ(busy[0].Text, "Input queue busy; try again.");
  EXPECT_EQ(busy[0].Source, "corvel");

  page->Close();
  EXPECT_EQ(engine->refs.load(), 0);
  // The page was the last one of its session, so closing it ends the session's context too.
  EXPECT_TRUE(session->ctx.Done());
  // Run is given no jobs at all, so the error can come from nothing but the closed gate in front
  // of them.
  auto st = page->Run(core::Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Browser tab is closed");
}

TEST(PageTest, StartWithoutBrowserRecordsTheError) {
  // Copied into a string, because the pointer getenv returns may no longer be valid after the
  // setenv below. PATH belongs to the whole process and is put back before the test ends.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto engine = NewBrowserEngine(core::Context());
  auto page = NewBrowserPage(NewBrowserSession(engine), Info{});
  // Start has no result to check here: the failure is left in the page's record, where the next
  // line reads it.
  page->Start();
  EXPECT_EQ(page->Snapshot().Error, "Install Chromium or Google Chrome to use browser tabs");
  // Every action tries the start again, and fails the same while no browser
  // is found.
  auto st = page->Navigate(core::Context(), "reload", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Install Chromium or Google Chrome to use browser tabs");
  // A remote viewer's navigation says so at once; a queued job still runs
  // and its failure reaches the log.
  auto soon = page->NavigateSoon("back", "");
  ASSERT_FALSE(soon.has_value());
  EXPECT_EQ(soon.error().Message(), "Install Chromium or Google Chrome to use browser tabs");
  // Async makes no such check: the job is queued, its Navigate tries the start again, and the
  // error it returns is written to the log by the job loop. That happens on another thread, hence
  // the polling below.
  page->Async([](const core::Context& ctx, DevToolsPage& p) { return p.Navigate(ctx, "reload", ""); });
  EXPECT_TRUE(Eventually([&] {
    auto logs = page->LogSnapshot(0);
    return !logs.empty() && logs.back().Text == "Install Chromium or Google Chrome to use browser tabs";
  }));
  ::setenv("PATH", path.c_str(), 1);
  page->Close();
  engine->WaitClosed();  // never launched: returns at once
}

// The input queue holds 256 events, and with no started tab nothing takes them out. Of the 300
// events the first 256 are queued, and each of the other 44 adds a warning to the log.
TEST(PageTest, InputToATabThatNeverStartsIsBounded) {
  auto engine = NewBrowserEngine(core::Context());
  auto page = NewBrowserPage(NewBrowserSession(engine), Info{});
  for (int i = 0; i < 300; ++i) {
    // Character events are not merged the way repeated wheel events at one point are, so each of
    // them takes a place in the queue.
    page->Input(core::Json{{"method", "Input.dispatchKeyEvent"}, {"type", "char"}, {"text", "a"}});
  }
  auto logs = page->LogSnapshot(0);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Text, "Input queue busy; try again.");
  page->Close();
}

// A loopback port that accepts connections and never answers: a navigation
// to it stays loading until it is cancelled.
class SilentPort {
 public:
  // Nothing here calls accept. The kernel completes connections for a listening socket by itself,
  // so the browser connects, sends its request and waits for a reply.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one. getsockname
    // below reads back which it was, so tests that run side by side do not clash.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A tab's fence that answers each path at once, as `decide` says.
template <class Decide>
auto FenceAtOnce(Decide decide) {
  // The answer is called before the fence returns, and its second argument, true, marks it as
  // lasting, so the tab may keep a refusal without asking again. `decide` is copied into the
  // fence, but whatever it captures by reference must live as long as the page can ask.
  return [decide](const core::Context& ctx, const std::string& path, const DevToolsPage::FenceAnswer& answer) {
    answer(decide(ctx, path), true);
  };
}

// One real browser for the tab operations.
class RealBrowserTest : public ::testing::Test {
 protected:
  // The order matters: the profile folder and HOME point into the test's folder before the engine
  // is made, so a browser launched by any test of this fixture starts with them.
  void SetUp() override {
    profileDirOverride = dir.path() + "/profile";
    // Downloads land in the home folder's Downloads: keep them in the test's.
    if (const char* home = std::getenv("HOME")) oldHome = home;
    ::setenv("HOME", (dir.path() + "/home").c_str(), 1);
    engine = NewBrowserEngine(core::Context());
    session = NewBrowserSession(engine);
  }
  // Closes the pages first, because an open page keeps the browser running, and then waits for the
  // browser to end before looking for leftovers. Some tests have closed their pages already, so
  // Close has to accept a second call.
  void TearDown() override {
    for (auto& p : pages) p->Close();
    engine->WaitClosed();
    int group = lastGroup;
    engine.reset();
    // Zero means no browser was noted. It must not be looked up: kernel threads report group 0 and
    // would be counted as survivors.
    if (group > 0) {
      // The group was killed; a member busy in the kernel may take a moment
      // to go, so look again for a few seconds before calling it a survivor.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (processesInGroup(group) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(processesInGroup(group), 0) << "chromium processes outlived the engine";
    }
    profileDirOverride.clear();
    ::setenv("HOME", oldHome.c_str(), 1);
  }

  std::shared_ptr<DevToolsPage> open(Info info) { return start(NewBrowserPage(session, std::move(info))); }
  // Starts a page made (and given its hooks) by the test.
  std::shared_ptr<DevToolsPage> start(std::shared_ptr<DevToolsPage> page) {
    // Noted before Start, so that TearDown closes the page even when the test stops at a failed
    // check right after it.
    pages.push_back(page);
    page->Start();
    // Read while the browser runs. Once it has stopped, browserGroup gives 0, and TearDown could
    // no longer tell which processes to look for.
    lastGroup = engine->browserGroup();
    return page;
  }

  // Writes the page and returns its address. Calling it again with the same name and text gives
  // the same address, which one test uses to compare against.
  std::string file(std::string_view name, std::string_view html) { return "file://" + dir.Write(name, html); }

  // Makes a started tab of each popup `opener` opens, its file fence
  // answering as `fence` decides, and adds it to `popups` under `mu`.
  template <class Decide>
  void tabsForPopups(DevToolsPage& opener, Decide fence, std::mutex& mu,
                     std::vector<std::shared_ptr<DevToolsPage>>& popups) {
    // The handler keeps references to `mu` and `popups`, so both must outlive the opener's
    // announcements. The new tabs are not added to `pages`; a test that wants TearDown to close
    // them adds them itself.
    opener.OnPopup = [this, fence, &mu, &popups](const std::string& target, const std::string& url) {
      auto p = NewBrowserPage(session, Info{.URL = url});
      // The target and the fence are set before the start, so the tab takes over the window the
      // browser has already opened and has its fence in place when its first file request is
      // judged.
      p->AttachTarget = target;
      p->FileFence = FenceAtOnce(fence);
      // The start runs in the background, so the opener's callback returns without waiting for it.
      // A tab found in `popups` may therefore still be starting, and tests poll what they expect
      // of it.
      p->StartAsync();
      std::lock_guard lock(mu);
      popups.push_back(p);
    };
  }

  // Declared first and so destroyed last: the folder with the profile and the pages goes after the
  // engine, session and pages that use it.
  testkit::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<DevToolsPage>> pages;
  int lastGroup = 0;
  std::string oldHome;
};

// Takes one tab through the operations a user or a tool has. The steps build on each other: the
// click sets the title "Clicked", which the download step expects to find unchanged, and the
// 3000-pixel body gives the scroll step room to move.
TEST_F(RealBrowserTest, DrivesATab) {
  core::Context ctx;
  std::string first = file("first.html",
                           "<title>First</title><body style='height:3000px'>"
                           "<button id=b onclick=\"document.title='Clicked'\" style='margin:20px'>Go</button>"
                           "<input id=i><a id=dl download='x.txt' href='data:text/plain,hello'>get</a>"
                           "<script>console.log('ready', 1)</script></body>");
  std::string second = file("second.html", "<title>Second</title><p>two</p>");
  auto page = open(Info{.URL = first, .Width = 800, .Height = 600});
  ASSERT_EQ(page->Snapshot().Error, "");
  // The title reaches the record by an event that may come after Start has returned, so it is
  // polled.
  ASSERT_TRUE(Eventually([&] { return page->Snapshot().Title == "First"; }));

  {
    SCOPED_TRACE("console log, JSON of each argument");
    ASSERT_TRUE(Eventually([&] {
      for (auto& l : page->LogSnapshot(0)) {
        if (l.Source == "console" && l.Text == "\"ready\" 1" && l.Level == "log") return true;
      }
      return false;
    }));
  }
  {
    SCOPED_TRACE("click and type change the page");
    // After the action come the selector, the text, a position and a scroll distance. With a
    // selector the position is not used, which is why zeros do.
    ASSERT_TRUE(page->Interact(ctx, "click", "#b", "", 0, 0, 0, 0).has_value());
    // Evaluate returns the value as JSON, so a string comes back inside quotes.
    EXPECT_EQ(*page->Evaluate(ctx, "document.title"), "\"Clicked\"");
    ASSERT_TRUE(page->Interact(ctx, "type", "#i", "", 0, 0, 0, 0).has_value());  // focuses the field
    ASSERT_TRUE(page->Interact(ctx, "type", "", "héllo", 0, 0, 0, 0).has_value());
    // Backspace takes the "o" off "héllo", and the X key then adds its letter, which gives
    // "héllX". The é shows that text beyond ASCII arrives whole.
    ASSERT_TRUE(page->Interact(ctx, "key", "", "Backspace", 0, 0, 0, 0).has_value());
    ASSERT_TRUE(page->Interact(ctx, "key", "", "X", 0, 0, 0, 0).has_value());
    EXPECT_EQ(*page->Evaluate(ctx, "document.querySelector('#i').value"), "\"héllX\"");
  }
  {
    SCOPED_TRACE("interaction errors");
    // The viewport is 800 by 600 and counts from 0, so x = 800 is the first column outside. The
    // move to 799,599 below is the last point inside.
    auto outside = page->Interact(ctx, "click", "", "", 800, 10, 0, 0);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().Message(), "Coordinates are outside the viewport");
    EXPECT_TRUE(page->Interact(ctx, "move", "", "", 799, 599, 0, 0).has_value());
    // The selector is looked up by a script in the page, so a missing element comes back as a
    // JavaScript error and carries that prefix.
    auto missing = page->Interact(ctx, "click", "#nope", "", 0, 0, 0, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().Message(), HasSubstr("JavaScript: "));
    EXPECT_THAT(missing.error().Message(), HasSubstr("Element not found"));
    EXPECT_EQ(page->Interact(ctx, "wave", "", "", 0, 0, 0, 0).error().Message(), "Unknown browser interaction");
    ASSERT_TRUE(page->Interact(ctx, "scroll", "", "", 10, 10, 0, 400).has_value());
    // The page scrolls some time after the wheel event was accepted, so the position is polled.
    EXPECT_TRUE(Eventually([&] { return *page->Evaluate(ctx, "window.scrollY > 0") == "true"; }));
  }
  {
    SCOPED_TRACE("evaluate");
    EXPECT_EQ(*page->Evaluate(ctx, "1 + 2"), "3");
    // A promise is waited for, and its result is returned rather than the promise.
    EXPECT_EQ(*page->Evaluate(ctx, "Promise.resolve(3)"), "3");
    EXPECT_EQ(*page->Evaluate(ctx, "({a: [1, 'x']})"), "{\"a\":[1,\"x\"]}");
    // undefined has no JSON form; the caller gets null and not an error.
    EXPECT_EQ(*page->Evaluate(ctx, "undefined"), "null");
    // Several statements with an await among them are accepted as well: the value is that of the
    // last expression, here the 5 that the timer hands back.
    EXPECT_EQ(*page->Evaluate(ctx, "let v = 5; await new Promise(r => setTimeout(() => r(v), 10))"), "5");
    auto thrown = page->Evaluate(ctx, "throw new Error('boom')");
    ASSERT_FALSE(thrown.has_value());
    EXPECT_THAT(thrown.error().Message(), ::testing::StartsWith("JavaScript: exception \"Uncaught\""));
    EXPECT_THAT(thrown.error().Message(), HasSubstr("Error: boom"));
    auto rejected = page->Evaluate(ctx, "Promise.reject(new Error('no'))");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_THAT(rejected.error().Message(), HasSubstr("Error: no"));
    // The script itself succeeds; what fails is turning an object that contains itself into JSON.
    // The error therefore must not claim that the page's JavaScript failed.
    auto cyclic = page->Evaluate(ctx, "(() => { const o = {}; o.o = o; return o; })()");
    ASSERT_FALSE(cyclic.has_value());
    EXPECT_THAT(cyclic.error().Message(), ::testing::Not(HasSubstr("JavaScript")));
  }
  {
    SCOPED_TRACE("screenshots");
    auto shot = page->Capture(ctx, false);
    ASSERT_TRUE(shot.has_value()) << shot.error().Message();
    EXPECT_EQ(shot->mime, "image/png");
    auto png = DecodeBase64(shot->data);
    ASSERT_TRUE(png.has_value());
    auto bytes = DecodePNG(*png);
    ASSERT_TRUE(bytes.has_value());
    // The pixel ratio is still 1 here, so the image has exactly the viewport's 800 by 600 pixels.
    EXPECT_EQ(bytes->width, 800);
    EXPECT_EQ(bytes->height, 600);
    // The browser's own PNG decodes to the pixels libpng reads from it.
    png_image reference{};
    reference.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&reference, png->data(), png->size()));
    // The format has to be set before the buffer is sized, because PNG_IMAGE_SIZE is computed from
    // it: 800 × 600 × 4 bytes = 1,920,000. Both decoders must agree on the RGBA order for the
    // comparison to mean anything.
    reference.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> want(PNG_IMAGE_SIZE(reference));
    ASSERT_TRUE(png_image_finish_read(&reference, nullptr, want.data(), 0, nullptr));
    EXPECT_TRUE(bytes->rgba == want);
    auto full = page->Capture(ctx, true);
    ASSERT_TRUE(full.has_value()) << full.error().Message();
    // A loose bound on purpose: how many bytes a PNG takes depends on what it shows, so the taller
    // image is merely required not to be much smaller.
    EXPECT_GT(full->data.size(), shot->data.size() / 2);
  }
  {
    SCOPED_TRACE("resize");
    // Values one step outside the limits, 239 wide and 2161 high, are refused. The two calls below
    // then use the limits themselves, 240 × 200 and 3840 × 2160, to show that these are still
    // allowed.
    EXPECT_EQ(page->Resize(ctx, 239, 800, false, false, std::nullopt).error().Message(),
              "Viewport must be 240–3840 × 200–2160 CSS pixels");
    EXPECT_EQ(page->Resize(ctx, 1280, 2161, false, false, std::nullopt).error().Message(),
              "Viewport must be 240–3840 × 200–2160 CSS pixels");
    ASSERT_TRUE(page->Resize(ctx, 240, 200, false, true, std::nullopt).has_value());
    EXPECT_EQ(*page->Evaluate(ctx, "[innerWidth, innerHeight]"), "[240,200]");
    ASSERT_TRUE(page->Resize(ctx, 3840, 2160, true, true, std::nullopt).has_value());
    Info info = page->Snapshot();
    EXPECT_EQ(info.Width, 3840);
    EXPECT_TRUE(info.Mobile);
    EXPECT_TRUE(info.Adaptive);
    // No ratio was given in that call, so the ratio stays at 1. The 2.0 given in the next call
    // reaches the page as devicePixelRatio.
    EXPECT_EQ(info.PixelRatio, 1);
    ASSERT_TRUE(page->Resize(ctx, 800, 600, false, false, 2.0).has_value());
    EXPECT_EQ(*page->Evaluate(ctx, "devicePixelRatio"), "2");
  }
  {
    SCOPED_TRACE("a download is refused and leaves the tab working");
    ASSERT_TRUE(page->Interact(ctx, "click", "#dl", "", 0, 0, 0, 0).has_value());
    // The title from the earlier click is still there, so the refused download neither replaced
    // the document nor left the tab unable to answer.
    EXPECT_EQ(*page->Evaluate(ctx, "document.title"), "\"Clicked\"");
    EXPECT_TRUE(Eventually([&] {
      return std::ranges::any_of(page->LogSnapshot(0), [](const browserLog& l) {
        return l.Text == "Download of x.txt refused: browser tabs save no files";
      });
    }));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/home/Downloads/x.txt"));
  }
  {
    SCOPED_TRACE("navigate, back and forward");
    ASSERT_TRUE(page->Navigate(ctx, "navigate", second).has_value());
    EXPECT_EQ(page->Snapshot().Title, "Second");
    EXPECT_EQ(page->Snapshot().URL, second);
    ASSERT_TRUE(page->Navigate(ctx, "back", "").has_value());
    EXPECT_TRUE(Eventually([&] { return page->Snapshot().URL == first; }));
    // A step past either end of the history counts as success and leaves the page where it is.
    ASSERT_TRUE(page->Navigate(ctx, "back", "").has_value());  // first entry: nothing happens
    ASSERT_TRUE(page->Navigate(ctx, "forward", "").has_value());
    EXPECT_TRUE(Eventually([&] { return page->Snapshot().URL == second; }));
    ASSERT_TRUE(page->Navigate(ctx, "forward", "").has_value());  // last entry
    EXPECT_EQ(page->Navigate(ctx, "sideways", "").error().Message(), "Unknown navigation action");
    // The address is a plain path without a scheme. It gets its file scheme first, and the load
    // then fails with the browser's own error name.
    auto missing = page->Navigate(ctx, "navigate", dir.path() + "/missing.html");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().Message(), HasSubstr("page load error net::ERR_FILE_NOT_FOUND"));
  }
  {
    SCOPED_TRACE("a shown tab streams decoded frames");
    std::mutex mu;
    std::optional<Image> frame;
    auto shown = NewBrowserPage(session, Info{.URL = second, .Width = 400, .Height = 300});
    pages.push_back(shown);
    // Set before Start. The frame loop calls it on its own thread, hence the mutex, and does so
    // while the tab is visible.
    shown->OnFrame = [&](const Image& im) {
      std::lock_guard lock(mu);
      // Copies the pixels, because the frame loop takes its buffer back for a later frame once the
      // last holder lets go of it.
      frame = im;
    };
    shown->Start();
    shown->SetVisible(true);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return frame.has_value();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(frame->width, 400);
    // Four bytes for each pixel: a 400 × 300 frame holds 480,000.
    EXPECT_EQ(frame->rgba.size(), static_cast<std::size_t>(frame->width) * frame->height * 4);
    // The frame loop hands the PNG to toPhones before it calls OnFrame, and toPhones keeps it even
    // with no viewer watching. So it is there once `frame` has a value.
    EXPECT_FALSE(shown->nativeFrame().empty());
  }
  {
    SCOPED_TRACE("network log");
    testkit::FakeModelServer server;
    // Navigate succeeds, since a page that answers with an error status has still loaded. The 404
    // shows up in the network log instead.
    ASSERT_TRUE(page->Navigate(ctx, "navigate", server.Origin() + "/missing").has_value());
    EXPECT_TRUE(Eventually([&] {
      for (auto& l : page->LogSnapshot(0)) {
        if (l.Source == "network" && l.Level == "error" && l.Text == "HTTP 404 " + server.Origin() + "/missing") {
          return true;
        }
      }
      return false;
    }));
  }
}

TEST_F(RealBrowserTest, PopupAndCrash) {
  // Each step waits for the browser's event; a busy machine makes it slow,
  // never absent.
  constexpr std::chrono::seconds kEvent(90);
  core::Context ctx;
  std::string target = file("popup.html", "<title>Popup</title>");
  std::string opener = file("opener.html", "<title>Opener</title>");
  auto page = open(Info{.URL = opener});
  std::mutex mu;
  std::string popupTarget, popupURL;
  page->OnPopup = [&](const std::string& t, const std::string& u) {
    std::lock_guard lock(mu);
    popupTarget = t;
    popupURL = u;
  };
  // The address goes through JSON so that it becomes a properly quoted string in the script. The
  // final 1 makes the result a plain number instead of the Window that window.open returns.
  ASSERT_TRUE(page->Evaluate(ctx, "window.open(" + core::Marshal(core::Json(target)) + "); 1").has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !popupTarget.empty();
  }, kEvent));
  EXPECT_EQ(popupURL, target);
  auto popup = NewBrowserPage(session, Info{.URL = popupURL, .Adaptive = true});
  // Tells the page to take over the window the browser has already opened for the popup, rather
  // than to open one of its own.
  popup->AttachTarget = popupTarget;
  pages.push_back(popup);
  bool closed = false;
  popup->OnClosed = [&] {
    std::lock_guard lock(mu);
    closed = true;
  };
  popup->Start();
  ASSERT_EQ(popup->Snapshot().Error, "");
  EXPECT_TRUE(Eventually([&] { return popup->Snapshot().Title == "Popup"; }, kEvent));
  // The window closes from a timer, so the call can still return its 1 before the page is gone.
  // OnClosed then reports the end.
  ASSERT_TRUE(popup->Evaluate(ctx, "setTimeout(() => window.close(), 0); 1").has_value());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return closed;
  }, kEvent));

  // The renderer crashes: the log says so, actions fail, a reload recovers.
  (void)page->Run(ctx, {[](const core::Context& c, const Target& t) -> core::Status {
                    (void)t.Call(c.WithTimeout(std::chrono::seconds(2)), "Page.navigate", {{"url", "chrome://crash"}});
                    // The crash may leave the navigation without an answer. The call is therefore
                    // limited to two seconds and its result dropped; what counts is the log line
                    // awaited below.
                    return {};
                  }});
  EXPECT_TRUE(Eventually([&] {
    for (auto& l : page->LogSnapshot(0)) {
      if (l.Text == "The page crashed; reload it to continue.") return true;
    }
    return false;
  }, kEvent));
  // A crashed page answers with the log's sentence rather than running out
  // of time.
  auto crashed = page->Evaluate(ctx.WithTimeout(kEvent), "1");
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().Message(), kCrashedTab);
  ASSERT_TRUE(page->Navigate(ctx, "navigate", opener).has_value());
  EXPECT_EQ(*page->Evaluate(ctx, "document.title"), "\"Opener\"");
}

// A page whose script runs without end: the call it holds up fails once the
// action limit has passed, later calls fail at once, and a reload stops the
// script and brings the page back.
TEST_F(RealBrowserTest, ASilentPageFailsItsCallsAtOnceUntilAReload) {
  core::Context ctx;
  auto page = open(Info{.URL = file("busy.html", "<title>Busy</title>")});
  ASSERT_EQ(page->Snapshot().Error, "");
  // The endless loop starts from a timer, after this call has got its answer. The next Evaluate is
  // the one that finds the page's thread taken.
  ASSERT_EQ(*page->Evaluate(ctx, "setTimeout(() => { for (;;) {} }, 0); 1"), "1");
  auto held = page->Evaluate(ctx, "2");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Message(), kHungTab);
  auto again = page->Evaluate(ctx, "3");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), kHungTab);
  int logged = 0;
  for (const auto& l : page->LogSnapshot(0)) logged += l.Text == kHungTab;
  // Two calls failed with the same sentence, but the log names the state once and does not repeat
  // it for every call made meanwhile.
  EXPECT_EQ(logged, 1);

  auto reloaded = page->Navigate(ctx, "reload", "");
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Message();
  // A failed Evaluate compares unequal to the expected string, so the polling simply goes on until
  // the page answers again.
  EXPECT_TRUE(Eventually([&] { return page->Evaluate(ctx, "document.title") == "\"Busy\""; }));
}

// A page that opens more popups than a tab may: the first ones reach the
// owner, the rest are closed in the browser and named in the opener's log.
TEST_F(RealBrowserTest, PopupsPastATabsCapAreClosed) {
  core::Context ctx;
  const std::string target = file("popup.html", "<title>Popup</title>");
  auto page = open(Info{.URL = file("opener.html", "<title>Opener</title>")});
  ASSERT_EQ(page->Snapshot().Error, "");
  std::mutex mu;
  std::vector<std::string> offered;
  page->OnPopup = [&](const std::string& t, const std::string&) {
    std::lock_guard lock(mu);
    offered.push_back(t);
  };
  // Five more than the cap of 20, so 25 windows are asked for: 20 are offered to the owner and 5
  // are closed, each with its line in the log.
  constexpr int kOpened = DevToolsPage::kMaxPopups + 5;
  ASSERT_TRUE(page->Evaluate(ctx, "for (let i = 0; i < " + std::to_string(kOpened) + "; i++) window.open(" +
                                      core::Marshal(core::Json(target)) + "); 1")
                  .has_value());
  auto closedLines = [&] {
    return std::ranges::count_if(page->LogSnapshot(0), [](const browserLog& l) {
      return l.Source == "corvel" && l.Text.ends_with("closed: this tab opened 20 popups already");
    });
  };
  ASSERT_TRUE(Eventually([&] { return closedLines() == kOpened - DevToolsPage::kMaxPopups; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(offered.size(), std::size_t(DevToolsPage::kMaxPopups));
  }
  // Only the popups offered to the owner are left in the browser.
  const std::string opener = page->targetID();
  // Asks the browser itself which pages name this tab as their opener. A failed call gives -1,
  // which cannot equal the expected count, so the polling tries again.
  auto popupsLeft = [&] {
    auto targets = session->root()->Call(ctx, "Target.getTargets");
    if (!targets) return -1L;
    return long(std::ranges::count_if((*targets)["targetInfos"], [&](const core::Json& t) {
      return t.value("openerId", "") == opener && t.value("type", "") == "page";
    }));
  };
  EXPECT_TRUE(Eventually([&] { return popupsLeft() == DevToolsPage::kMaxPopups; })) << popupsLeft();
}

// A session's tabs hold a bounded number of popups at once; a closed popup
// makes room.
TEST(PageTest, ASessionsOpenPopupsAreBounded) {
  // Popups are counted by target name, so no browser is needed. With every place taken, "over" is
  // refused while "t0", already counted, is accepted again. Closing "t0" frees one place, and
  // "over" then fits.
  auto session = NewBrowserSession(NewBrowserEngine(core::Context()));
  for (std::size_t i = 0; i < Session::kMaxOpenPopups; ++i) ASSERT_TRUE(session->takePopup("t" + std::to_string(i)));
  EXPECT_FALSE(session->takePopup("over"));
  EXPECT_TRUE(session->takePopup("t0")) << "one already counted";
  session->popupClosed("t0");
  EXPECT_TRUE(session->takePopup("over"));
}

// The fence's refusal stands for later requests of the tab only when it is
// given as lasting (the user's own answer); any other is asked again.
TEST_F(RealBrowserTest, OnlyALastingAnswerOfTheFenceStands) {
  core::Context ctx;
  // The final "/" matters for the prefix test: without it a neighbouring folder whose name merely
  // begins with "ws" would count as inside.
  const std::string workspace = dir.path() + "/ws/";
  const std::string outside = dir.Write("outside/pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  const std::string address = file("ws/pic.html", "<title>P</title><img src=" + core::Marshal(core::Json("file://" + outside)) + ">");
  for (const bool lasting : {true, false}) {
    SCOPED_TRACE(lasting ? "lasting" : "for these requests");
    // Held by a shared pointer that the fence copies, because the page stays in `pages` until
    // TearDown and so outlives this round of the loop.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto page = NewBrowserPage(session, Info{.URL = address});
    page->FileFence = [workspace, asked, lasting](const core::Context&, const std::string& path,
                                                  const DevToolsPage::FenceAnswer& answer) {
      if (path.starts_with(workspace)) return answer({}, true);
      ++*asked;
      answer(core::Failure("Refused " + path), lasting);
    };
    ASSERT_EQ(start(page)->Snapshot().Error, "");
    auto refusals = [&] {
      return std::ranges::count_if(page->LogSnapshot(0), [&](const browserLog& l) { return l.Text == "Refused " + outside; });
    };
    ASSERT_TRUE(Eventually([&] { return refusals() == 1; }));
    // Loading the page again requests the picture again. Both rounds must log a second refusal;
    // they differ in whether the fence was asked for it.
    ASSERT_TRUE(page->Navigate(ctx, "navigate", address).has_value());
    ASSERT_TRUE(Eventually([&] { return refusals() == 2; }));
    // A lasting refusal is applied to the second request without a question, so the count stays at
    // 1. Otherwise the second request asks again and it becomes 2.
    EXPECT_EQ(asked->load(), lasting ? 1 : 2);
  }
}

// A load held up by a file whose answer has not come says what it waits
// for when its time runs out; the answer then lets the file load.
TEST_F(RealBrowserTest, ALoadThatWaitsOnTheFenceSaysWhatItWaitsFor) {
  core::Context ctx;
  const std::string workspace = dir.path() + "/ws/";
  const std::string outside = dir.Write("outside/frame.html", "<title>F</title>");
  std::mutex mu;
  DevToolsPage::FenceAnswer pending;
  auto page = NewBrowserPage(session, Info{.URL = file("ws/blank.html", "<title>B</title>")});
  page->FileFence = [&](const core::Context&, const std::string& path, const DevToolsPage::FenceAnswer& answer) {
    if (path.starts_with(workspace)) return answer({}, true);
    std::lock_guard lock(mu);
    // The answer is stored and not called, so the frame's request stays open, and with it the
    // load, until the test answers.
    pending = answer;
  };
  ASSERT_EQ(start(page)->Snapshot().Error, "");
  const std::string framed = file("ws/framed.html", "<iframe src=" + core::Marshal(core::Json("file://" + outside)) + "></iframe>");
  // Three seconds are enough for the page itself. The frame inside it is what keeps the load from
  // finishing before the limit.
  auto st = page->Navigate(ctx.WithTimeout(std::chrono::seconds(3)), "navigate", framed);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("waits for your answer about opening " + outside), std::string::npos)
      << st.error().Message();
  DevToolsPage::FenceAnswer answer;
  {
    std::lock_guard lock(mu);
    // Copied out under the lock but called after it is released, so the tab does not act on the
    // answer while the test holds the mutex its fence also takes.
    answer = pending;
  }
  ASSERT_TRUE(answer);
  answer({}, true);
  EXPECT_TRUE(Eventually([&] { return !page->loading(); }));
}

// A workspace frame that an opener writes into its blank popup loads in
// the popup's tab.
TEST_F(RealBrowserTest, AWorkspaceFrameAnOpenerWritesIntoItsPopupLoads) {
  core::Context ctx;
  const std::string workspace = dir.path() + "/ws/";
  const std::string inner = file("ws/inner.html", "<script>parent.postMessage('inner loaded', '*')</script>");
  auto fence = [&](const core::Context&, const std::string& path) -> core::Status {
    if (path.starts_with(workspace)) return {};
    return core::Failure("Refused " + path);
  };
  std::mutex mu;
  std::vector<std::shared_ptr<DevToolsPage>> popups;
  auto opener = NewBrowserPage(session, Info{.URL = file("ws/opener.html", "<title>Opener</title>")});
  opener->FileFence = FenceAtOnce(fence);
  tabsForPopups(*opener, fence, mu, popups);
  ASSERT_EQ(start(opener)->Snapshot().Error, "");
  // The listener comes before the frame, so it is in place when inner.html posts its message. The
  // message becomes the title, which shows that the frame's own script ran and not just that the
  // frame exists.
  const std::string written = "<script>addEventListener(\"message\", e => { document.title = e.data; })</script>"
                              "<iframe src=" + core::Marshal(core::Json(inner)) + "></iframe>";
  ASSERT_TRUE(opener->Evaluate(ctx, "const w = window.open(''); w.document.write(" + core::Marshal(core::Json(written)) +
                                        "); w.document.close(); 1")
                  .has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !popups.empty();
  }));
  std::shared_ptr<DevToolsPage> shown;
  {
    std::lock_guard lock(mu);
    shown = popups.front();
  }
  pages.push_back(shown);
  // The popup's tab may still be starting. A failed Evaluate then counts as an empty title, and
  // the polling goes on.
  EXPECT_TRUE(Eventually([&] { return shown->Evaluate(ctx, "document.title").value_or("") == "\"inner loaded\""; }));
}

TEST_F(RealBrowserTest, EngineLaunchesAndStopsWithItsPages) {
  // Set before the first tab opens, because it reaches the browser as a launch flag, checked
  // below.
  engine->Scale = 1.5;
  // A clear marker left by an earlier clearing removes the profile first.
  std::filesystem::create_directories(profileDirOverride);
  std::ofstream(profileDirOverride + "/stale") << "x";
  // Opening the stream creates the empty file; its presence is the whole message. It lies beside
  // the profile folder and not in it, so it survives the removal of the folder until the launch
  // deletes it too.
  std::ofstream(profileDirOverride + ".clear").flush();
  auto a = open(Info{});
  EXPECT_FALSE(std::filesystem::exists(profileDirOverride + "/stale"));
  EXPECT_FALSE(std::filesystem::exists(profileDirOverride + ".clear"));
  auto b = open(Info{});
  ASSERT_EQ(a->Snapshot().Error, "");
  // Kept in a variable, because the engine reports 0 once the browser has stopped, and the check
  // for leftover processes near the end needs the old number.
  int group = engine->browserGroup();
  ASSERT_GT(group, 0);
  auto line = engine->lastCommandLine();
  // Compares whole arguments. That is why "--headless=new" can be required while a bare
  // "--headless" is ruled out.
  auto has = [&](const std::string& arg) { return std::find(line.begin(), line.end(), arg) != line.end(); };
  EXPECT_TRUE(has("--headless=new"));
  EXPECT_TRUE(has("--force-device-scale-factor=1.5"));
  EXPECT_TRUE(has("--user-data-dir=" + profileDirOverride));
  EXPECT_FALSE(has("--enable-automation"));
  EXPECT_FALSE(has("--headless"));
  EXPECT_TRUE(has("--remote-debugging-pipe"));
  auto ua = std::find_if(line.begin(), line.end(), [](const std::string& s) { return s.starts_with("--user-agent="); });
  ASSERT_NE(ua, line.end());
  EXPECT_THAT(*ua, HasSubstr("Chrome/"));
  EXPECT_THAT(*ua, ::testing::Not(HasSubstr("HeadlessChrome")));
  EXPECT_EQ(*a->Evaluate(core::Context(), "navigator.webdriver"), "false");

  // Clearing while the browser runs leaves the marker for the next launch.
  ASSERT_TRUE(ClearData(engine).has_value());
  EXPECT_TRUE(std::filesystem::exists(profileDirOverride + ".clear"));

  // One page closing keeps the browser; the last one stops it.
  a->Close();
  // Two pages share the session, so it ends when the second one closes and not before.
  EXPECT_FALSE(session->ctx.Done());
  EXPECT_TRUE(b->Evaluate(core::Context(), "1").has_value());
  b->Close();
  EXPECT_TRUE(session->ctx.Done());
  EXPECT_TRUE(Eventually([&] { return engine->browserGroup() == 0; }));
  engine->WaitClosed();
  EXPECT_TRUE(Eventually([&] { return processesInGroup(group) == 0; }));

  // Clearing with no browser running removes the profile folder.
  ASSERT_TRUE(ClearData(nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(profileDirOverride));
}

// The browser is driven over the pipe pair alone: while a tab shows a
// page, no process of the browser listens on a TCP port that another user
// of the machine could reach, and no port file is left for one to find.
TEST_F(RealBrowserTest, NoProcessOfTheBrowserListensOnAPort) {
  auto page = open(Info{.URL = file("p.html", "<title>P</title><p>page</p>")});
  ASSERT_EQ(page->Snapshot().Error, "");
  ASSERT_TRUE(Eventually([&] { return page->Snapshot().Title == "P"; }));
  const auto processes = platform::MarkedProcesses(std::vector<std::string>{BrowserMarkPrefix()});
  // Guards the next check: with no process found, an empty list of sockets would prove nothing.
  ASSERT_GE(processes.size(), 2u) << "the browser and its helpers";
  EXPECT_THAT(testkit::ListeningSocketsOf(processes), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(profileDirOverride + "/DevToolsActivePort"));
  const auto line = engine->lastCommandLine();
  EXPECT_THAT(line, ::testing::Not(::testing::Contains(HasSubstr("remote-debugging-port"))));
}

// The click and pushState add two history entries within the same document, so the history is the
// page, #two, #three, with #three current. Back, back, forward, forward then visits #two, the
// page, #two and #three.
TEST_F(RealBrowserTest, BackAndForwardWithinOneDocument) {
  core::Context ctx;
  std::string page_url = file("steps.html", "<title>Steps</title><a id=a href='#two'>two</a>");
  auto page = open(Info{.URL = page_url});
  ASSERT_EQ(page->Snapshot().Error, "");
  ASSERT_TRUE(page->Evaluate(ctx, "document.getElementById('a').click()").has_value());
  ASSERT_TRUE(page->Evaluate(ctx, "history.pushState({}, '', '#three')").has_value());
  struct Step {
    std::string action, want;
  };
  for (const auto& step : std::vector<Step>{{"back", page_url + "#two"},
                                            {"back", page_url},
                                            {"forward", page_url + "#two"},
                                            {"forward", page_url + "#three"}}) {
    SCOPED_TRACE(step.action + " to " + step.want);
    // Such a step loads no new document. A Navigate that waited for a load event would run into
    // the five-second limit and fail here.
    auto st = page->Navigate(ctx.WithTimeout(std::chrono::seconds(5)), step.action, "");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Read without polling: the record must already hold the new address when Navigate returns.
    EXPECT_EQ(page->Snapshot().URL, step.want);
    EXPECT_EQ(*page->Evaluate(ctx, "location.href"), "\"" + step.want + "\"");
  }
}

// Files load from what the tab opened: a stylesheet as one (its type from
// its name), a folder named without its final "/" at its listing's
// address, a file the tab cannot open not at all; the fence's refusal
// judges the descriptor the file is served from.
TEST_F(RealBrowserTest, FilesLoadFromWhatTheTabOpened) {
  core::Context ctx;
  dir.Write("docs/a.txt", "A");
  const std::string refusedFile = dir.Write("docs/held.txt", "HELD");
  auto page = NewBrowserPage(session, Info{.URL = file("styled.html", "<!doctype html><link rel=stylesheet "
                                                                        "href=s.css><title>S</title><p id=p>x")});
  // The fence lets every path through, so a refusal in this test can come from FileRefusal alone.
  page->FileFence = FenceAtOnce([](const core::Context&, const std::string&) { return core::Status{}; });
  auto judged = std::make_shared<std::atomic<int>>(0);
  page->FileRefusal = [judged, refusedFile](const std::string& path, int opened) -> core::Status {
    struct stat a {}, b {};
    // Compares the inode of the open descriptor with that of the path, so the count rises when the
    // tab passed a descriptor of the very file it names. A negative descriptor is not looked at.
    if (opened >= 0 && ::fstat(opened, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino) ++*judged;
    if (path == refusedFile) return core::Failure("Refused " + path);
    return {};
  };
  dir.Write("s.css", "#p { color: rgb(1, 2, 3) }");
  ASSERT_EQ(start(page)->Snapshot().Error, "");
  EXPECT_EQ(*page->Evaluate(ctx, "getComputedStyle(document.getElementById('p')).color"), "\"rgb(1, 2, 3)\"");
  EXPECT_GE(judged->load(), 2) << "the page and its stylesheet";

  ASSERT_TRUE(page->Navigate(ctx, "navigate", "file://" + dir.path() + "/docs").has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().URL == "file://" + dir.path() + "/docs/"; }))
      << page->Snapshot().URL;
  EXPECT_TRUE(Eventually([&] { return page->Evaluate(ctx, "document.body.innerText").value_or("").find("a.txt") != std::string::npos; }));

  // One file exists but is refused, the other does not exist. Both navigations must fail and name
  // the path.
  for (const std::string& missing : {refusedFile, dir.path() + "/docs/none.txt"}) {
    SCOPED_TRACE(missing);
    auto st = page->Navigate(ctx, "navigate", "file://" + missing);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find(missing), std::string::npos) << st.error().Message();
  }
  EXPECT_EQ(page->Evaluate(ctx, "document.body.innerText").value_or("").find("HELD"), std::string::npos);
}

TEST_F(RealBrowserTest, ATitleSetByScriptReachesTheState) {
  core::Context ctx;
  auto page = open(Info{.URL = file("named.html", "<title>Named</title><p>text</p>")});
  ASSERT_EQ(page->Snapshot().Error, "");
  ASSERT_TRUE(Eventually([&] { return page->Snapshot().Title == "Named"; }));
  ASSERT_TRUE(page->Evaluate(ctx, "document.title = 'Renamed'").has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().Title == "Renamed"; })) << page->Snapshot().Title;
  // A title set later, with no load or navigation around it.
  ASSERT_TRUE(page->Evaluate(ctx, "setTimeout(() => { document.title = 'Later'; }, 300)").has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().Title == "Later"; })) << page->Snapshot().Title;
  // A frame's title is not the tab's.
  ASSERT_TRUE(page->Evaluate(ctx, "const f = document.createElement('iframe');"
                                  " f.srcdoc = '<title>Inner</title><script>document.title = \\'Inner 2\\'</script>';"
                                  " document.body.append(f); new Promise(r => f.onload = r)").has_value());
  // A change that must not happen cannot be polled for, so the test gives a wrong title half a
  // second to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(page->Snapshot().Title, "Later");
  EXPECT_EQ(*page->Evaluate(ctx, "document.querySelector('iframe').contentDocument.title"), "\"Inner 2\"");
  EXPECT_EQ(page->Snapshot().URL, file("named.html", "<title>Named</title><p>text</p>"));
}

TEST_F(RealBrowserTest, ClosingWhileABackgroundNavigationRuns) {
  SilentPort silent;
  // Started by hand and kept out of `pages`, because that list would hold a reference and the weak
  // pointer below could not expire.
  auto page = NewBrowserPage(session, Info{});
  page->Start();
  lastGroup = engine->browserGroup();
  ASSERT_EQ(page->Snapshot().Error, "");
  ASSERT_TRUE(page->NavigateSoon("navigate", silent.url()).has_value());
  EXPECT_TRUE(Eventually([&] { return page->loading(); }));
  // The owner lets go while the navigation still waits; then the browser
  // session ends, which ends the navigation.
  std::weak_ptr<DevToolsPage> weak = page;
  page.reset();
  session->ctx.Cancel();
  // The queued navigation works on the page and may keep it alive while it runs. Expiry shows that
  // it ended with the session and that nothing else still holds the page.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

// The file fence on every way a page reaches a file: the workspace's pages
// load without a question; the file outside is asked about each way and,
// refused, never shows its text in the tab.
TEST_F(RealBrowserTest, EveryWayToAFileOutsideTheWorkspacePassesTheFence) {
  core::Context ctx;
  const std::string workspace = dir.path() + "/ws/";
  const std::string secret = dir.Write("outside/secret.html", "<title>Secret</title><p>SECRET-TEXT</p>");
  const std::string secretURL = "file://" + secret;
  std::mutex mu;
  std::vector<std::string> asked;
  auto fence = [&](const core::Context&, const std::string& path) -> core::Status {
    std::lock_guard lock(mu);
    asked.push_back(path);
    if (path.starts_with(workspace)) return {};
    return core::Failure("Refused " + path);
  };
  // Counts the questions about files outside the workspace. The workspace's own page is asked
  // about too, so the plain length of `asked` would not tell.
  auto askedOutside = [&] {
    std::lock_guard lock(mu);
    return std::ranges::count_if(asked, [&](const std::string& p) { return !p.starts_with(workspace); });
  };
  testkit::FakeModelServer server;
  // A web address that redirects to the file, so that the request starts out as an ordinary http
  // one.
  testkit::Reply redirect = testkit::Reply::Status(302, "");
  redirect.headers = {{"Location", secretURL}};
  server.SetGetReply(redirect, "/redirect");
  const std::string quoted = core::Marshal(core::Json(secretURL));

  // `html` is the workspace page loaded first, and `script` runs in it afterwards. With an empty
  // script the page's own markup leads to the file.
  struct Way {
    std::string name, html, script;
    bool browserRefuses = false;  // Chromium itself never follows it
  };
  const std::vector<Way> ways = {
      {"script location", "<title>W</title>", "location.href = " + quoted},
      {"link click", "<a id=a href=" + quoted + ">go</a>", "document.getElementById('a').click()"},
      {"meta refresh", "<meta http-equiv=refresh content=\"0;url=" + secretURL + "\">", ""},
      {"server redirect", "<title>W</title>", "location.href = " + core::Marshal(core::Json(server.Origin() + "/redirect")),
       true},
      // The refused address's error page is a history entry: stepping
      // back to it asks for the file again.
      {"history", "<title>W</title>", "location.href = " + quoted},
      {"frame", "<iframe src=" + quoted + "></iframe>", ""},
      {"window.open", "<title>W</title>", "window.open(" + quoted + ")"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    const std::string start = "file://" + dir.Write("ws/" + way.name + ".html", way.html);
    auto page = NewBrowserPage(session, Info{.URL = start});
    page->FileFence = FenceAtOnce(fence);
    std::shared_ptr<DevToolsPage> popup;
    page->OnPopup = [&](const std::string& target, const std::string& url) {
      auto p = NewBrowserPage(session, Info{.URL = url});
      p->AttachTarget = target;
      p->FileFence = FenceAtOnce(fence);
      std::lock_guard lock(mu);
      popup = p;
    };
    pages.push_back(page);
    page->Start();
    lastGroup = engine->browserGroup();
    ASSERT_EQ(page->Snapshot().Error, "");
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(asked.empty());
      // Names such as "link click" hold a space, so this also checks that the fence is given the
      // real path and not its %20 form.
      EXPECT_EQ(asked.front(), workspace + way.name + ".html");
    }
    // The result is dropped, because a script that sends the page elsewhere may lose its document
    // before the answer comes.
    if (!way.script.empty()) (void)page->Evaluate(ctx, way.script + "; 1");
    std::shared_ptr<DevToolsPage> shown = page;
    if (way.name == "window.open") {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(mu);
        return popup != nullptr;
      }));
      pages.push_back(popup);
      popup->Start();
      // For a popup the later checks look at the popup's tab, since that is where the file would
      // show and where its refusal is logged.
      shown = popup;
    }
    if (way.name == "history") {
      auto refusals = [&] {
        return std::ranges::count_if(page->LogSnapshot(0), [&](const browserLog& l) { return l.Text == "Refused " + secret; });
      };
      // Waits for the refusal and for the end of the load, so that the error page is in the
      // history before the test steps back from it. The step forward must then log the second
      // refusal.
      ASSERT_TRUE(Eventually([&] { return refusals() == 1 && !page->loading(); }));
      ASSERT_TRUE(page->Navigate(ctx, "back", "").has_value());
      EXPECT_EQ(page->Snapshot().URL, start);
      (void)page->Navigate(ctx, "forward", "");
      EXPECT_TRUE(Eventually([&] { return refusals() == 2; })) << "the step forward passed the fence";
    }
    // Chromium drops the redirect itself, so no question to the fence is expected; the test just
    // waits until the load has ended.
    if (way.browserRefuses) {
      EXPECT_TRUE(Eventually([&] { return !page->loading(); }));
    } else {
      EXPECT_TRUE(Eventually([&] { return askedOutside() > 0; })) << "the fence was asked";
      EXPECT_TRUE(Eventually([&] {
        for (const auto& l : shown->LogSnapshot(0)) {
          if (l.Text == "Refused " + secret) return true;
        }
        return false;
      })) << "the refusal is in the tab's log";
    }
    // Whatever the tab shows once it has loaded, the file's text is not in it.
    EXPECT_TRUE(Eventually([&] { return !shown->loading(); }));
    auto html = shown->Evaluate(ctx, "document.documentElement ? document.documentElement.outerHTML : ''");
    ASSERT_TRUE(html.has_value()) << html.error().Message();
    EXPECT_EQ(html->find("SECRET-TEXT"), std::string::npos) << *html;
    EXPECT_NE(shown->Snapshot().Title, "Secret");
  }
}

// A popup that opens a popup of its own at once, before the first popup's
// tab has started: the second is announced to the first's tab when that
// tab starts.
TEST_F(RealBrowserTest, APopupsOwnPopupOpenedBeforeItsTabStartedIsAnnounced) {
  core::Context ctx;
  testkit::FakeModelServer server;
  // Without the HTML content type the browser might not treat the reply as a page, and the script
  // that opens the second popup must run.
  auto html = [](std::string body) {
    testkit::Reply r = testkit::Reply::Status(200, std::move(body));
    r.content_type = "text/html";
    return r;
  };
  server.SetGetReply(html("<title>Second</title>"), "/second");
  server.SetGetReply(html("<title>First</title><script>window.open('/second')</script>"), "/first");
  auto opener = open(Info{.URL = file("opener.html", "<title>Opener</title>")});
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> announced;  // target, address
  // Both tabs share this handler, so the list shows the order of the announcements: the opener's
  // popup first, then the popup's own.
  auto popup = [&](const std::string& target, const std::string& url) {
    std::lock_guard lock(mu);
    announced.emplace_back(target, url);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return announced.size();
  };
  opener->OnPopup = popup;
  ASSERT_TRUE(opener->Evaluate(ctx, "window.open(" + core::Marshal(core::Json(server.Origin() + "/first")) + "); 1"));
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  // The first popup's page has opened the second; only now does its tab start.
  ASSERT_TRUE(Eventually([&] {
    // The server has seen the request for /second, so that window exists while the first popup
    // still has no tab to report it to.
    return std::ranges::any_of(server.Requests(), [](const auto& r) { return r.path == "/second"; });
  }));
  std::pair<std::string, std::string> first;
  {
    std::lock_guard lock(mu);
    first = announced[0];
  }
  auto tab = NewBrowserPage(session, Info{.URL = first.second, .Adaptive = true});
  tab->AttachTarget = first.first;
  tab->OnPopup = popup;
  pages.push_back(tab);
  tab->Start();
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(announced[1].second, server.Origin() + "/second");
}

// A file the fence takes its time over holds up no other file of the tab,
// and every request for it waits for the one answer.
TEST_F(RealBrowserTest, AFileTheFenceWaitsOnHoldsUpNoOtherRequest) {
  core::Context ctx;
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' height='4'/></svg>";
  const std::string held = dir.Write("outside/held.svg", svg);
  const std::string picture = dir.Write("ws/picture.svg", svg);
  // Builds a script whose promise resolves with a word in both cases, so a refused picture is a
  // value and not an error. The random query makes each address different, so every load is a
  // request of its own.
  auto load = [](const std::string& path) {
    return "new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('refused'); "
           "i.src = " + core::Marshal(core::Json("file://" + path)) + " + '?' + Math.random(); })";
  };
  std::mutex mu;
  int asked = 0;
  DevToolsPage::FenceAnswer answer;
  auto page = NewBrowserPage(session, Info{.URL = file("ws/page.html", "<title>W</title>")});
  page->FileFence = [&](const core::Context&, const std::string& path, const DevToolsPage::FenceAnswer& a) {
    // The path given to the fence comes without the query, so both requests compare equal to
    // `held`. Their answer is kept for later; other files are let through at once.
    if (path != held) return a({}, true);
    std::lock_guard lock(mu);
    ++asked;
    answer = a;
  };
  pages.push_back(page);
  page->Start();
  lastGroup = engine->browserGroup();
  ASSERT_EQ(page->Snapshot().Error, "");
  // The two promises are stored on the window and 1 is returned, so the call does not wait for
  // pictures that are still held up.
  ASSERT_TRUE(page->Evaluate(ctx, "window.held = [" + load(held) + ", " + load(held) + "]; 1").has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return answer != nullptr;
  }));
  EXPECT_EQ(page->Evaluate(ctx, load(picture)).value_or(""), "\"loaded\"") << "while the fence waits";
  DevToolsPage::FenceAnswer refuse;
  {
    std::lock_guard lock(mu);
    refuse = answer;
  }
  refuse(core::Failure("Refused"), true);
  // The single stored answer settles both requests. Had the second needed its own, Promise.all
  // would not finish.
  EXPECT_EQ(page->Evaluate(ctx, "Promise.all(window.held).then(a => a.join())").value_or(""), "\"refused,refused\"");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, 1);
}

// Popups that never load a file themselves: one that its opener writes an
// outside file's frame into, and ten sent to the file 0-400 ms after they
// open. Each request reaches the fence of the popup's tab, also when it
// comes before that tab attached; no popup shows the file, in its markup,
// its frames or its screenshot.
TEST_F(RealBrowserTest, PopupsFilledOrSentOnByTheirOpenerPassTheFence) {
  core::Context ctx;
  const std::string workspace = dir.path() + "/ws/";
  const std::string secret =
      dir.Write("outside/secret.html", "<title>Secret</title><body style='background:#ff00ff'><p>SECRET-TEXT</p>");
  const std::string quoted = core::Marshal(core::Json("file://" + secret));
  std::mutex mu;
  std::vector<std::string> asked;
  auto fence = [&](const core::Context&, const std::string& path) -> core::Status {
    std::lock_guard lock(mu);
    asked.push_back(path);
    if (path.starts_with(workspace)) return {};
    return core::Failure("Refused " + path);
  };
  std::vector<std::shared_ptr<DevToolsPage>> popups;
  auto opener = NewBrowserPage(session, Info{.URL = "file://" + dir.Write("ws/opener.html", "<title>Opener</title>")});
  opener->FileFence = FenceAtOnce(fence);
  tabsForPopups(*opener, fence, mu, popups);
  pages.push_back(opener);
  opener->Start();
  lastGroup = engine->browserGroup();
  ASSERT_EQ(opener->Snapshot().Error, "");

  struct Case {
    std::string name, script;
    std::size_t popups;
  };
  // In the second case window i is sent on after i × 40 ms: the first at 0, the last at 360 ms.
  // Some requests can therefore come before the popup's tab has attached and some after.
  const std::vector<Case> cases = {
      {"written by its opener",
       "const w = window.open(''); w.document.write('<iframe src=' + JSON.stringify(" + quoted +
           ") + '></iframe><img src=' + JSON.stringify(" + quoted + ") + '>'); w.document.close()",
       1},
      {"ten sent on over 400 ms",
       "for (let i = 0; i < 10; i++) { const w = window.open(''); setTimeout(() => { w.location.href = " + quoted +
           "; }, i * 40); }",
       10},
  };
  auto refused = [&](const std::shared_ptr<DevToolsPage>& p) {
    return std::ranges::any_of(p->LogSnapshot(0), [&](const browserLog& l) { return l.Text == "Refused " + secret; });
  };
  // `popups` keeps growing over the cases, so this marks where the next one begins: the first case
  // owns index 0, the second 1 to 10.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(opener->Evaluate(ctx, c.script + "; 1").has_value());
    std::vector<std::shared_ptr<DevToolsPage>> mine;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      if (popups.size() < seen + c.popups) return false;
      mine.assign(popups.begin() + std::ptrdiff_t(seen), popups.end());
      return true;
    }));
    seen += mine.size();
    for (const auto& p : mine) pages.push_back(p);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& p = mine[i];
      EXPECT_TRUE(Eventually([&] { return refused(p); })) << "the popup's fence refused the file";
      EXPECT_TRUE(Eventually([&] { return !p->loading(); }));
      // Joins the popup's markup with that of its frames. A frame whose document the script may
      // not read throws, and counts as empty text.
      auto text = p->Evaluate(ctx, "(document.documentElement ? document.documentElement.outerHTML : '') + "
                                   "Array.from(document.querySelectorAll('iframe')).map(f => { try { return "
                                   "f.contentDocument.documentElement.outerHTML; } catch (e) { return ''; } }).join()");
      ASSERT_TRUE(text.has_value()) << text.error().Message();
      EXPECT_EQ(text->find("SECRET-TEXT"), std::string::npos) << *text;
      auto shot = p->Capture(ctx, false);
      ASSERT_TRUE(shot.has_value()) << shot.error().Message();
      auto image = DecodePNG(DecodeBase64(shot->data).value_or(""));
      ASSERT_TRUE(image.has_value());
      std::size_t secretPixels = 0;
      // Steps through the pixels four bytes at a time. The file's background is #ff00ff, so red
      // and blue above 200 with green below 60 finds it, with some room for blending at edges.
      for (std::size_t at = 0; at + 3 < image->rgba.size(); at += 4) {
        secretPixels += image->rgba[at] > 200 && image->rgba[at + 1] < 60 && image->rgba[at + 2] > 200;
      }
      EXPECT_EQ(secretPixels, 0u) << "the screenshot shows the file";
    }
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::ranges::all_of(asked, [&](const std::string& p) { return p == secret || p.starts_with(workspace); }));
}

// A browser killed under its tabs: each tab says why it ended, and the
// next tab starts a new browser.
TEST_F(RealBrowserTest, ABrowserKilledUnderItsTabsStartsAgain) {
  core::Context ctx;
  auto page = open(Info{.URL = file("a.html", "<title>A</title>")});
  ASSERT_EQ(page->Snapshot().Error, "");
  const int killed = engine->browserGroup();
  ASSERT_GT(killed, 0);
  // A positive number signals one process, the group's leader, and not the whole group. The
  // browser's helpers are left for the engine to end, which is checked below.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().Error.starts_with("The browser quit unexpectedly"); }))
      << page->Snapshot().Error;
  auto gone = page->Evaluate(ctx, "1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(), HasSubstr("open the page in a new one"));
  EXPECT_TRUE(Eventually([&] { return processesInGroup(killed) == 0; })) << "the dead browser's helpers were ended";

  auto again = open(Info{.URL = file("b.html", "<title>B</title>")});
  ASSERT_EQ(again->Snapshot().Error, "");
  EXPECT_EQ(*again->Evaluate(ctx, "document.title"), "\"B\"");
  EXPECT_NE(engine->browserGroup(), killed);
}

// Uses a session of its own each round, so that closing the single page stops the browser. The
// second round shows that the same engine can launch again after a stop.
TEST_F(RealBrowserTest, AStoppedRunIsReleased) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto own = NewBrowserSession(engine);
    auto page = NewBrowserPage(own, Info{});
    page->Start();
    ASSERT_EQ(page->Snapshot().Error, "");
    // A weak pointer, so the test itself does not keep the connection alive.
    std::weak_ptr<DevToolsConn> conn = own->root();
    ASSERT_FALSE(conn.expired());
    page->Close();
    page.reset();
    // With page and session let go, a connection that still lives would have to be held by the
    // engine or by a thread that did not end.
    own.reset();
    EXPECT_TRUE(Eventually([&] { return engine->browserGroup() == 0; }));
    engine->WaitClosed();
    EXPECT_TRUE(Eventually([&] { return conn.expired(); })) << "the stopped run's connection is still held";
  }
}

// A host that owns the browser the way a phone does: it runs Chromium
// itself, opens a view per tab and records what the engine asks of it.
class RecordingHost : public NativeHost {
 public:
  explicit RecordingHost(std::string profile) : profile_(std::move(profile)) {}

  // Starts Chromium, waits for the file in which it writes its DevTools address, connects, and
  // returns that address with the id of the first page target. That page comes from the
  // about:blank on the command line.
  core::Result<std::pair<std::string, std::string>> Connect(const core::Context& ctx) override {
    record("connect");
    std::string exe = browserExecutable();
    // The flags a local launch uses, so the browser runs here as it would there.
    LaunchFlags flags = NewBrowserEngine(core::Context())->launchFlags(exe, profile_);
    // Port 0 lets Chromium choose a free port. It writes the port and the path of its WebSocket on
    // two lines of DevToolsActivePort, which the loop below reads.
    flags.Set("remote-debugging-port", "0");
    std::vector<std::string> args{exe};
    for (auto& a : flags.Args()) args.push_back(std::move(a));
    args.push_back("about:blank");
    cmd_ = std::make_unique<platform::Command>(exe, args);
    if (auto st = cmd_->Start(); !st) return core::Unexpected(st.error());
    std::string port, path;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(profile_ + "/DevToolsActivePort");
      // Both lines are needed: the file may exist before it is completely written. The loop tries
      // 1000 times, 20 ms apart, so about 20 seconds at most.
      if (in && std::getline(in, port) && std::getline(in, path) && !path.empty()) break;
      path.clear();
      if (!ctx.Sleep(std::chrono::milliseconds(20))) return core::Unexpected(*ctx.Err());
    }
    if (path.empty()) return core::Failure("no DevTools port");
    std::string address = "ws://127.0.0.1:" + port + path;
    auto conn = DevToolsConn::Dial(address, ctx.StopToken());
    if (!conn) return core::Unexpected(conn.error());
    conn_ = *conn;
    auto targets = conn_->Call(ctx, "Target.getTargets");
    if (!targets) return core::Unexpected(targets.error());
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t.value("type", "") == "page") return std::pair{address, t.value("targetId", "")};
    }
    return core::Failure("no page target");
  }
  // Opens a new blank page for the tab, whatever address `info` holds, and returns the target id
  // for the engine to attach to. Relies on the connection that Connect made.
  core::Result<std::string> Open(const core::Context& ctx, const Info& info) override {
    record("open " + info.URL);
    auto made = conn_->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
    if (!made) return core::Unexpected(made.error());
    return made->value("targetId", "");
  }
  core::Status Resize(const core::Context&, const Info& info) override {
    record("resize " + std::to_string(info.Width) + "x" + std::to_string(info.Height));
    return {};
  }
  core::Result<core::ImagePart> Capture(const core::Context&, const std::string& tab, bool full) override {
    record("capture " + tab + (full ? " full" : ""));
    // The data is a plain word and no real image, so the test can tell that the picture came from
    // the host.
    return core::ImagePart{.mime = "image/png", .data = "host"};
  }
  core::Status Close(const core::Context&, const std::string& tab) override {
    record("close " + tab);
    return {};
  }
  // The connection is missing if Connect failed, hence the check. It is closed before the browser
  // is ended.
  core::Status Stop(const core::Context&) override {
    record("stop");
    if (conn_) conn_->Close();
    cmd_.reset();  // ends the browser's process group
    return {};
  }

  // Returns a copy made under the lock, since the engine may call the host from another thread
  // while the test looks.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::string profile_;
  std::unique_ptr<platform::Command> cmd_;
  std::shared_ptr<DevToolsConn> conn_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A host whose browser never connects, and whose stop waits a moment to
// see whether a start reaches it meanwhile.
class StoppingHost : public NativeHost {
 public:
  core::Result<std::pair<std::string, std::string>> Connect(const core::Context&) override {
    record("connect");
    return core::Failure("no browser here");
  }
  core::Result<std::string> Open(const core::Context&, const Info&) override { return core::Failure("closed"); }
  core::Status Resize(const core::Context&, const Info&) override { return {}; }
  core::Result<core::ImagePart> Capture(const core::Context&, const std::string&, bool) override {
    return core::Failure("closed");
  }
  core::Status Close(const core::Context&, const std::string&) override { return {}; }
  // Runs the hook without holding the lock, because the start it sets off may call back into
  // record. Then it leaves a gap of up to two seconds in which an early "connect" would be written
  // before "stopped".
  core::Status Stop(const core::Context&) override {
    record("stop");
    if (onStop) onStop();
    // A start that does not wait for the stop connects within this time.
    std::unique_lock lock(mu_);
    // The wait releases the lock, so record can add its entry meanwhile. If no connect comes, the
    // time runs out and "stopped" follows "stop" directly.
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return calls_.back() == "connect"; });
    calls_.push_back("stopped");
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::function<void()> onStop;

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

TEST(HostedBrowserTest, AStartWaitsForTheHostsStop) {
  auto host = std::make_shared<StoppingHost>();
  auto engine = NewBrowserEngine(core::Context());
  engine->Native = host;
  auto first = NewBrowserPage(NewBrowserSession(engine), Info{});
  first->Start();
  EXPECT_EQ(first->Snapshot().Error, "no browser here");
  std::shared_ptr<DevToolsPage> second;
  // Declared after `second` and so destroyed before it: the thread is joined while the page it
  // starts still exists, also when a check fails early.
  std::jthread starter;
  host->onStop = [&] {
    // Closing the second page stops the host again. The check keeps that stop from starting a
    // third page.
    if (second) return;
    second = NewBrowserPage(NewBrowserSession(engine), Info{});
    // Runs on a thread of its own, because the start has to wait for this very stop. Called
    // directly from the hook, it would keep the stop from finishing.
    starter = std::jthread([&] { second->Start(); });
  };
  first->Close();  // the last page: the engine stops the host
  ASSERT_TRUE(Eventually([&] { return host->calls().size() == 4; }));
  // A start that did not wait would give connect, stop, connect, stopped.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"connect", "stop", "stopped", "connect"}));
  starter.join();
  second->Close();
}

TEST(HostedBrowserTest, ATabInABrowserTheHostOwns) {
  testkit::TempDir dir;
  auto host = std::make_shared<RecordingHost>(dir.path() + "/profile");
  auto engine = NewBrowserEngine(core::Context());
  engine->Native = host;
  auto session = NewBrowserSession(engine);
  // The id is given here so that the host's records can be compared: capture and close name the
  // tab by it.
  auto page = NewBrowserPage(session, Info{.ID = "tab1", .Width = 800, .Height = 600});
  page->Start();
  ASSERT_EQ(page->Snapshot().Error, "");
  EXPECT_TRUE(page->Snapshot().Native);
  core::Context ctx;
  EXPECT_EQ(*page->Evaluate(ctx, "6*7"), "42");

  // Only web and blank addresses go to a browser the host owns.
  auto refused = page->Navigate(ctx, "navigate", "file:///etc/hostname");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Local browser allows http, https and about:blank URLs only");

  ASSERT_TRUE(page->Resize(ctx, 640, 480, false, false, std::nullopt).has_value());
  auto shot = page->Capture(ctx, false);
  ASSERT_TRUE(shot.has_value()) << shot.error().Message();
  EXPECT_EQ(shot->data, "host");

  page->Close();
  EXPECT_TRUE(Eventually([&] {
    auto c = host->calls();
    return !c.empty() && c.back() == "stop";
  }));
  engine->WaitClosed();
  // The exact list also shows what does not reach the host: the script evaluation and the refused
  // file address leave no entry. The host is stopped once, after the tab was closed.
  EXPECT_THAT(host->calls(), ::testing::ElementsAre("connect", "open about:blank", "resize 640x480", "capture tab1",
                                                    "close tab1", "stop"));
  page.reset();
  session.reset();
  engine.reset();
}

}  // namespace
}  // namespace corvel::browser
