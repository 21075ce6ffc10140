#include "server/mobile_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/tab.h"
#include "kit/eventually.h"
#include "kit/fake_bridge.h"
#include "kit/fake_browser.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"
#include "net/http_client.h"
#include "platform/process.h"

namespace corvel::server {
namespace {

using testkit::AbstractListener;
using testkit::FakeBridge;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The WebView's DevTools endpoint: json/list (the marker from the
// `listAfter`-th poll on), json/version, and an echo after an upgrade.
class FakeDevTools {
 public:
  std::atomic<int> listStatus{200};
  std::atomic<int> listAfter{1};
  std::string marker;
  std::string version = R"({"webSocketDebuggerUrl":"ws://localhost:9222/devtools/browser/x"})";

  FakeDevTools() : listener_("corvel-devtools", [this](int fd, std::stop_token stop) { Serve(fd, stop); }) {}
  const std::string& name() const { return listener_.name; }
  int connections() const { return listener_.accepted.load(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve(int fd, const std::stop_token& stop) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!AbstractListener::ReadFull(fd, &c, 1, stop)) return;
      head += c;
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    auto reply = [&](int status, const std::string& body) {
      AbstractListener::WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    if (head.find("Upgrade:") != std::string::npos) {
      AbstractListener::WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
      char buf[256];
      while (AbstractListener::ReadFull(fd, buf, 4, stop)) AbstractListener::WriteAll(fd, std::string(buf, 4));
      return;
    }
    if (head.starts_with("GET /json/list ")) {
      if (listStatus != 200) return reply(listStatus, "{}");
      core::Json list = core::Json::array({{{"id", "other"}, {"url", "https://elsewhere/"}}});
      if (++polls_ >= listAfter) list.push_back({{"id", "TARGET-" + marker}, {"url", marker}});
      return reply(200, core::Marshal(list));
    }
    if (head.starts_with("GET /json/version ")) {
      return reply(200, version);
    }
    reply(404, "no");
  }

  std::mutex mu_;
  std::vector<std::string> heads_;
  std::atomic<int> polls_{0};
  AbstractListener listener_;
};

struct Phone {
  FakeDevTools devtools;
  FakeBridge bridge{[this](const std::string& method, const core::Json& req) {
    const core::Json& a = req["arguments"];
    if (method != "browser_native") return FakeBridge::Reply{R"({"error":"unexpected"})"};
    const std::string action = a.value("action", "");
    if (action == "open") {
      devtools.marker = "https://marker.test/" + a.value("id", "");
      core::Json answer = {{"marker", devtools.marker}};
      if (a.value("id", "").starts_with("controller-")) answer["socket"] = devtools.name();
      return FakeBridge::Reply{core::Marshal(answer)};
    }
    if (action == "capture") return FakeBridge::Reply{R"({"mime":"image/jpeg","data":"SlBH"})"};
    return FakeBridge::Reply{"null"};
  }};
  std::shared_ptr<mobileBrowser> host =
      std::make_shared<mobileBrowser>(std::make_shared<const mobileBridge>(bridge.name(), FakeBridge::Token()));
};

int ProxyPort(const std::string& address) {
  return std::stoi(address.substr(std::string("http://127.0.0.1:").size()));
}

TEST(MobileBrowser, ConnectMakesTheControllerAndProxiesTheDevToolsEndpoint) {
  Phone phone;
  core::Context ctx = core::Context().WithCancel();
  auto got = phone.host->Connect(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string base = phone.host->address();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  const std::string prefix = base.substr(base.find('/', 7));
  ASSERT_EQ(prefix.size(), 50u);
  EXPECT_EQ(got->first, "ws://127.0.0.1:" + std::to_string(ProxyPort(base)) + prefix + "devtools/browser/x");
  EXPECT_TRUE(got->second.starts_with("TARGET-https://marker.test/controller-"));

  const auto opened = phone.bridge.Requests().front()["arguments"];
  EXPECT_EQ(opened["action"], "open");
  EXPECT_EQ(opened["width"], 240);
  EXPECT_EQ(opened["height"], 200);
  EXPECT_EQ(opened["id"].get<std::string>().size(), std::string("controller-").size() + 16);

  // The WebView sees the path without the prefix and the host "localhost".
  auto heads = phone.devtools.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_TRUE(heads.front().starts_with("GET /json/list HTTP/1.1\r\n")) << heads.front();
  EXPECT_NE(heads.front().find("Host: localhost\r\n"), std::string::npos);

  // A path outside the prefix never reaches the WebView.
  const int before = phone.devtools.connections();
  net::ClientRequest stray;
  stray.url = "http://127.0.0.1:" + std::to_string(ProxyPort(base)) + "/json/list";
  stray.use_environment_proxy = false;
  stray.timeout = 5s;
  auto answer = net::Do(stray);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "404 page not found\n");
  EXPECT_EQ(phone.devtools.connections(), before);

  // The DevTools WebSocket passes through: bytes go both ways after 101.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ProxyPort(base)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  AbstractListener::WriteAll(fd, "GET " + prefix + "devtools/page/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\nping");
  std::string seen;
  char buf[512];
  std::stop_source never;
  while (seen.find("ping") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 101")) << seen;
  EXPECT_NE(seen.find("ping"), std::string::npos) << seen;
  EXPECT_TRUE(phone.devtools.heads().back().starts_with("GET /devtools/page/1 HTTP/1.1\r\n"));

  // The proxy ends with the context it was made for, and cuts its
  // connections.
  ctx.Cancel();
  ssize_t n = 1;
  for (int i = 0; i < 100 && n > 0; ++i) n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(n, 0);
  ::close(fd);
}

// The process's address space in MiB.
long AddressSpaceMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7)) / 1024;
  }
  return -1;
}

