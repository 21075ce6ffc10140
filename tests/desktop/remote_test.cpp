// The remote window's paths: connecting the desktop to a real corvel-server
// from the same build, pairing through its console as a user types the
// printed command, and working in the server's chats from the window.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/program.h"
#include "kit/loopback_port.h"
#include "kit/scoped_env.h"
#include "kit/server_process.h"
#include "kit/tcp_relay.h"
#include "kit/temp_dir.h"
#include "net/http_server.h"
#include "remoteapi/certificate.h"
#include "ui/kit/boxes.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/tap_row.h"
#include "ui/chat/chat_entry.h"
#include "ui/remote/remote_connect.h"
#include "ui/remote/remote_desktop.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/terminal_tab.h"
#include "terminal/screen.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::WaitFor;
using testkit::Reply;
using testkit::ServerProcess;
namespace chunk = testkit::chunk;
using namespace std::chrono_literals;

const char* const kPinChanged = "Server certificate fingerprint changed; verify it on the server console";

// The visible sheets over a window, oldest first.
std::vector<kit::Sheet*> SheetsOn(QWidget* canvas) {
  std::vector<kit::Sheet*> out;
  for (auto* s : canvas->findChildren<kit::Sheet*>()) {
    if (s->isVisible()) out.push_back(s);
  }
  return out;
}

// The visible row with that text on a window, in its top sheet first.
kit::TapRow* RowOn(QWidget* canvas, const QString& text) {
  auto open = SheetsOn(canvas);
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    for (auto* r : (*it)->findChildren<kit::TapRow*>()) {
      if (r->text == text && r->isVisible()) return r;
    }
  }
  for (auto* r : canvas->findChildren<kit::TapRow*>()) {
    if (r->text == text && r->isVisible()) return r;
  }
  return nullptr;
}

// The visible child of that type and name (a closed dialog's widgets stay
// until they are deleted).
template <class T>
T* Visible(QWidget* parent, const char* name) {
  for (auto* w : parent->findChildren<T*>(name)) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

// Every label text in the visible sheets of a window.
std::vector<std::string> SheetTexts(QWidget* canvas) {
  std::vector<std::string> out;
  for (auto* s : SheetsOn(canvas)) {
    for (auto* l : s->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
    for (auto* b : s->findChildren<QTextBrowser*>()) out.push_back(b->toPlainText().toStdString());
  }
  return out;
}

bool Shows(QWidget* canvas, const std::string& text) {
  for (const auto& t : SheetTexts(canvas)) {
    if (t.find(text) != std::string::npos) return true;
  }
  return false;
}

// A desktop and a fresh corvel-server that runs its chats on the desktop's
// fake model server.
struct Remote {
  // `seed`, when given, prepares the server's data folder before it starts.
  explicit Remote(const std::function<void(ServerProcess&)>& seed = {}) {
    if (seed) seed(server);
    server.Start({"-provider", "compatible", "-base-url", p.fake.BaseURL(), "-model", Program::kModel});
    server.WaitReady();
  }

  RemoteConnections& connections() { return *RemoteConnectionsOf(*p.ui); }
  // The open remote windows; a closed one counts once it is deleted.
  std::vector<RemoteDesktop*> windows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return connections().windows();
  }
  QWidget* main() { return p.ui->window; }

  // Opens the connect dialog from the footer, types the address and
  // fingerprint (replacing what the entries hold) and taps "Connect".
  void connect(const std::string& address, const std::string& fingerprint) {
    Program::tap(p.row("This computer"));
    ASSERT_TRUE(WaitFor([&] { return RowOn(main(), "Connect") != nullptr; }));
    for (auto [name, text] : {std::pair{"remoteAddress", address}, std::pair{"remoteFingerprint", fingerprint}}) {
      auto* entry = Visible<QLineEdit>(main(), name);
      ASSERT_NE(entry, nullptr);
      entry->setFocus();
      entry->selectAll();
      QTest::keyClick(entry, Qt::Key_Delete);
      QTest::keyClicks(entry, QString::fromStdString(text));
    }
    Program::tap(RowOn(main(), "Connect"));
  }
  // The server's address, or `via` when it is set.
  void connectToServer() { connect(via.empty() ? "https://" + server.address : via, server.fingerprint); }

  // The command the approval dialog shows.
  std::string shownCommand() {
    for (const auto& t : SheetTexts(main())) {
      if (t.rfind("pair ", 0) == 0) return t;
    }
    return "";
  }
  std::string pairError() {
    auto* label = Visible<QLabel>(main(), "pairError");
    return label ? label->text().toStdString() : "";
  }

  // Pairs through the console and returns the window that opens.
  RemoteDesktop* pair() {
    connectToServer();
    EXPECT_TRUE(WaitFor([&] { return RowOn(main(), "Connect after approval") != nullptr; }, 120s));
    const std::string command = shownCommand();
    EXPECT_FALSE(command.empty());
    server.WaitFor("Type: pair ");
    server.Type(command);
    server.WaitFor("Approved \"corvel desktop\"");
    Program::tap(RowOn(main(), "Connect after approval"));
    EXPECT_TRUE(WaitFor([&] { return !windows().empty(); }, 120s));
    return windows().empty() ? nullptr : windows().back();
  }

  std::string savedFile() { return testkit::ReadFile(connections().addressPath); }

  Program p;
  ServerProcess server;
  std::string via;
};

// The window has applied a refresh.
bool Connected(RemoteDesktop* w) {
  return WaitFor([&] { return w->statusText().startsWith("Connected to "); }, 120s);
}

// A transcript item of the window with that text, as the widgets show it.
bool ShowsItem(RemoteDesktop* w, const std::string& kind, const std::string& text) {
  const auto& shown = w->messageBox->items();
  for (std::size_t i = 0; i < w->renderedItems.size() && i < shown.size(); ++i) {
    const auto& item = w->renderedItems[i];
    if (item.Kind == kind && item.Text.find(text) != std::string::npos && shown[i] && shown[i]->isVisible()) {
      return true;
    }
  }
  return false;
}

// The texts of the chat list's rows built at present, in the list's order.
std::vector<std::string> ChatTexts(RemoteDesktop* w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < w->chats.size(); ++i) {
    if (kit::TapRow* row = w->chatRow(i)) out.push_back(row->text.toStdString());
  }
  return out;
}