TEST(MobileBrowser, TheProxyLetsGoOfEachFinishedConnection) {
  auto proxy = devtoolsProxy::Listen();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  core::Context ctx = core::Context().WithCancel();
  (*proxy)->Serve("/p/", "corvel-test-nowhere", ctx);
  const long before = AddressSpaceMiB();
  ASSERT_GT(before, 0);
  // Each connection has a thread with a stack of several MiB: three hundred
  // finished ones kept until the proxy ends would hold gigabytes.
  net::ClientRequest stray;
  stray.url = "http://127.0.0.1:" + std::to_string((*proxy)->Port()) + "/elsewhere";
  stray.use_environment_proxy = false;
  stray.timeout = 5s;
  for (int i = 0; i < 300; ++i) {
    auto answer = net::Do(stray);
    ASSERT_TRUE(answer) << net::ClientErrorText(answer.error());
    ASSERT_EQ(answer->status, 404);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  long grown = AddressSpaceMiB() - before;
  while (grown > 500 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    grown = AddressSpaceMiB() - before;
  }
  EXPECT_LT(grown, 500) << "MiB more address space after 300 connections";
}

TEST(MobileBrowser, ViewOperationsGoOverTheBridge) {
  Phone phone;
  core::Context ctx = core::Context().WithCancel();
  ASSERT_TRUE(phone.host->Connect(ctx));
  browser::Info info;
  info.ID = "tab1";
  info.URL = "https://example.test/";
  info.Width = 390;
  info.Height = 700;
  info.PixelRatio = 3;
  info.Mobile = true;
  // The marker shows up on the third poll of the target list.
  phone.devtools.listAfter = 3 + 1;  // the controller's find took one poll
  const auto start = std::chrono::steady_clock::now();
  auto target = phone.host->Open(ctx, info);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(*target, "TARGET-https://marker.test/tab1");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  auto image = phone.host->Capture(ctx, "tab1", true);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mime, "image/jpeg");
  EXPECT_EQ(image->data, "SlBH");
  EXPECT_TRUE(phone.host->Resize(ctx, info));
  EXPECT_TRUE(phone.host->Close(ctx, "tab1"));
  EXPECT_TRUE(phone.host->Stop(ctx));

  std::vector<core::Json> args;
  for (const auto& r : phone.bridge.Requests()) args.push_back(r["arguments"]);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[1]["action"], "open");
  EXPECT_EQ(args[1]["id"], "tab1");
  EXPECT_EQ(args[1]["mobile"], true);
  EXPECT_EQ(args[1]["pixelRatio"], 3);
  EXPECT_FALSE(args[1].contains("native"));
  EXPECT_FALSE(args[1].contains("error"));
  EXPECT_EQ(args[2], (core::Json{{"action", "capture"}, {"id", "tab1"}, {"full", true}}));
  EXPECT_EQ(args[3]["action"], "resize");
  EXPECT_EQ(args[4], (core::Json{{"action", "close"}, {"id", "tab1"}}));
  EXPECT_EQ(args[5], (core::Json{{"action", "close_all"}, {"id", "controller"}}));
}