TEST(RemoteConnect, PairsThroughTheConsoleThenReconnectsWithTheSavedToken) {
  Remote r;
  r.connectToServer();
  ASSERT_TRUE(WaitFor([&] { return RowOn(r.main(), "Connect after approval") != nullptr; }, 120s));
  const std::string command = r.shownCommand();
  ASSERT_EQ(command.size(), std::string("pair ").size() + 12 + 1 + 6) << command;
  EXPECT_NE(RowOn(r.main(), "Copy command"), nullptr);

  // Before the console approved: the server's sentence, and the dialog stays.
  r.server.WaitFor("Type: pair ");
  Program::tap(RowOn(r.main(), "Connect after approval"));
  ASSERT_TRUE(WaitFor([&] { return r.pairError() == "Waiting for approval in the server console"; }));
  EXPECT_TRUE(r.windows().empty());

  r.server.Type(command);
  r.server.WaitFor("Approved \"corvel desktop\"");
  Program::tap(RowOn(r.main(), "Connect after approval"));
  ASSERT_TRUE(WaitFor([&] { return r.windows().size() == 1; }, 120s));
  RemoteDesktop* w = r.windows().front();
  EXPECT_EQ(w->windowTitle().toStdString(), "corvel \u00b7 https://" + r.server.address);
  ASSERT_TRUE(Connected(w));
  EXPECT_NE(w->statusText().toStdString().find(r.server.workspace.string()), std::string::npos);

  // The token is kept protected; the plain form is never written.
  const std::string saved = r.savedFile();
  auto j = core::Parse(saved);
  ASSERT_TRUE(j) << saved;
  EXPECT_EQ((*j)["url"], "https://" + r.server.address);
  EXPECT_EQ((*j)["fingerprint"], r.server.fingerprint);
  EXPECT_TRUE(j->contains("protectedToken"));
  EXPECT_FALSE(j->contains("token"));
  w->close();
  ASSERT_TRUE(WaitFor([&] { return r.windows().empty(); }));

  // The same address and fingerprint again: the saved token is still good,
  // so the window opens without a pairing and the file stays as it was.
  Program::tap(r.p.row("This computer"));
  ASSERT_TRUE(WaitFor([&] { return RowOn(r.main(), "Connect") != nullptr; }));
  ASSERT_NE(Visible<QLineEdit>(r.main(), "remoteAddress"), nullptr);
  EXPECT_EQ(Visible<QLineEdit>(r.main(), "remoteAddress")->text().toStdString(), "https://" + r.server.address);
  Program::tap(RowOn(r.main(), "Connect"));
  ASSERT_TRUE(WaitFor([&] { return r.windows().size() == 1; }, 120s));
  EXPECT_EQ(RowOn(r.main(), "Connect after approval"), nullptr);
  EXPECT_EQ(r.savedFile(), saved);
  r.windows().front()->close();
  ASSERT_TRUE(WaitFor([&] { return r.windows().empty(); }));

  // A changed fingerprint offers no saved token, and the server's real
  // certificate does not match it: the typed fingerprint is said not to
  // match, not the certificate to have changed.
  r.connect("https://" + r.server.address, std::string(64, 'a'));
  ASSERT_TRUE(WaitFor([&] { return Shows(r.main(), std::string(kPinDiffersMessage)); }, 120s));
  EXPECT_FALSE(Shows(r.main(), kPinChanged));
  EXPECT_TRUE(r.windows().empty());
}

// A chat of 20,000 items, half of them shell results of 3.5 KB (38.7 MB as
// one answer, past what the window reads at once): the window opens it at
// its newest items, reading one page of them, and scrolling up reads the
// pages before them, keeping in view what was in view.
TEST(RemoteWindow, ALongChatOpensAtItsNewestItemsAndScrollingUpReadsOlderPages) {
  constexpr int kItems = 20000;
  const std::string shellOutput(3500, 'o');
  Remote r([&](ServerProcess& s) {
    core::Json items = core::Json::array();
    for (int i = 0; i < kItems; ++i) {
      if (i % 2 == 1) {
        items.push_back({{"id", "i" + std::to_string(i)}, {"kind", "tool"}, {"tool", "shell"},
                         {"args", R"({"command":"ls -la"})"}, {"text", shellOutput}});
      } else {
        items.push_back({{"id", "i" + std::to_string(i)}, {"kind", i % 4 == 0 ? "user" : "assistant"},
                         {"text", "message " + std::to_string(i)}});
      }
    }
    const core::Json state = {{"chats", core::Json::array({{{"id", "longchat00000001"},
                                                             {"title", "Long"},
                                                             {"config", core::Json::object()},
                                                             {"history", core::Json::array()},
                                                             {"items", std::move(items)}}})},
                              {"devices", core::Json::array()}};
    std::filesystem::create_directories(s.data);
    std::ofstream(s.data / "state.json") << state.dump();
    // Past what one answer of the window may hold, even as the state file.
    ASSERT_GT(std::filesystem::file_size(s.data / "state.json"), 32u << 20);
  });
  RemoteDesktop* w = r.pair();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ChatTexts(w) == std::vector<std::string>{"Long"}; }, 120s));
  Program::tap(w->chatRow(0));
  ASSERT_TRUE(WaitFor([&] { return ShowsItem(w, "assistant", "message 19998"); }, 120s))
      << w->statusText().toStdString();
  EXPECT_TRUE(w->statusText().startsWith("Connected to ")) << w->statusText().toStdString();
  EXPECT_EQ(w->firstItem + std::int64_t(w->renderedItems.size()), kItems);
  EXPECT_LE(w->renderedItems.size(), std::size_t(RemoteDesktop::kPageItems));

  // Up to the top of what is held, twice: each time the page before it
  // comes, and the item that was at the top stays where it was on screen.
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE(page);
    const std::int64_t first = w->firstItem;
    // The move lays the top items out at once; the page comes later.
    w->scroll->setOffset(QPointF(0, 0));
    QWidget* top = w->messageBox->widgetAt(0);
    ASSERT_NE(top, nullptr);
    const int shownAt = top->mapTo(w, QPoint(0, 0)).y();
    ASSERT_TRUE(WaitFor([&] { return w->firstItem < first; }, 120s)) << w->statusText().toStdString();
    EXPECT_EQ(w->firstItem, first - RemoteDesktop::kPageItems);
    EXPECT_EQ(w->renderedItems[std::size_t(first - w->firstItem)].ID, "i" + std::to_string(first));
    desktoptest::Settle();
    QWidget* same = w->messageBox->widgetAt(std::size_t(first - w->firstItem));
    ASSERT_NE(same, nullptr);
    EXPECT_NEAR(same->mapTo(w, QPoint(0, 0)).y(), shownAt, 2);
  }
  w->close();
}

// A loopback HTTPS server that answers a pairing request as a desktop's
// phone remote does.
struct PhoneRemote {
  PhoneRemote() {
    auto cert = remoteapi::Certificate(dir.path(), "", "");
    EXPECT_TRUE(cert);
    net::Router router;
    router.Handle("POST /api/pair", [](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(R"({"pairing":"p1","code":"123456","console":false,"phone":false})");
    });
    net::ServerOptions options;
    options.cert_pem = cert->CertPEM;
    options.key_pem = cert->KeyPEM;
    server = std::make_unique<net::Server>(std::move(router), options);
    EXPECT_TRUE(server->Start("127.0.0.1:0"));
    fingerprint = remoteapi::Fingerprint(*cert);
  }
  ~PhoneRemote() { server->Shutdown(1s); }
  testkit::TempDir dir;
  std::unique_ptr<net::Server> server;
  std::string fingerprint;
};

// A loopback HTTPS server standing in for a headless server: its state, one
// chat and the chat's tab list, each answer's text set by the test. Its
// event stream stays open (or is refused with `eventsStatus`), and a
// message posted to it waits for an answer until the server goes.
struct ServerAnswers {
  ServerAnswers() {
    auto cert = remoteapi::Certificate(dir.path(), "", "");
    EXPECT_TRUE(cert);
    net::Router router;
    auto answer = [this](std::string ServerAnswers::*which) {
      return [this, which](net::ResponseWriter& w, net::Request&) {
        std::string body;
        {
          std::lock_guard lock(mu);
          body = this->*which;
        }
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(body);
      };
    };
    router.Handle("GET /api/state", answer(&ServerAnswers::state));
    router.Handle("GET /api/chats/c1", answer(&ServerAnswers::chat));
    router.Handle("GET /api/chats/c1/panel", answer(&ServerAnswers::panel));
    router.Handle("GET /api/events", [this](net::ResponseWriter& w, net::Request&) {
      int status = 0;
      bool endAtOnce = false;
      {
        std::lock_guard lock(mu);
        status = eventsStatus;
        endAtOnce = eventsEndAtOnce;
        ++eventStreams;
      }
      if (status != 200) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        w.Write("{}");
        return;
      }
      // Open until the server goes.
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Write(": ping\n\n");
      w.Flush();
      if (endAtOnce) return;
      std::unique_lock lock(mu);
      gone.wait_for(lock, 120s, [this] { return closing; });
    });
    router.Handle("POST /api/send", [this](net::ResponseWriter& w, net::Request&) {
      std::unique_lock lock(mu);
      ++posted;
      gone.wait_for(lock, 60s, [this] { return closing; });
      w.WriteHeader(503);
    });
    net::ServerOptions options;
    options.cert_pem = cert->CertPEM;
    options.key_pem = cert->KeyPEM;
    server = std::make_unique<net::Server>(std::move(router), options);
    EXPECT_TRUE(server->Start("127.0.0.1:0"));
    fingerprint = remoteapi::Fingerprint(*cert);
  }
  ~ServerAnswers() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    gone.notify_all();
    server->Shutdown(1s);
  }
  void set(std::string ServerAnswers::*which, std::string body) {
    std::lock_guard lock(mu);
    this->*which = std::move(body);
  }
  // The event stream's answer; a stream of 200 that ends right after its
  // first line with `endAtOnce`.
  void setEvents(int status, bool endAtOnce = false) {
    std::lock_guard lock(mu);
    eventsStatus = status;
    eventsEndAtOnce = endAtOnce;
  }
  int streams() {
    std::lock_guard lock(mu);
    return eventStreams;
  }
  testkit::TempDir dir;
  std::mutex mu;
  std::condition_variable gone;
  bool closing = false;
  int eventsStatus = 200;
  bool eventsEndAtOnce = false;
  int eventStreams = 0;
  int posted = 0;
  std::string state = R"({"name":"box","workspace":"/srv/app","chats":[{"id":"c1","title":"First chat"}],
                          "settings":{"models":[{"label":"m1"}],"model":"m1","approvalMode":"approval"}})";
  std::string chat = R"({"items":[{"id":"i1","kind":"assistant","text":"hello from the server"}],
                         "meta":{"model":"m1"}})";
  std::string panel = R"({"tabs":[]})";
  std::unique_ptr<net::Server> server;
  std::string fingerprint;
};