TEST(MobileBrowser, AViewThatIsNeverPublishedFailsAfterTenSeconds) {
  Phone phone;
  core::Context ctx = core::Context().WithCancel();
  ASSERT_TRUE(phone.host->Connect(ctx));
  phone.devtools.listStatus = 503;
  browser::Info info;
  info.ID = "tab2";
  auto target = phone.host->Open(ctx, info);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().Message(),
            "Android WebView tab was not published: context deadline exceeded (the WebView's debugger could not be "
            "read: Android WebView debugger answered 503)");
}

// The WebView's endpoint answers whatever it likes: an answer of another
// shape fails the connect with an error.
TEST(MobileBrowser, MalformedEndpointAnswersFailTheConnect) {
  const struct {
    const char* version;
    const char* error;
  } cases[] = {
      {R"({"webSocketDebuggerUrl":5})", "Android WebView has no browser debugging endpoint"},
      {R"([])", "Android WebView has no browser debugging endpoint"},
      {R"({"webSocketDebuggerUrl":"ws://x/elsewhere"})", "Android WebView has no browser debugging endpoint"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Phone phone;
    phone.devtools.version = c.version;
    core::Context ctx = core::Context().WithCancel();
    auto got = phone.host->Connect(ctx);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    ctx.Cancel();
  }
}

// A WebView socket name another user took first gets no byte: the proxy
// refuses its listener, so no command reaches it and no tab is found.
TEST(MobileBrowser, AWebViewSocketOfAnotherUserGetsNoCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testkit::OtherUserSquatter squatter("corvel-webview-" + std::to_string(::getpid()));
  ASSERT_TRUE(squatter.listening());
  FakeBridge bridge{[&](const std::string&, const core::Json&) {
    return FakeBridge::Reply{core::Marshal(core::Json{{"marker", "https://marker.test/c"}, {"socket", squatter.name}})};
  }};
  mobileBrowser host(std::make_shared<const mobileBridge>(bridge.name(), FakeBridge::Token()));
  core::Context ctx = core::Context().WithTimeout(2s);
  auto got = host.Connect(ctx);
  ASSERT_FALSE(got);
  // It says why: the socket is another user's.
  EXPECT_THAT(got.error().Message(), HasSubstr("Android WebView tab was not published: context deadline exceeded"));
  EXPECT_THAT(got.error().Message(), HasSubstr("socket @" + squatter.name + " belongs to user 65534"));
  EXPECT_EQ(squatter.Received(), 0) << "bytes reached the other user's socket";
}


// A phone whose WebView is the kit's fake browser (kit/fake_browser.h),
// reached as the engine reaches a phone's: its view operations over the
// bridge, its DevTools endpoint on an abstract socket through the proxy.
// Every view the app opens is the WebView's one page target. The fake
// reads $CORVEL_FAKE_ANSWERS, $CORVEL_FAKE_EVENTS and $CORVEL_FAKE_LOG as
// they are when the phone is made.
class WebViewPhone {
 public:
  WebViewPhone() {
    const std::string script = dir_.path() + "/webview";
    std::ofstream(script) << testkit::kFakeBrowserScript;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::random_device rd;
    socket_ = "corvel-webview-" + std::to_string(rd()) + std::to_string(rd());
    startWebView();
    engine = browser::NewBrowserEngine(core::Context());
    engine->Native = std::make_shared<mobileBrowser>(std::make_shared<const mobileBridge>(bridge_.name(), FakeBridge::Token()));
  }
  ~WebViewPhone() {
    engine->Cancel();
    engine->WaitClosed();
  }
  bool started() const { return started_; }

  // The WebView ends (its DevTools connection with it) and a new one takes
  // its socket, as when the phone app restarts it.
  bool RestartWebView() {
    webview_.reset();  // killed and waited for
    startWebView();
    return started_;
  }

  // A tab of a new session, started.
  std::shared_ptr<browser::DevToolsPage> Start(std::function<void(browser::DevToolsPage&)> hooks = nullptr) {
    auto page = browser::NewBrowserPage(browser::NewBrowserSession(engine),
                                        browser::Info{.ID = "tab", .URL = "https://example.test/"});
    if (hooks) hooks(*page);
    page->Start();
    return page;
  }

 private:
  testkit::TempDir dir_;
  std::string socket_;
  FakeBridge bridge_{[this](const std::string& method, const core::Json& req) {
    if (method != "browser_native") return FakeBridge::Reply{R"({"error":"unexpected"})"};
    if (req["arguments"].value("action", "") != "open") return FakeBridge::Reply{"null"};
    return FakeBridge::Reply{core::Marshal(core::Json{{"marker", testkit::kFakeWebViewMarker}, {"socket", socket_}})};
  }};
  std::unique_ptr<platform::Command> webview_;
  bool started_ = false;

  void startWebView() {
    const std::string script = dir_.path() + "/webview";
    webview_ = std::make_unique<platform::Command>(script, std::vector<std::string>{script, "--fake-webview=" + socket_});
    started_ = webview_->Start().has_value();
    // The fake listens once it has bound its socket.
    started_ = started_ && testkit::Eventually([&] { return webViewListens(); });
  }
  bool webViewListens() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, socket_.data(), socket_.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
  }

 public:
  std::shared_ptr<browser::Engine> engine;  // last: it goes before the phone's parts
};