// An answer of the wrong shape is the refresh's error: the status line says
// so and the chat list, the transcript and the tabs stay as they were, until
// a readable answer comes.
TEST(RemoteWindow, AnAnswerOfTheWrongShapeKeepsTheWindowsContent) {
  Program p;
  ServerAnswers server;
  auto client = RemoteClient::New("https://" + server.server->Address(), server.fingerprint, "token");
  ASSERT_TRUE(client);
  RemoteDesktop* w = RemoteConnectionsOf(*p.ui)->openRemoteDesktop(*client);
  ASSERT_TRUE(WaitFor([&] { return w->statusText() == QString::fromUtf8("Connected to box \u00b7 /srv/app"); }, 120s))
      << w->statusText().toStdString();
  w->selectChat("c1");
  auto shown = [&] {
    for (auto* f : w->messageBox->findChildren<kit::FlowText*>()) {
      if (f->isVisible() && !f->spans.empty() && f->spans[0].text.find("hello from the server") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(shown, 120s)) << w->statusText().toStdString();
  const int tabs = w->tabs->count();
  const std::string goodState = server.state, goodChat = server.chat;
  const struct {
    const char* name;
    std::string ServerAnswers::*which;
    std::string body;
    const char* member;
  } cases[] = {
      {"a chat's title", &ServerAnswers::state, R"({"name":"box","workspace":"/srv/app","chats":[{"id":"c1","title":5}]})",
       "title"},
      {"the server's name", &ServerAnswers::state, R"({"name":["box"],"workspace":"/srv/app"})", "name"},
      {"an item's text", &ServerAnswers::chat, R"({"items":[{"id":"i1","kind":"assistant","text":7}]})", "text"},
      {"the tab list", &ServerAnswers::panel, R"({"tabs":{"key":"x"}})", "tabs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(c.which, c.body);
    w->notify();
    ASSERT_TRUE(WaitFor([&] { return w->statusText().startsWith("The server's answer could not be read: "); }, 120s))
        << w->statusText().toStdString();
    EXPECT_TRUE(w->statusText().contains(c.member)) << w->statusText().toStdString();
    EXPECT_EQ(ChatTexts(w), std::vector<std::string>{"First chat"});
    EXPECT_TRUE(shown());
    EXPECT_EQ(w->tabs->count(), tabs);
    server.set(&ServerAnswers::state, goodState);
    server.set(&ServerAnswers::chat, goodChat);
    server.set(&ServerAnswers::panel, R"({"tabs":[]})");
    w->notify();
    ASSERT_TRUE(WaitFor([&] { return w->statusText().startsWith("Connected to box"); }, 120s))
        << w->statusText().toStdString();
  }
  w->close();
}

// A server with thousands of chats: the list builds rows only near its
// view, though it scrolls over all of them. A change of the list sets the
// texts of the rows built (the server's order, " · working" for a running
// chat) without building them again; a row opens the chat it shows.
TEST(RemoteWindow, TheChatListBuildsOnlyTheRowsNearItsView) {
  Program p;
  ServerAnswers server;
  constexpr int kChats = 3000;
  auto state = [](const std::string& first, int count) {
    std::string chats = first;
    for (int i = 0; i < count; ++i) {
      chats += std::string(chats.empty() ? "" : ",") + R"({"id":"c)" + std::to_string(i) + R"(","title":"Chat )" +
               std::to_string(i) + "\"" + (first.empty() || i != 1 ? "" : R"(,"running":true)") + "}";
    }
    return R"({"name":"box","workspace":"/srv/app","chats":[)" + chats + "]}";
  };
  server.set(&ServerAnswers::state, state("", kChats));
  auto client = RemoteClient::New("https://" + server.server->Address(), server.fingerprint, "token");
  ASSERT_TRUE(client);
  RemoteDesktop* w = RemoteConnectionsOf(*p.ui)->openRemoteDesktop(*client);
  ASSERT_TRUE(WaitFor([&] { return w->chats.size() == std::size_t(kChats); }, 120s));
  desktoptest::Settle();
  const std::vector<std::string> first = ChatTexts(w);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0], "Chat 0");
  EXPECT_LT(first.size(), 300u) << "rows far from the view are not built";
  const kit::TapRow* top = w->chatRow(0);
  EXPECT_GE(w->chatList->height(), kChats * top->height()) << "the list's height counts every chat";

  std::vector<kit::TapRow*> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(w->chatRow(i));
  server.set(&ServerAnswers::state, state(R"({"id":"new","title":"New one"})", kChats));
  w->notify();
  ASSERT_TRUE(WaitFor([&] { return w->chats.size() == std::size_t(kChats + 1); }, 120s));
  std::vector<std::string> texts = ChatTexts(w);
  texts.resize(4);
  EXPECT_EQ(texts, (std::vector<std::string>{"New one", "Chat 0", "Chat 1 \u00b7 working", "Chat 2"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(w->chatRow(i), before[i]) << i;
  Program::tap(w->chatRow(2));
  EXPECT_EQ(w->current, "c1");

  // Scrolled to its end, the list builds the last rows and lets the first go.
  w->chatScroll->setOffset(QPointF(0, w->chatScroll->maxOffset().y()));
  desktoptest::Settle();
  kit::TapRow* last = w->chatRow(kChats);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text.toStdString(), "Chat " + std::to_string(kChats - 1));
  EXPECT_TRUE(last->isVisible());
  EXPECT_EQ(w->chatRow(0), nullptr);
  Program::tap(last);
  EXPECT_EQ(w->current, "c" + std::to_string(kChats - 1));

  // A list that became short shows what is left from the top.
  Program::tap(RowOn(w, "New chat"));
  server.set(&ServerAnswers::state, state("", 2));
  w->notify();
  ASSERT_TRUE(WaitFor([&] { return ChatTexts(w) == std::vector<std::string>{"Chat 0", "Chat 1"}; }, 120s))
      << ::testing::PrintToString(ChatTexts(w));
  EXPECT_TRUE(w->chatRow(1)->isVisible());
  w->close();
}

// What the status line says when the link fails: an event stream that the
// server keeps refusing is no "Connected"; a message whose post gets no
// answer says the link seems down and is back in the composer.
TEST(RemoteWindow, AFailingStreamAndAnUnansweredMessageAreSaid) {
  Program p;
  ServerAnswers server;
  server.setEvents(503);
  auto client = RemoteClient::New("https://" + server.server->Address(), server.fingerprint, "token");
  ASSERT_TRUE(client);
  RemoteDesktop* w = RemoteConnectionsOf(*p.ui)->openRemoteDesktop(*client);
  std::vector<std::string> seen;
  auto says = [&](const std::string& start) {
    return WaitFor(
        [&] {
          const std::string now = w->statusText().toStdString();
          if (seen.empty() || seen.back() != now) seen.push_back(now);
          return now.starts_with(start);
        },
        120s);
  };
  ASSERT_TRUE(says("No live updates from the server: 503 Service Unavailable. Trying again every second."))
      << ::testing::PrintToString(seen);
  // Refreshes go on meanwhile: the chat list is there.
  ASSERT_TRUE(WaitFor([&] { return ChatTexts(w) == std::vector<std::string>{"First chat"}; }, 120s));
  // A stream that opens and ends at once, again and again, follows
  // nothing either.
  server.setEvents(200, true);
  const int opened = server.streams();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string now = w->statusText().toStdString();
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return server.streams() >= opened + 4;
      },
      120s));
  for (const std::string& text : seen) EXPECT_FALSE(text.starts_with("Connected")) << text;
  EXPECT_TRUE(w->linkNote->isVisible());
  server.setEvents(200);
  ASSERT_TRUE(says("Connected to box")) << ::testing::PrintToString(seen);
  EXPECT_FALSE(w->linkNote->isVisible());

  w->prompt->setFocus();
  QTest::keyClicks(w->prompt, "hello there");
  QTest::keyClick(w->prompt, Qt::Key_Return);
  EXPECT_EQ(w->prompt->text(), "");
  ASSERT_TRUE(says("No answer from the server within 15 s: the link to it seems to be down. "
                   "The message is back in the composer"))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(w->prompt->text(), "hello there");
  for (const std::string& text : seen) EXPECT_EQ(text.find("deadline"), std::string::npos) << text;
  w->close();
}

// A server whose certificate no longer matches the pin: the status line
// says what the user can do, and the window asks again less and less
// often rather than every second.
TEST(RemoteWindow, AChangedCertificateIsAskedLessOftenAndSaysWhatToDo) {
  Program p;
  ServerAnswers server;
  testkit::TcpRelay relay(std::stoi(server.server->Address().substr(server.server->Address().rfind(':') + 1)));
  ASSERT_FALSE(relay.address.empty());
  auto client = RemoteClient::New("https://" + relay.address, std::string(64, 'a'), "token");
  ASSERT_TRUE(client);
  RemoteDesktop* w = RemoteConnectionsOf(*p.ui)->openRemoteDesktop(*client);
  ASSERT_TRUE(WaitFor([&] { return w->statusText().contains(kPinChanged); }, 120s)) << w->statusText().toStdString();
  EXPECT_TRUE(w->statusText().contains("connect again with the new fingerprint")) << w->statusText().toStdString();
  EXPECT_TRUE(w->linkNote->isVisible());
  // Each attempt dials the stream and a refresh. Paused for 2 s, then 4 s,
  // two more attempts take at least 6 s; at one a second they take two.
  const int dialled = relay.Accepted();
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return relay.Accepted() >= dialled + 4; }, 120s));
  EXPECT_GE(std::chrono::steady_clock::now() - from, 5s);
  EXPECT_TRUE(ChatTexts(w).empty());
  w->close();
}

// A tool call that failed says how on its row; a message over the
// server's 1 MiB limit is refused before it is posted and stays in the
// composer.
TEST(RemoteWindow, AFailedToolRowAndAMessageOverTheLimit) {
  Program p;
  ServerAnswers server;
  server.set(&ServerAnswers::chat,
             R"({"items":[{"id":"t1","kind":"tool","tool":"shell","verb":"Ran","target":"touch x",)"
             R"("failed":"the user denied this action","meta":"the user denied this action","tone":"danger"},)"
             R"({"id":"t2","kind":"tool","tool":"shell","verb":"Ran","target":"ls"}],"meta":{"model":"m1"}})");
  auto client = RemoteClient::New("https://" + server.server->Address(), server.fingerprint, "token");
  ASSERT_TRUE(client);
  RemoteDesktop* w = RemoteConnectionsOf(*p.ui)->openRemoteDesktop(*client);
  w->selectChat("c1");
  auto rowTexts = [&] {
    std::vector<std::string> out;
    for (auto* r : w->messageBox->findChildren<kit::TapRow*>()) {
      if (r->isVisible()) out.push_back(r->text.toStdString());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return rowTexts() == std::vector<std::string>{"Ran ls", "Ran touch x \u00b7 Denied"}; },
                      120s))
      << ::testing::PrintToString(rowTexts());

  std::string big;
  while (big.size() < (2u << 20)) big += std::string(79, 'x') + "\n";
  w->prompt->setPlainText(QString::fromStdString(big));
  w->prompt->setFocus();
  QTest::keyClick(w->prompt, Qt::Key_Return);
  EXPECT_TRUE(w->statusText().startsWith("This message is 2.0 MiB, over the server's limit of 1 MiB a message"))
      << w->statusText().toStdString();
  EXPECT_EQ(w->prompt->text().size(), big.size());
  w->close();
}