// The WebView answers whatever it likes: each malformed answer fails only
// its own call, the tab goes on serving, and so does the program.
TEST(MobileBrowser, AMalformedWebViewAnswerFailsItsCallAndTheTabKeepsServing) {
  for (const auto& c : testkit::MalformedAnswers()) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv answers("CORVEL_FAKE_ANSWERS", c.answers);
    WebViewPhone phone;
    ASSERT_TRUE(phone.started());
    auto page = phone.Start();
    ASSERT_EQ(page->Snapshot().Error, "");
    auto got = c.call(*page);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    // The tab still reaches the WebView with what it is asked (no case
    // touches key input).
    auto key = page->Interact(core::Context(), "key", "", "a", 0, 0, 0, 0);
    EXPECT_TRUE(key) << key.error().Message();
    page->Close();
  }
}

TEST(MobileBrowser, MalformedWebViewEventsAreDropped) {
  testkit::ScopedEnv events("CORVEL_FAKE_EVENTS", testkit::kMalformedEvents);
  WebViewPhone phone;
  ASSERT_TRUE(phone.started());
  auto page = phone.Start();
  ASSERT_EQ(page->Snapshot().Error, "");
  auto value = page->Evaluate(core::Context(), "6*7");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "42");
  page->Close();
}

// A page in the WebView that opens more popups than a tab may: the first
// ones reach the owner, the rest are closed in the WebView and named in the
// opener's log, as in a browser launched here.
TEST(MobileBrowser, WebViewPopupsPastATabsCapAreClosed) {
  constexpr int kCap = browser::DevToolsPage::kMaxPopups;
  constexpr int kOpened = kCap + 5;
  // Each popup as the browser announces one: its target first, its address
  // once its document commits.
  core::Json events = core::Json::array();
  for (int i = 0; i < kOpened; ++i) {
    const std::string id = "popup" + std::to_string(i);
    events.push_back({{"method", "Target.targetCreated"},
                      {"params", {{"targetInfo", {{"targetId", id}, {"type", "page"}, {"openerId", "first"}, {"url", ""}}}}}});
    events.push_back({{"method", "Target.targetInfoChanged"},
                      {"params", {{"targetInfo", {{"targetId", id}, {"type", "page"}, {"url", "https://popup.test/" + std::to_string(i)}}}}}});
  }
  testkit::TempDir dir;
  const std::string log = dir.path() + "/methods";
  testkit::ScopedEnv sent("CORVEL_FAKE_LOG", log.c_str());
  testkit::ScopedEnv announced("CORVEL_FAKE_EVENTS", core::Marshal(events).c_str());
  testkit::ScopedEnv after("CORVEL_FAKE_EVENTS_AFTER", "Page.reload");
  WebViewPhone phone;
  ASSERT_TRUE(phone.started());
  std::mutex mu;
  std::vector<std::string> offered;
  auto page = phone.Start([&](browser::DevToolsPage& p) {
    p.OnPopup = [&](const std::string& target, const std::string&) {
      std::lock_guard lock(mu);
      offered.push_back(target);
    };
  });
  ASSERT_EQ(page->Snapshot().Error, "");
  // The page opens its popups once the tab has started.
  ASSERT_TRUE(page->Navigate(core::Context(), "reload", ""));
  auto closedLines = [&] {
    std::vector<std::string> lines;
    for (const auto& l : page->LogSnapshot(0)) {
      if (l.Source == "corvel" && l.Level == "warn") lines.push_back(l.Text);
    }
    return lines;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return closedLines().size() == 5; })) << closedLines().size();
  EXPECT_EQ(closedLines().front(), "Popup https://popup.test/20 closed: this tab opened 20 popups already");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(offered.size(), std::size_t(kCap));
  }
  // Exactly the refused popups are closed in the WebView.
  auto closed = [&] {
    std::vector<std::string> targets;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Target.closeTarget ")) {
        targets.push_back(core::Parse(line.substr(line.find(' ') + 1))->value("targetId", ""));
      }
    }
    return targets;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return closed().size() == 5; })) << closed().size();
  EXPECT_THAT(closed(), ::testing::UnorderedElementsAre("popup20", "popup21", "popup22", "popup23", "popup24"));
  page->Close();
}