TEST(RemoteConnect, EachConnectErrorIsShownAndTheDialogStays) {
  Remote r;
  PhoneRemote phone;
  const std::string closed = "https://127.0.0.1:" + std::to_string(testkit::UnusedLoopbackPort());
  struct Case {
    std::string name, address, fingerprint, shown;
  };
  const std::vector<Case> cases = {
      {"bad address", "http://" + r.server.address, "",
       "Enter an HTTPS server address, such as https://192.168.1.20:47101"},
      {"bad fingerprint", "https://" + r.server.address, "12:34",
       "Enter the complete SHA-256 certificate fingerprint from the server console"},
      {"refused connection", closed, "", "Post \"" + closed + "/api/pair\": "},
      {"wrong fingerprint", "https://" + r.server.address, std::string(64, '0'),
       "Post \"https://" + r.server.address + "/api/pair\": " + std::string(kPinDiffersMessage)},
      {"no fingerprint", "https://" + r.server.address, "",
       "Post \"https://" + r.server.address + "/api/pair\": " + std::string(kUntrustedCertificateMessage)},
      {"phone remote", "https://" + phone.server->Address(), phone.fingerprint,
       "This address is a desktop's phone remote. Connect to a headless HTTPS server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.connect(c.address, c.fingerprint);
    ASSERT_TRUE(WaitFor([&] { return Shows(r.main(), c.shown); }, 120s));
    // The notice over the connect dialog, which is still open.
    EXPECT_NE(RowOn(r.main(), "Connect"), nullptr);
    EXPECT_EQ(RowOn(r.main(), "Connect after approval"), nullptr);
    for (auto* s : SheetsOn(r.main())) s->Hide();
    desktoptest::Settle();
  }
  EXPECT_TRUE(r.windows().empty());
  EXPECT_FALSE(std::filesystem::exists(r.connections().addressPath));
}

TEST(RemoteConnect, TheGeneralPageConnectsToo) {
  Program p;
  OpenSettings(*p.ui, "General");
  ASSERT_TRUE(WaitFor([&] { return p.row(QString::fromUtf8("Connect\u2026")) != nullptr; }));
  Program::tap(p.row(QString::fromUtf8("Connect\u2026")));
  ASSERT_TRUE(WaitFor([&] { return Visible<QLineEdit>(p.ui->window, "remoteAddress") != nullptr; }));
  EXPECT_TRUE(Shows(p.ui->window, "The server runs your model, browser and terminal on its machine."));
}

// A pairing ended by five wrong codes on the console says why; the user
// starts again.
TEST(RemoteConnect, APairingEndedByWrongCodesSaysWhy) {
  Remote r;
  r.connectToServer();
  ASSERT_TRUE(WaitFor([&] { return RowOn(r.main(), "Connect after approval") != nullptr; }, 120s));
  const std::string command = r.shownCommand();
  ASSERT_EQ(command.size(), std::string("pair ").size() + 12 + 1 + 6) << command;
  const std::string id = command.substr(5, 12);
  const int code = std::stoi(command.substr(18));
  const std::string wrong = fmt::format("{:06}", (code + 1) % 1000000);
  r.server.WaitFor("Type: pair ");
  for (int i = 0; i < 5; ++i) r.server.Type("pair " + id + " " + wrong);
  r.server.WaitFor("That was the fifth wrong code");
  Program::tap(RowOn(r.main(), "Connect after approval"));
  ASSERT_TRUE(WaitFor([&] { return r.pairError() == "Pairing ended after five wrong codes; start again"; }, 120s))
      << r.pairError();
  EXPECT_TRUE(r.windows().empty());
}

TEST(RemoteConnect, AnExpiredPairingIsRefusedUnderTheCommand) {
  Remote r;
  r.connectToServer();
  ASSERT_TRUE(WaitFor([&] { return RowOn(r.main(), "Connect after approval") != nullptr; }, 120s));
  // The server forgets its pending pairings when it starts again.
  r.server.Stop(SIGTERM);
  r.server.ForgetOutput();
  r.server.Start({"-listen", r.server.address});
  r.server.WaitReady();
  Program::tap(RowOn(r.main(), "Connect after approval"));
  ASSERT_TRUE(WaitFor([&] { return r.pairError() == "Pairing expired; start again"; }, 120s));
  EXPECT_NE(RowOn(r.main(), "Connect after approval"), nullptr);
  EXPECT_TRUE(r.windows().empty());
}

TEST(RemoteWindow, SendsFollowsTheStreamAndAnswersApprovalsAndQuestions) {
  Remote r;
  RemoteDesktop* w = r.pair();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Connected(w));

  // A first message starts a chat on the server, which the window selects;
  // the streamed answer appears without a manual refresh.
  testkit::Reply slow = Reply::Stream({chunk::Text("Hello "), chunk::Text("from the server"), chunk::Finish("stop")});
  slow.events[1].delay = 300ms;
  r.p.fake.Enqueue(std::move(slow));
  w->prompt->setFocus();
  QTest::keyClicks(w->prompt, "hi server");
  QTest::keyClick(w->prompt, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !w->current.empty(); }, 120s));
  EXPECT_EQ(w->prompt->draftKey(), "server:https://" + r.server.address + "|" + w->current);
  ASSERT_TRUE(WaitFor([&] { return ShowsItem(w, "assistant", "Hello from the server"); }, 120s));
  EXPECT_TRUE(ShowsItem(w, "user", "hi server"));
  ASSERT_EQ(ChatTexts(w).size(), 1u);

  // A tool call waits for approval: its card appears, "Allow" lets it run.
  r.p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "shell", R"({"command":"echo approved-run"})"),
                                  chunk::Finish("tool_calls")}));
  r.p.fake.Enqueue(Reply::Text("ran it"));
  QTest::keyClicks(w->prompt, "run echo");
  QTest::keyClick(w->prompt, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Visible<QWidget>(w, "remoteApproval") != nullptr; }, 120s))
      << w->statusText().toStdString();
  EXPECT_TRUE(w->statusText().contains("Waiting for your approval"));
  Program::tap(RowOn(w, "Allow"));
  ASSERT_TRUE(WaitFor([&] { return ShowsItem(w, "assistant", "ran it"); }, 120s));
  ASSERT_TRUE(WaitFor([&] { return Visible<QWidget>(w, "remoteApproval") == nullptr; }));
  bool ran = false;
  for (const auto& item : w->renderedItems) ran |= item.Kind == "tool" && item.Text.find("approved-run") != std::string::npos;
  EXPECT_TRUE(ran);

  // A question: the first option is picked, the second typed as "Other".
  const std::string questions =
      R"({"questions":[{"id":"color","question":"Which colour?","options":[{"label":"Red"},{"label":"Blue"}]},)"
      R"({"id":"name","question":"Which name?","options":[{"label":"Ann"}]}]})";
  r.p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_2", "request_user_input", questions),
                                  chunk::Finish("tool_calls")}));
  r.p.fake.Enqueue(Reply::Text("thanks for the answers"));
  QTest::keyClicks(w->prompt, "ask me");
  QTest::keyClick(w->prompt, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Visible<QWidget>(w, "remoteQuestion") != nullptr; }, 120s));
  QWidget* card = Visible<QWidget>(w, "remoteQuestion");
  auto radios = card->findChildren<QRadioButton*>();
  ASSERT_EQ(radios.size(), 3);
  auto entries = card->findChildren<QLineEdit*>();
  ASSERT_EQ(entries.size(), 2);
  // Typing after picking clears the pick; picking after typing empties the entry.
  QTest::mouseClick(radios[0], Qt::LeftButton, Qt::NoModifier, QPoint(8, radios[0]->height() / 2));
  ASSERT_TRUE(radios[0]->isChecked());
  QTest::keyClicks(entries[0], "Green");
  EXPECT_FALSE(radios[0]->isChecked());
  QTest::mouseClick(radios[1], Qt::LeftButton, Qt::NoModifier, QPoint(8, radios[1]->height() / 2));
  EXPECT_TRUE(entries[0]->text().isEmpty());
  QTest::keyClicks(entries[1], "  Bea ");
  // A refresh with the same question keeps the form as filled in.
  w->notify();
  desktoptest::Settle();
  ASSERT_TRUE(WaitFor([&] { return w->statusText().contains("Connected"); }));
  EXPECT_EQ(Visible<QWidget>(w, "remoteQuestion"), card);
  Program::tap(RowOn(w, "Send answers"));
  ASSERT_TRUE(WaitFor([&] { return ShowsItem(w, "assistant", "thanks for the answers"); }, 120s));
  // The model got the answers as the form made them.
  bool answered = false;
  for (const auto& req : r.p.fake.Requests()) {
    answered |= req.body.find(R"(\"color\":\"Blue\")") != std::string::npos &&
                req.body.find(R"(\"name\":\"Other: Bea\")") != std::string::npos;
  }
  EXPECT_TRUE(answered);
}

// "+ → Terminal" shows the new terminal and gives it the keyboard: what the
// user types or pastes next runs in the server's shell and is not sent to
// the model.
TEST(RemoteWindow, ANewTerminalIsShownAndTakesTheKeys) {
  Remote r;
  const std::string token = testkit::PairDevice(r.server, "corvel desktop");
  auto client = RemoteClient::New("https://" + r.server.address, r.server.fingerprint, token);
  ASSERT_TRUE(client);
  RemoteDesktop* w = RemoteConnectionsOf(*r.p.ui)->openRemoteDesktop(*client);
  ASSERT_TRUE(Connected(w));
  r.p.fake.Enqueue(Reply::Text("ready"));
  w->prompt->setFocus();
  QTest::keyClicks(w->prompt, "work on the server");
  QTest::keyClick(w->prompt, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !w->current.empty() && w->tabViews.contains("todo"); }, 120s));
  ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == w->prompt; }));

  Program::tap(w->addRow);
  ASSERT_TRUE(WaitFor([&] { return RowOn(w, "Terminal") != nullptr; }));
  Program::tap(RowOn(w, "Terminal"));
  TerminalView* view = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        view = qobject_cast<TerminalView*>(w->tabs->currentWidget());
        return view != nullptr && QApplication::focusWidget() == view;
      },
      120s));
  r.p.type("echo $((6*7))-typed");
  r.p.key(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return view->screen()->Text().find("42-typed") != std::string::npos; }, 120s))
      << view->screen()->Text();
  EXPECT_TRUE(w->prompt->text().empty()) << w->prompt->text();
  // Shift+Insert and Ctrl+Shift+V paste into it, in brackets as the
  // server's shell asks: the pasted line runs on the Enter typed after it.
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* text;
    const char* shown;
  } pastes[] = {{Qt::Key_Insert, Qt::ShiftModifier, "echo $((5*5))-pasted\n", "25-pasted"},
                {Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, "echo $((6*6))-pasted", "36-pasted"}};
  for (const auto& paste : pastes) {
    QGuiApplication::clipboard()->setText(paste.text);
    QTest::keyClick(view, paste.key, paste.mods);
    ASSERT_TRUE(WaitFor([&] { return !view->pasting(); }));
    r.p.key(Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return view->screen()->Text().find(paste.shown) != std::string::npos; }, 120s))
        << view->screen()->Text();
  }
  for (const auto& req : r.p.fake.Requests()) EXPECT_EQ(req.body.find("typed"), std::string::npos);
  w->close();
}

// The network changes under the window's open connections: they stop
// passing bytes while new ones work. The event stream hears no ping for
// three of the server's periods, so the window says the link was lost,
// dials again and lists the chat another device made meanwhile. A Refresh
// tapped while the link is silent is not left failing on a dead connection.
TEST(RemoteWindow, ASilentLinkIsSaidLostAndDialledAgain) {
  Remote r;
  testkit::TcpRelay relay(std::stoi(r.server.address.substr(r.server.address.rfind(':') + 1)));
  ASSERT_FALSE(relay.address.empty());
  r.via = "https://" + relay.address;
  RemoteDesktop* w = r.pair();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Connected(w));
  ASSERT_TRUE(WaitFor([&] { return w->following; }, 120s));
  // A chat whose terminal tab is the one shown.
  r.p.fake.Enqueue(Reply::Text("ready"));
  w->prompt->setFocus();
  QTest::keyClicks(w->prompt, "work on the server");
  QTest::keyClick(w->prompt, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !w->current.empty() && w->tabViews.contains("todo"); }, 120s));
  Program::tap(w->addRow);
  ASSERT_TRUE(WaitFor([&] { return RowOn(w, "Terminal") != nullptr; }));
  Program::tap(RowOn(w, "Terminal"));
  ASSERT_TRUE(WaitFor([&] { return qobject_cast<TerminalView*>(w->tabs->currentWidget()) != nullptr; }, 120s));
  const int dialled = relay.Accepted();
  relay.Freeze();
  const auto frozen = std::chrono::steady_clock::now();

  // Another device makes a chat, straight to the server.
  r.p.fake.Enqueue(Reply::Text("made elsewhere"));
  auto other = RemoteClient::New("https://" + r.server.address, r.server.fingerprint, w->client->address.Token);
  ASSERT_TRUE(other);
  core::Json answer;
  const std::string title = "made while the link was silent";
  ASSERT_TRUE((*other)->json(core::Context().WithTimeout(30s), "POST", "/api/send",
                             core::OrderedJson{{"chat", ""}, {"text", title}, {"mode", "send"}}, &answer));
  Program::tap(RowOn(w, "Refresh"));

  std::vector<std::string> seen;  // the status line's texts, in turn
  auto listed = [&] {
    const std::vector<std::string> texts = ChatTexts(w);
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(title); });
  };
  bool lost = false, noted = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string now = w->statusText().toStdString();
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        lost = lost || now.starts_with("Lost the link to the server: nothing came from it for 45 s.");
        noted = noted || (lost && w->linkNote->isVisible());
        return lost && listed() && w->following && now.starts_with("Connected to ");
      },
      90s))
      << ::testing::PrintToString(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, 60s) << ::testing::PrintToString(seen);
  EXPECT_GT(relay.Accepted(), dialled);
  // The tapped Refresh found the chat without showing a failure first.
  for (const std::string& text : seen) EXPECT_EQ(text.find("deadline"), std::string::npos) << text;
  // The tools said the link was down meanwhile, and no longer do.
  EXPECT_TRUE(noted);
  EXPECT_FALSE(w->linkNote->isVisible());
  // The terminal, made again on the new link, is the tab shown again.
  EXPECT_TRUE(WaitFor([&] { return qobject_cast<TerminalView*>(w->tabs->currentWidget()) != nullptr; }, 120s))
      << (w->tabs->currentIndex() >= 0 ? w->tabs->tabText(w->tabs->currentIndex()).toStdString() : "");
}

}  // namespace
}  // namespace corvel::ui