// The tab of a popup gets a view of its own in the WebView; closing it
// still makes room for another popup among its session's.
TEST(MobileBrowser, AClosedPopupTabInTheWebViewMakesRoom) {
  WebViewPhone phone;
  ASSERT_TRUE(phone.started());
  auto session = browser::NewBrowserSession(phone.engine);
  for (std::size_t i = 0; i < browser::Session::kMaxOpenPopups; ++i) {
    ASSERT_TRUE(session->takePopup("popup" + std::to_string(i)));
  }
  ASSERT_FALSE(session->takePopup("over"));
  auto popup = browser::NewBrowserPage(session, browser::Info{.URL = "https://popup.test/0"});
  popup->AttachTarget = "popup0";
  popup->Start();
  ASSERT_EQ(popup->Snapshot().Error, "");
  popup->Close();
  EXPECT_TRUE(session->takePopup("over"));
}

// The WebView restarts under a tab: the tab says what happened, and the
// next tab, in its chat's session or in another, reaches the new WebView.
TEST(MobileBrowser, AWebViewThatRestartsIsConnectedAgainOnTheNextCall) {
  WebViewPhone phone;
  ASSERT_TRUE(phone.started());
  auto session = browser::NewBrowserSession(phone.engine);
  auto start = [&](const std::shared_ptr<browser::Session>& s) {
    auto page = browser::NewBrowserPage(s, browser::Info{.URL = "https://example.test/"});
    page->Start();
    return page;
  };
  auto old = start(session);
  ASSERT_EQ(old->Snapshot().Error, "");
  ASSERT_TRUE(old->Evaluate(core::Context(), "1"));

  ASSERT_TRUE(phone.RestartWebView());
  const std::string lost = "The phone's browser connection was lost";
  ASSERT_TRUE(testkit::Eventually([&] {
    auto got = old->Evaluate(core::Context(), "1");
    return !got && got.error().Message().starts_with(lost);
  })) << old->Snapshot().Error;
  EXPECT_THAT(old->Snapshot().Error, HasSubstr(lost));

  for (const auto& s : {session, browser::NewBrowserSession(phone.engine)}) {
    auto page = start(s);
    EXPECT_EQ(page->Snapshot().Error, "");
    auto value = page->Evaluate(core::Context(), "6*7");
    ASSERT_TRUE(value) << value.error().Message();
    EXPECT_EQ(*value, "42");
    page->Close();
  }
  old->Close();
}

}  // namespace
}  // namespace corvel::server