namespace corvel::ui {
namespace {

namespace fs = std::filesystem;

// The status line of the "Copy project" dialog, once it shows a result.
std::string CopyStatus(RemoteDesktop* w) {
  auto* label = Visible<QLabel>(w, "copyStatus");
  return label ? label->text().toStdString() : "";
}

bool CopyFinished(RemoteDesktop* w) {
  return WaitFor(
      [&] {
        const std::string s = CopyStatus(w);
        return !s.empty() && s.find("Comparing both sides") == std::string::npos;
      },
      60s);
}

// Git run in a project, isolated from the user's settings and from the
// folders above it; its output.
std::string GitIn(const fs::path& dir, const std::string& args) {
  return testkit::Shell("cd " + testkit::Quoted(dir.string()) + " && HOME=" + testkit::Quoted(dir.string()) +
                        " GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES=" + testkit::Quoted(dir.parent_path().string()) +
                        " git -c user.name=t -c user.email=t@example.com " + args + " 2>&1");
}

TEST(RemoteWindow, CopiesAProjectBothWaysAfterADryRun) {
  testkit::TempDir home;
  testkit::ScopedEnv homeEnv("HOME", home.path().c_str());
  Remote r;
  RemoteDesktop* w = r.pair();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Connected(w));
  const fs::path serverProject = r.server.workspace;
  std::ofstream(serverProject / "server.txt") << "from the server\n";
  std::ofstream(fs::path(r.p.ws.path()) / "local.txt") << "from the desktop\n";
  // The server's project is a repository whose refs are packed, with a
  // setting that runs a program.
  for (const char* args : {"init -q -b main", "add server.txt", "commit -q -m first", "tag v1", "branch topic",
                           "config core.pager cat", "gc -q", "pack-refs --all"}) {
    GitIn(serverProject, args);
  }

  // Bring: the plan first, then the copy into a new project on this computer.
  Program::tap(RowOn(w, "Copy project"));
  const QString bringText = QString::fromStdString("Bring \u201c" + serverProject.filename().string() + "\u201d to this computer");
  ASSERT_NE(RowOn(w, bringText), nullptr);
  Program::tap(RowOn(w, bringText));
  ASSERT_TRUE(CopyFinished(w));
  EXPECT_TRUE(CopyStatus(w).starts_with("Will copy: ")) << CopyStatus(w);
  ASSERT_NE(RowOn(w, "Copy now"), nullptr);
  EXPECT_EQ(RowOn(w, bringText), nullptr) << "the plan replaces the first sheet";
  Program::tap(RowOn(w, "Copy now"));
  EXPECT_TRUE(RowOn(w, "Copy now")->disabled);
  ASSERT_TRUE(WaitFor([&] { return CopyStatus(w).starts_with("Copied: "); }, 60s)) << CopyStatus(w);
  const fs::path brought = fs::path(home.path()) / "corvel-projects" / serverProject.filename();
  EXPECT_NE(CopyStatus(w).find("\nTo " + brought.string()), std::string::npos) << CopyStatus(w);
  EXPECT_EQ(testkit::ReadFile(brought / "server.txt"), "from the server\n");
  EXPECT_NE(CopyStatus(w).find("\nGit settings left out: .git/config: core.pager"), std::string::npos) << CopyStatus(w);
  for (const char* args : {"log --all --format=%H%d", "branch", "tag"}) {
    EXPECT_EQ(GitIn(brought, args), GitIn(serverProject, args)) << args;
  }
  EXPECT_NE(std::find(r.p.ui->projects.begin(), r.p.ui->projects.end(), brought.string()), r.p.ui->projects.end());
  Program::tap(RowOn(w, "Cancel"));
  ASSERT_TRUE(WaitFor([&] { return SheetsOn(w).empty(); }));

  // Comparing again finds nothing: the summary alone, the first sheet stays.
  Program::tap(RowOn(w, "Copy project"));
  Program::tap(RowOn(w, bringText));
  ASSERT_TRUE(CopyFinished(w));
  EXPECT_EQ(CopyStatus(w), "Nothing to copy from this side. Changes made only on the destination are kept.");
  EXPECT_EQ(RowOn(w, "Copy now"), nullptr);
  EXPECT_NE(RowOn(w, bringText), nullptr);

  // Send: this computer's project and its chat go to the server.
  const std::string localName = fs::path(r.p.ws.path()).filename().string();
  const QString sendText = QString::fromStdString("Send \u201c" + localName + "\u201d to the server");
  Program::tap(RowOn(w, sendText));
  ASSERT_TRUE(CopyFinished(w));
  EXPECT_TRUE(CopyStatus(w).starts_with("Will copy: ")) << CopyStatus(w);
  Program::tap(RowOn(w, "Copy now"));
  ASSERT_TRUE(WaitFor([&] { return CopyStatus(w).starts_with("Copied: "); }, 60s)) << CopyStatus(w);
  const std::string status = CopyStatus(w);
  const auto to = status.find("\nTo ");
  ASSERT_NE(to, std::string::npos) << status;
  const fs::path sent = status.substr(to + 4, status.find('\n', to + 4) - (to + 4));
  EXPECT_EQ(sent.filename().string(), localName);
  EXPECT_EQ(testkit::ReadFile(sent / "local.txt"), "from the desktop\n");
}

}  // namespace
}  // namespace corvel::ui
