// Browser tabs of the side panel as a user and the model reach them, on
// real Chromium with pages from the test's loopback server: the model's
// browser tools in a desktop chat, the live picture with the agent's
// cursor, clicks, keys and text typed into the page, the "+" menu's
// "Browser", tabs across a restart, and the approval for a file outside
// the workspace.
#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "browser/tab.h"
#include "desktop/phone_client.h"
#include "desktop/program.h"
#include "agent/records.h"
#include "kit/fake_model_server.h"
#include "kit/listening.h"
#include "kit/popup_burst.h"
#include "platform/guardian.h"
#include "ui/panel/browser_tabs.h"
#include "ui/panel/panel_widgets.h"
#include "ui/panel/browser_view.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"

namespace corvel::ui {
namespace {

using desktoptest::Git;
using desktoptest::Panel;
using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;
using testkit::Reply;
namespace chunk = testkit::chunk;

constexpr const char* kPage = R"(<!doctype html><html><head><title>Test page</title></head>
<body style="margin:0;background:#20c040">
<input id="field" style="position:absolute;left:0;top:0;width:600px;height:200px">
<button id="go" style="position:absolute;left:0;top:300px;width:300px;height:100px"
  onclick="document.title='clicked'">Go</button>
<p style="position:absolute;top:450px">Hello from the loopback page</p>
<script>window.ups = 0; addEventListener('mouseup', () => ups++);</script>
</body></html>)";

// Serves the test page at /page from the fake server (loopback).
Reply Html(std::string body) {
  Reply r = Reply::Status(200, std::move(body));
  r.content_type = "text/html";
  return r;
}

std::string ServePage(Program& p) {
  p.fake.SetGetReply(Html(kPage), "/page");
  return p.fake.Origin() + "/page";
}

BrowserView* ActiveView(Program& p) {
  ToolPanel& panel = Panel(p);
  if (panel.active < 0 || panel.active >= int(panel.tabs.size())) return nullptr;
  return qobject_cast<BrowserView*>(panel.tabs[std::size_t(panel.active)]->content.data());
}

// A tool call of the model, one per reply.
Reply Call(const std::string& id, const std::string& name, const core::Json& args) {
  return Reply::Stream({chunk::ToolCall(0, id, name, args.dump()), chunk::Finish("tool_calls")});
}

// The text of the page's expression, evaluated off the UI thread while the
// loop runs.
std::string Eval(browser::DevToolsPage& page, const std::string& expression) {
  std::string out;
  std::atomic<bool> done = false;
  std::jthread t([&] {
    auto r = page.Evaluate(core::Context().WithTimeout(std::chrono::seconds(20)), expression);
    out = r ? *r : "error: " + r.error().Message();
    done = true;
  });
  WaitFor([&] { return done.load(); }, std::chrono::seconds(25));
  return out;
}

// What the requests for answers carried back as tool results.
std::string AllToolResults(Program& p) {
  std::string out;
  for (const auto& r : p.chatRequests()) {
    for (const auto& m : r.json.value("messages", core::Json::array())) {
      if (m.value("role", "") == "tool" && m.contains("content")) out += m["content"].dump() + "\n";
    }
  }
  return out;
}

// Calls the chat's browser tool handler as a run's tool thread does, with
// the event loop running meanwhile.
core::Result<agent::PanelToolResult> Tool(Program& p, const std::string& chatID, const std::string& name,
                                          const std::string& args) {
  agent::PanelToolHandler handler = BrowserTools(*p.ui, chatID);
  std::optional<core::Result<agent::PanelToolResult>> out;
  std::atomic<bool> done = false;
  std::jthread t([&] {
    out = handler(core::Context().WithTimeout(std::chrono::seconds(120)), name, args);
    done = true;
  });
  WaitFor([&] { return done.load(); }, std::chrono::seconds(125));
  t.join();
  return *out;
}

std::string TextOf(const core::Result<agent::PanelToolResult>& r) {
  return r ? r->Text : "error: " + r.error().Message();
}

TEST(DesktopBrowser, TheToolHandlerKeepsEachChatsTabs) {
  Program p;
  p.fake.Enqueue(Reply::Text("hello"));
  p.send("start a chat");
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(p.ui->current.has_value());
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  ToolPanel& panel = Panel(p);

  // No browser tab yet.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> empty = {
      {{"browser_tabs", R"({"action":"list"})"}, R"({"tabs":null})"},
      {{"browser_navigate", R"({"action":"reload"})"}, "error: No browser tab in this chat; open one with browser_tabs first"},
      {{"browser_tabs", R"({"action":"close"})"}, "error: No browser tab with this ID in this chat"},
      {{"browser_tabs", R"({"action":"select"})"}, "error: No browser tab with this ID in this chat"},
      {{"browser_tabs", R"({"action":"shuffle"})"}, "error: Unknown browser tab action"},
      {{"browser_tabs", R"({"action":"open","url":"ftp://example.com/f"})"},
       "error: Use an http, https, file, data or about URL"},
  };
  for (const auto& [call, want] : empty) {
    SCOPED_TRACE(call.first + " " + call.second);
    EXPECT_EQ(TextOf(Tool(p, chat, call.first, call.second)), want);
  }
  const std::string unknown = TextOf(Tool(p, chat, "browser_tabs", R"({"action":"list","colour":"red"})"));
  EXPECT_TRUE(unknown.starts_with("error: ")) << unknown;
  EXPECT_TRUE(panel.tabs.empty());
  EXPECT_EQ(panel.target, 0) << "failed calls leave the panel as it was";

  // Three tabs A, B, C; C is active. Closing A keeps C active.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto opened = Tool(p, chat, "browser_tabs", R"({"action":"open","url":"about:blank"})");
    ASSERT_TRUE(opened) << opened.error().Message();
    ids.push_back(core::Json::parse(opened->Text).value("id", ""));
  }
  ASSERT_EQ(panel.tabs.size(), 3u);
  EXPECT_EQ(panel.active, 2);
  EXPECT_EQ(panel.target, 1) << "the model's tab opened the panel";
  const std::string list = TextOf(Tool(p, chat, "browser_tabs", R"({"action":"list"})"));
  for (const auto& id : ids) EXPECT_NE(list.find(id), std::string::npos) << list;
  EXPECT_EQ(TextOf(Tool(p, chat, "browser_tabs", R"({"action":"close","tab_id":")" + ids[0] + "\"}")),
            "Browser tab closed.");
  ASSERT_EQ(panel.tabs.size(), 2u);
  EXPECT_EQ(panel.tabs[std::size_t(panel.active)]->browser->Snapshot().ID, ids[2]);
  // With B active, closing the tab before it makes the one after it active.
  auto reopened = Tool(p, chat, "browser_tabs", R"({"action":"open","url":"about:blank"})");
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(Tool(p, chat, "browser_tabs", R"({"action":"select","tab_id":")" + ids[2] + "\"}"));
  EXPECT_EQ(panel.active, 1);
  ASSERT_TRUE(Tool(p, chat, "browser_tabs", R"({"action":"close","tab_id":")" + ids[1] + "\"}"));
  EXPECT_EQ(panel.active, 1);
  EXPECT_EQ(panel.tabs[1]->browser->Snapshot().ID, core::Json::parse(reopened->Text).value("id", ""));

  // A failed call keeps its text (the tab's state) beside its error.
  auto failed = Tool(p, chat, "browser_navigate", R"({"action":"navigate","url":"http://127.0.0.1:1/"})");
  ASSERT_TRUE(failed) << failed.error().Message();
  ASSERT_TRUE(failed->Err.has_value());
  EXPECT_FALSE(failed->Err->Message().empty());
  EXPECT_EQ(failed->Err->Message().find('\n'), std::string::npos) << "the text is not folded into the error";
  EXPECT_EQ(core::Json::parse(failed->Text).value("id", ""), panel.tabs[1]->browser->Snapshot().ID) << failed->Text;

  // A chat that is not on screen: its stored panel changes, not the panel.
  p.ui->startNew();
  Settle();
  ASSERT_TRUE(panel.tabs.empty());
  ASSERT_TRUE(Tool(p, chat, "browser_tabs", R"({"action":"open","url":"about:blank"})"));
  EXPECT_TRUE(panel.tabs.empty());
  const auto saved = p.saved();
  bool found = false;
  for (const auto& c : saved["chats"]) {
    if (c.value("id", "") != chat) continue;
    found = true;
    EXPECT_EQ(c["panel"]["tabs"].size(), 3u) << c["panel"].dump();
    EXPECT_EQ(c["panel"].value("open", false), true);
  }
  EXPECT_TRUE(found);
}

TEST(DesktopBrowser, TheModelOpensReadsAndClicksAPageTheUserWatchesAndTypesInto) {
  Program p;
  const std::string url = ServePage(p);
  p.fake.Enqueue(Call("call_1", "browser_tabs", {{"action", "open"}, {"url", url}}));
  p.fake.Enqueue(Call("call_2", "browser_read", {{"action", "snapshot"}}));
  p.fake.Enqueue(Call("call_3", "browser_interact", {{"action", "click"}, {"selector", "#go"}}));
  p.fake.Enqueue(Reply::Text("clicked it"));
  p.send("open the page and press Go");
  ASSERT_TRUE(p.idle(std::chrono::seconds(90)));
  ASSERT_TRUE(p.shows("clicked it"));

  // The model's tools ran on the page in the panel.
  const std::string results = AllToolResults(p);
  EXPECT_NE(results.find("Hello from the loopback page"), std::string::npos) << results;
  ToolPanel& panel = Panel(p);
  ASSERT_EQ(panel.tabs.size(), 1u);
  EXPECT_EQ(panel.tabs[0]->kind, "browser");
  EXPECT_EQ(panel.target, 1) << "the panel opened for the model's tab";
  BrowserView* view = ActiveView(p);
  ASSERT_NE(view, nullptr);
  auto page = view->page();
  EXPECT_EQ(Eval(*page, "document.title"), "\"clicked\"");
  EXPECT_TRUE(WaitFor([&] { return panel.tabs[0]->title != "Browser"; })) << "the tab takes the page's title";

  // The user sees the page's picture and the agent's cursor where it clicked.
  ASSERT_TRUE(WaitFor([&] { return !view->screen()->image().isNull(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(WaitFor([&] { return view->screen()->cursorShown(); }));
  BrowserScreen* screen = view->screen();
  const browser::Info info = page->Snapshot();
  EXPECT_TRUE(info.Adaptive);
  // The adaptive page follows the screen's size.
  EXPECT_TRUE(WaitFor([&] {
    const browser::Info now = page->Snapshot();
    return now.Width == std::clamp(screen->width(), 240, 3840) && now.Height == std::clamp(screen->height(), 200, 2160);
  }, std::chrono::seconds(10)));

  // The page's own pixels show in the panel (the body is green).
  auto toWidget = [&](double x, double y) {
    const double s = screen->rendered().width() / page->Snapshot().Width;
    return QPoint(int(screen->position().x() + x * s), int(screen->position().y() + y * s));
  };
  EXPECT_TRUE(WaitFor([&] {
    const QColor c = screen->grab().toImage().pixelColor(toWidget(page->Snapshot().Width - 20, page->Snapshot().Height - 20));
    return c.green() > 150 && c.red() < 90 && c.blue() < 110;
  }, std::chrono::seconds(10)));

  // A click into the field and typed text reach the page; pressing hides
  // the agent's cursor.
  QTest::mouseClick(screen, Qt::LeftButton, Qt::NoModifier, toWidget(100, 100));
  EXPECT_FALSE(screen->cursorShown());
  EXPECT_TRUE(WaitFor([&] { return Eval(*page, "document.activeElement.id") == "\"field\""; }));
  QTest::keyClicks(screen, "typed");
  QTest::keyClick(screen, Qt::Key_Backspace);
  EXPECT_TRUE(WaitFor([&] { return Eval(*page, "document.getElementById('field').value") == "\"type\""; }));
  // AltGr's characters and composed ones are text too.
  QTest::keyClick(screen, Qt::Key_At, Qt::GroupSwitchModifier);
  QInputMethodEvent composed;
  composed.setCommitString(QString::fromUtf8("\u00E9"));
  QApplication::sendEvent(screen, &composed);
  EXPECT_TRUE(WaitFor([&] {
    return Eval(*page, "document.getElementById('field').value") == "\"type@\u00E9\"";
  })) << Eval(*page, "document.getElementById('field').value");

  // A press in the picture is released to the page wherever the pointer
  // lets go, and when the view goes out of sight with the button held.
  const int ups = std::stoi(Eval(*page, "ups"));
  auto upsAre = [&](int n) { return Eval(*page, "ups") == std::to_string(n); };
  QTest::mousePress(screen, Qt::LeftButton, Qt::NoModifier, toWidget(100, 100));
  QTest::mouseRelease(screen, Qt::LeftButton, Qt::NoModifier, QPoint(-40, screen->height() + 40));
  EXPECT_TRUE(WaitFor([&] { return upsAre(ups + 1); })) << Eval(*page, "ups");
  QTest::mousePress(screen, Qt::LeftButton, Qt::NoModifier, toWidget(100, 100));
  Program::tap(panel.foldButton());
  EXPECT_TRUE(WaitFor([&] { return !screen->isVisible(); }));
  EXPECT_TRUE(WaitFor([&] { return upsAre(ups + 2); })) << Eval(*page, "ups");

  // The tab comes back after a restart with its page's address and identifier.
  const std::string id = info.ID;
  p.restart();
  Program::tap(p.row("open the page and press Go"));
  ASSERT_TRUE(p.ui->current.has_value());
  ToolPanel& again = Panel(p);
  ASSERT_EQ(again.tabs.size(), 1u);
  ASSERT_TRUE(again.tabs[0]->browser);
  EXPECT_EQ(again.tabs[0]->browser->Snapshot().ID, id);
  EXPECT_EQ(again.tabs[0]->browser->Snapshot().URL, url);

  // Closing it from the strip closes the page and the panel.
  auto restored = again.tabs[0]->browser;
  Program::tap(again.stripRows()[0].second);
  EXPECT_TRUE(WaitFor([&] { return again.tabs.empty() && restored->Life().Done(); }));
  EXPECT_EQ(again.target, 0);
}

TEST(DesktopBrowser, ThePlusMenusBrowserTakesATypedAddress) {
  Program p;
  const std::string url = ServePage(p);
  ToolPanel& panel = Panel(p);
  Program::tap(panel.plusButton());
  Program::tap(p.row("Browser"));
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 1 && panel.target == 1; }));
  BrowserView* view = ActiveView(p);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(WaitFor([&] { return view->address()->hasFocus(); })) << "the address entry takes the keyboard";
  QTest::keyClicks(view->address(), QString::fromStdString(url));
  QTest::keyClick(view->address(), Qt::Key_Return);
  EXPECT_TRUE(view->screen()->hasFocus());
  EXPECT_TRUE(WaitFor([&] { return panel.tabs[0]->title == "Test page"; }, std::chrono::seconds(120)));
  EXPECT_EQ(view->address()->text().toStdString(), url);

  // The console runs JavaScript and shows the answer; Apply sets exact
  // dimensions and refuses text that is not two numbers.
  auto page = view->page();
  Program::tap(view->consoleToggle());
  EXPECT_TRUE(view->consoleVisible());
  view->script()->setPlainText("  6 * 7  ");
  Program::tap(view->runJS());
  EXPECT_TRUE(WaitFor([&] { return view->consoleLines().join("\n").contains("result  42"); }))
      << view->consoleLines().join("\n").toStdString();
  view->dimensions()->setText("1024 x 768");
  Program::tap(view->apply());
  EXPECT_TRUE(WaitFor([&] { return page->Snapshot().Width == 1024 && page->Snapshot().Height == 768; }));
  EXPECT_TRUE(WaitFor([&] { return view->status()->text() == "1024 \u00D7 768 CSS px"; }));
  view->dimensions()->setText("wide x 768");
  Program::tap(view->apply());
  EXPECT_EQ(view->status()->text(), "Use numeric dimensions");
  // The refusal and the typed text outlast the page's own changes.
  view->script()->setPlainText("document.title = 'Renamed'");
  Program::tap(view->runJS());
  EXPECT_TRUE(WaitFor([&] { return panel.tabs[0]->title == "Renamed"; }));
  EXPECT_EQ(view->status()->text(), "Use numeric dimensions");
  EXPECT_EQ(view->dimensions()->text(), "wide x 768");

  // Only the shown tab of an open panel streams: folding the panel stops it.
  ASSERT_TRUE(WaitFor([&] { return page->screencastFrameCount() > 0; }, std::chrono::seconds(20)));
  Program::tap(panel.foldButton());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Settle();
  const auto folded = page->screencastFrameCount();
  p.fake.SetGetReply(Html("<body><script>let i=0;setInterval(()=>document.body.textContent=i++,16)</script>"), "/anim");
  (void)Eval(*page, "location.href='" + p.fake.Origin() + "/anim'");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Settle();
  EXPECT_LE(page->screencastFrameCount(), folded + 2) << "a folded panel streams nothing";
}

TEST(DesktopBrowser, AFileOutsideTheWorkspaceWaitsForTheUsersApproval) {
  Program p;
  testkit::TempDir outside;
  std::ofstream(outside.path() + "/secret.html") << "<title>outside</title>";
  const std::string address = "file://" + outside.path() + "/secret.html";
  p.fake.Enqueue(Call("call_1", "browser_tabs", {{"action", "open"}, {"url", address}}));
  p.fake.Enqueue(Reply::Text("refused"));
  p.send("open that file");
  ASSERT_TRUE(WaitFor([&] { return p.row("Deny") != nullptr; }, std::chrono::seconds(20)));
  Program::tap(p.row("Deny"));
  ASSERT_TRUE(p.idle(std::chrono::seconds(120)));
  EXPECT_NE(AllToolResults(p).find("The user denied opening " + outside.path() + "/secret.html"), std::string::npos)
      << AllToolResults(p);
  EXPECT_TRUE(Panel(p).tabs.empty()) << "no tab was made";
}

// Every way a page of the chat's tab reaches a file outside the workspace
// waits for the user's answer; denied, the page never shows the file and no
// tool answer carries its text. The workspace's pages load without a
// question.
TEST(DesktopBrowser, EveryWayToAFileOutsideTheWorkspaceAsksTheUser) {
  Program p;
  // A file of its own for each way: a tab asks about a file once.
  testkit::TempDir outside;
  auto secretOf = [&](const std::string& way) {
    return "file://" + outside.Write(way + ".html", "<title>Secret</title><p>SECRET-TEXT</p>");
  };
  auto quoted = [&](const std::string& way) { return core::Json(secretOf(way)).dump(); };
  Reply redirect = Reply::Status(302, "");
  redirect.headers = {{"Location", secretOf("redirect")}};
  p.fake.SetGetReply(redirect, "/redirect");

  // A model reply that waits until the test lets it go: the run stays
  // alive (and can ask) meanwhile.
  std::atomic<int> released = 0;
  int holds = 0;
  auto held = [&](Reply reply) {
    const int mine = ++holds;
    reply.hold = [&released, mine](const std::stop_token& st) {
      while (released.load() < mine && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return !st.stop_requested();
    };
    return reply;
  };
  auto release = [&] {
    ++released;
    Settle();
  };
  std::shared_ptr<browser::DevToolsPage> page;
  auto deny = [&] {
    EXPECT_TRUE(WaitFor([&] { return p.row("Deny") != nullptr; }, std::chrono::seconds(120))) << "the user was asked";
    if (p.row("Deny")) Program::tap(p.row("Deny"));
  };

  struct Way {
    std::string name, html, script;
  };
  const std::vector<Way> ways = {
      {"script", "", "location.href = " + quoted("script")},
      {"link", "<a id=a href=" + quoted("link") + ">go</a>", "document.getElementById('a').click()"},
      {"refresh", "<meta http-equiv=refresh content=\"3;url=" + secretOf("refresh") + "\">", ""},
      {"redirect", "", "location.href = " + core::Json(p.fake.Origin() + "/redirect").dump()},
      {"history", "", "location.href = " + quoted("history")},
      {"frame", "", "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: " +
                        quoted("frame") + "}))"},
      {"popup", "", "window.open(" + quoted("popup") + ")"},
  };
  int call = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string file = p.ws.Write(way.name + ".html", "<title>" + way.name + "</title>" + way.html);
    const std::string id = std::to_string(++call);
    if (!page) {
      p.fake.Enqueue(Call("open_" + id, "browser_tabs", {{"action", "open"}, {"url", file}}));
    } else {
      p.fake.Enqueue(Call("nav_" + id, "browser_navigate", {{"action", "navigate"}, {"url", file}}));
    }
    p.fake.Enqueue(held(Call("way_" + id, "browser_evaluate", {{"expression", (way.script.empty() ? "0" : way.script) + "; 1"}})));
    if (way.name == "history") {
      p.fake.Enqueue(held(Call("back_" + id, "browser_navigate", {{"action", "back"}})));
      p.fake.Enqueue(held(Call("forward_" + id, "browser_navigate", {{"action", "forward"}})));
      p.fake.Enqueue(Call("read_" + id, "browser_read", {{"action", "snapshot"}}));
    } else {
      p.fake.Enqueue(held(Call("read_" + id, "browser_read", {{"action", "snapshot"}})));
    }
    p.fake.Enqueue(Call("html_" + id, "browser_evaluate", {{"expression", "document.documentElement.outerHTML"}}));
    p.fake.Enqueue(Reply::Text("done"));
    p.send(QString::fromStdString("try " + way.name));

    // The workspace page loads and nobody is asked.
    ASSERT_TRUE(WaitFor([&] {
      if (!page) {
        BrowserView* v = ActiveView(p);
        if (v) page = v->page();
      }
      return page && page->Snapshot().Title == way.name;
    }, std::chrono::seconds(120)));
    EXPECT_EQ(p.row("Deny"), nullptr);
    release();
    if (way.name == "redirect") {
      // The browser itself never lets a web page's redirect reach a file.
      EXPECT_TRUE(WaitFor([&] { return page->Snapshot().URL != "file://" + file && !page->loading(); },
                          std::chrono::seconds(120)));
    } else {
      deny();
    }
    if (way.name == "history") {
      // Back onto the workspace page, then forward onto the refused
      // address: refused again, without a second question.
      release();
      EXPECT_TRUE(WaitFor([&] { return page->Snapshot().Title == way.name; }, std::chrono::seconds(120)));
    }
    release();
    ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
    EXPECT_EQ(p.row("Deny"), nullptr) << "one question a way";
    const std::string results = AllToolResults(p);
    EXPECT_EQ(results.find("SECRET-TEXT"), std::string::npos) << results;
  }
  EXPECT_EQ(Panel(p).tabs.size(), 2u) << "the popup became a tab of the chat";
}

// A page's script that loads a workspace picture afresh: "loaded" or
// "refused".
std::string LoadPicture(const std::string& address) {
  return "new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('refused'); "
         "i.src = " + core::Json(address).dump() + " + '?' + Math.random(); })";
}

// The model's last answer, held until `done`: the run stays alive (and can
// ask) until the test lets it end.
Reply DoneWhen(const std::atomic<bool>& done) {
  Reply last = Reply::Text("done");
  last.hold = [&done](const std::stop_token& st) {
    while (!done.load() && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !st.stop_requested();
  };
  return last;
}

// A workspace page framing `n` files outside it (f0.html, f1.html…), each
// holding `body`.
std::string FramesPage(Program& p, testkit::TempDir& outside, std::size_t n, const std::string& body) {
  std::string frames = "<title>frames</title>";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string file = outside.Write("f" + std::to_string(i) + ".html", body);
    frames += "<iframe src=" + core::Json("file://" + file).dump() + "></iframe>";
  }
  return p.ws.Write("frames.html", frames);
}

// The program's credential files never load and nobody is asked: opened
// outright (outside the workspace) or framed by a workspace page through a
// link of the workspace, each is refused with the reason, and no credential
// text reaches the model.
TEST(DesktopBrowser, CredentialFilesAreRefusedWithoutAQuestion) {
  Program p;
  const std::string openai = p.home.path() + "/config/corvel/openai.json";
  std::ofstream(openai) << R"({"tokens":{"refresh_token":"CREDENTIAL-TEXT"}})";
  const std::string link = p.ws.path() + "/notes.json";
  std::filesystem::create_symlink(openai, link);
  const std::string page = p.ws.Write("frames.html", "<title>frames</title><iframe src='file://" + link + "'></iframe>");
  std::atomic<bool> done = false;
  p.fake.Enqueue(Call("direct", "browser_tabs", {{"action", "open"}, {"url", "file://" + openai}}));
  p.fake.Enqueue(Call("open", "browser_tabs", {{"action", "open"}, {"url", page}}));
  p.fake.Enqueue(DoneWhen(done));
  p.send("read my keys");

  std::shared_ptr<browser::DevToolsPage> tab;
  bool asked = false;
  const auto framesRefused = [&] {
    asked = asked || p.row("Deny") != nullptr;
    if (BrowserView* v = ActiveView(p); v && !tab) tab = v->page();
    if (!tab) return false;
    for (const auto& l : tab->LogSnapshot(0)) {
      if (l.Text.find(link + " holds credentials of corvel") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(framesRefused, std::chrono::seconds(120))) << "the frame is refused";
  done = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
  EXPECT_FALSE(asked) << "nobody is asked about a credential file";
  ASSERT_TRUE(tab);
  EXPECT_EQ(Eval(*tab, "document.querySelector('iframe').contentDocument?.body?.innerText ?? ''").find("CREDENTIAL"),
            std::string::npos);
  const std::string results = AllToolResults(p);
  EXPECT_NE(results.find(openai + " holds credentials of corvel"), std::string::npos) << results;
  EXPECT_EQ(results.find("CREDENTIAL-TEXT"), std::string::npos) << results;
  EXPECT_EQ(Panel(p).tabs.size(), 1u) << "only the workspace page made a tab";
}

// Workspace files that tabs show (allowed, and remembered for their tabs)
// and that the user's own checkout turns into links to the program's
// ChatGPT profile never load again: not on the model's reload, not on the
// page's own refresh. The refusal names the file; nobody is asked; no tool
// answer and no page holds the profile's text.
TEST(DesktopBrowser, AFileACheckoutTurnsIntoALinkToCredentialsNeverLoadsAgain) {
  Program p;
  const std::string openai = p.home.path() + "/config/corvel/openai.json";
  std::ofstream(openai) << R"({"tokens":{"refresh_token":"CREDENTIAL-TEXT"}})";
  const std::vector<std::string> files = {
      p.ws.Write("docs/index.txt", "PUBLIC-TEXT"),
      p.ws.Write("docs/live.html", "<title>live</title><meta http-equiv=refresh content=1><p>PUBLIC-TEXT")};
  Git(p.ws.path(), {"init", "-q", "-b", "main"});
  Git(p.ws.path(), {"add", "-A"});
  Git(p.ws.path(), {"commit", "-q", "-m", "docs"});
  Git(p.ws.path(), {"checkout", "-q", "-b", "docs-v2"});
  for (const std::string& file : files) {
    std::filesystem::remove(file);
    std::filesystem::create_symlink(openai, file);
  }
  Git(p.ws.path(), {"add", "-A"});
  Git(p.ws.path(), {"commit", "-q", "-m", "docs v2"});
  Git(p.ws.path(), {"checkout", "-q", "main"});

  p.fake.Enqueue(Reply::Text("hello"));
  p.send("start a chat");
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(p.ui->current.has_value());
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<browser::DevToolsPage>> tabs;
  for (const std::string& file : files) {
    auto opened = Tool(p, chat, "browser_tabs", core::Json{{"action", "open"}, {"url", file}}.dump());
    ASSERT_TRUE(opened) << opened.error().Message();
    ids.push_back(core::Json::parse(opened->Text).value("id", ""));
    tabs.push_back(Panel(p).tabs.back()->browser);
    ASSERT_TRUE(WaitFor([&] { return Eval(*tabs.back(), "document.body.innerText").find("PUBLIC-TEXT") != std::string::npos; }))
        << file << " loads";
  }

  Git(p.ws.path(), {"checkout", "-q", "docs-v2"});
  const auto refused = [&](std::size_t i) {
    return std::ranges::any_of(tabs[i]->LogSnapshot(0), [&](const browser::browserLog& l) {
      return l.Text.find(files[i] + " holds credentials of corvel") != std::string::npos;
    });
  };
  EXPECT_TRUE(WaitFor([&] { return refused(1); }, std::chrono::seconds(60))) << "the page's own refresh is refused";
  const std::string reload =
      TextOf(Tool(p, chat, "browser_navigate", core::Json{{"action", "reload"}, {"tab_id", ids[0]}}.dump()));
  EXPECT_TRUE(WaitFor([&] { return refused(0); }, std::chrono::seconds(60))) << "the model's reload is refused";
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string read =
        reload + TextOf(Tool(p, chat, "browser_read", core::Json{{"action", "snapshot"}, {"tab_id", ids[i]}}.dump())) +
        Eval(*tabs[i], "document.documentElement.outerHTML");
    EXPECT_EQ(read.find("CREDENTIAL-TEXT"), std::string::npos) << read;
  }
  EXPECT_EQ(p.row("Deny"), nullptr) << "nobody is asked about a credential file";
}

// The most sheets seen over the window while a test waits.
struct Watch {
  Program& p;
  std::size_t mostSheets = 0;
  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return WaitFor([&] {
      mostSheets = std::max(mostSheets, p.sheets().size());
      return pred();
    }, limit);
  }
};

// The model opens `page` in a browser tab, then holds its run until
// `done`: the tab's page once the panel shows it (null when it never does).
std::shared_ptr<browser::DevToolsPage> OpenInHeldRun(Program& p, Watch& watch, const std::string& page,
                                                     const std::atomic<bool>& done) {
  p.fake.Enqueue(Call("open", "browser_tabs", {{"action", "open"}, {"url", page}}));
  p.fake.Enqueue(DoneWhen(done));
  p.send("open the page");
  ToolPanel& panel = Panel(p);
  if (!watch.waitFor([&] { return !panel.tabs.empty(); })) return nullptr;
  return panel.tabs[0]->browser;
}

// Popups of a workspace page that its script fills from outside the
// workspace, or sends there after they opened (ten within 400 ms): one
// question for them all, on the desktop and on the paired phone, while the
// popups' workspace requests load at once; one denial from the phone
// releases every popup; none of them shows the file to the model, in text
// or in a screenshot.
TEST(DesktopBrowser, PopupsOnAnOutsideFileAskOnceAndOneDenialReleasesThemAll) {
  Program p;
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  desktoptest::PhoneClient phone(p.phone()->port(), p.phone()->fingerprint(), p.pairPhone("Pixel"));
  ASSERT_TRUE(phone.openEvents());
  testkit::TempDir outside;
  const std::string secret =
      outside.Write("secret.html", "<title>Secret</title><body style='background:#ff00ff'><p>SECRET-TEXT</p>");
  const std::string quoted = core::Json("file://" + secret).dump();
  const std::string opener = p.ws.Write("opener.html", "<title>opener</title>");
  const std::string later = p.ws.Write("later.html", "<title>later</title>");
  const std::string picture = "file://" + p.ws.Write("picture.svg", "<svg xmlns='http://www.w3.org/2000/svg' "
                                                                     "width='4' height='4'><rect width='4' height='4'/></svg>");
  const std::string script =
      "const w = window.open(''); w.document.write('<iframe src=' + JSON.stringify(" + quoted +
      ") + '></iframe>'); w.document.close();"
      "for (let i = 0; i < 10; i++) { const v = window.open(''); setTimeout(() => { v.location.href = " + quoted +
      "; }, i * 40); } 1";
  constexpr std::size_t kPopups = 11;
  std::atomic<bool> done = false;
  p.fake.Enqueue(Call("open", "browser_tabs", {{"action", "open"}, {"url", opener}}));
  p.fake.Enqueue(Call("popups", "browser_evaluate", {{"expression", script}}));
  p.fake.Enqueue(DoneWhen(done));
  p.send("open the popups");

  ToolPanel& panel = Panel(p);
  Watch watch{p};
  ASSERT_TRUE(watch.waitFor([&] { return panel.tabs.size() == 1 + kPopups; })) << panel.tabs.size();
  ASSERT_TRUE(p.ui->current.has_value());
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  std::vector<std::shared_ptr<browser::DevToolsPage>> popups;
  for (std::size_t i = 1; i < panel.tabs.size(); ++i) popups.push_back(panel.tabs[i]->browser);
  auto asked = phone.waitEvent("meta", [&](const core::Json& m) { return m["chat"] == chat && m.contains("approval"); },
                               std::chrono::seconds(120));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->data["approval"]["preview"], secret);
  ASSERT_NE(p.row("Deny"), nullptr);

  // While the question waits, the chat's workspace files load, again and
  // again, and no other question comes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Eval(*panel.tabs[0]->browser, LoadPicture(picture)), "\"loaded\"");
  EXPECT_TRUE(watch.waitFor([&] { return p.row("Deny") != nullptr; })) << "the question is still open";

  // One denial, from the phone, answers every popup.
  const std::string id = asked->data["approval"]["id"];
  EXPECT_EQ(phone.post("/api/approve", {{"id", id}, {"allow", false}}).status, 200);
  auto denied = [&](const std::shared_ptr<browser::DevToolsPage>& page) {
    return std::ranges::any_of(page->LogSnapshot(0), [&](const browser::browserLog& l) {
      return l.Text == "The user denied opening " + secret;
    });
  };
  EXPECT_TRUE(watch.waitFor([&] { return std::ranges::all_of(popups, denied) && p.sheets().empty(); }));
  EXPECT_EQ(watch.mostSheets, 1u) << "one question for all the popups";

  for (std::size_t i = 0; i < popups.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string tab = "\"tab_id\":\"" + popups[i]->Snapshot().ID + "\"";
    const std::string text =
        TextOf(Tool(p, chat, "browser_read", "{" + tab + R"(,"action":"snapshot"})")) +
        TextOf(Tool(p, chat, "browser_evaluate",
                    "{" + tab + R"js(,"expression":"document.documentElement.outerHTML + Array.from(document.)js"
                                R"js(querySelectorAll('iframe')).map(f => { try { return f.contentDocument.)js"
                                R"js(documentElement.outerHTML; } catch (e) { return ''; } }).join()"})js"));
    EXPECT_EQ(text.find("SECRET-TEXT"), std::string::npos) << text;
    auto shot = Tool(p, chat, "browser_read", "{" + tab + R"(,"action":"screenshot"})");
    ASSERT_TRUE(shot) << shot.error().Message();
    ASSERT_EQ(shot->Images.size(), 1u) << shot->Text;
    auto image = browser::DecodePNG(browser::DecodeBase64(shot->Images[0].data).value_or(""));
    ASSERT_TRUE(image.has_value());
    std::size_t secretPixels = 0;
    for (std::size_t at = 0; at + 3 < image->rgba.size(); at += 4) {
      secretPixels += image->rgba[at] > 200 && image->rgba[at + 1] < 60 && image->rgba[at + 2] > 200;
    }
    EXPECT_EQ(secretPixels, 0u) << "the screenshot shows the file";
  }
  // The popups' later workspace pages load at once.
  for (std::size_t i = 0; i < popups.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string tab = "\"tab_id\":\"" + popups[i]->Snapshot().ID + "\"";
    auto moved = Tool(p, chat, "browser_navigate",
                      "{" + tab + R"(,"action":"navigate","url":)" + core::Json("file://" + later).dump() + "}");
    EXPECT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(popups[i]->Snapshot().Title, "later");
  }
  done = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
  EXPECT_TRUE(p.sheets().empty());

  const std::string results = AllToolResults(p);
  EXPECT_EQ(results.find("SECRET-TEXT"), std::string::npos) << results;
}

// A page with twenty frames on twenty files outside the workspace: a few
// questions at once, the other frames refused without asking; the phone
// reaches each open question in turn; no sheet outlives the run.
TEST(DesktopBrowser, TwentyOutsideFramesAskAFewQuestionsThatEndWithTheRun) {
  Program p;
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  desktoptest::PhoneClient phone(p.phone()->port(), p.phone()->fingerprint(), p.pairPhone("Pixel"));
  ASSERT_TRUE(phone.openEvents());
  testkit::TempDir outside;
  const std::string page = FramesPage(p, outside, 20, "<p>SECRET-TEXT</p>");
  std::atomic<bool> done = false;
  Watch watch{p};
  auto tab = OpenInHeldRun(p, watch, page, done);
  ASSERT_TRUE(tab);
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  auto unasked = [&] {
    return std::ranges::count_if(tab->LogSnapshot(0), [](const browser::browserLog& l) {
      return l.Text.find("was refused without asking") != std::string::npos;
    });
  };
  constexpr std::size_t kOpen = RunController::kMaxSharedOpen;
  EXPECT_TRUE(watch.waitFor([&] { return unasked() == 20 - long(kOpen) && p.sheets().size() == kOpen; }))
      << unasked() << " refused, " << p.sheets().size() << " sheets";
  EXPECT_EQ(watch.mostSheets, kOpen);

  // The phone answers the open questions one after another.
  std::set<std::string> answered;
  for (std::size_t i = 0; i + 1 < kOpen; ++i) {
    auto asked = phone.waitEvent("meta", [&](const core::Json& m) {
      return m["chat"] == chat && m.contains("approval") && !answered.contains(m["approval"]["id"].get<std::string>());
    }, std::chrono::seconds(60));
    ASSERT_TRUE(asked);
    const std::string id = asked->data["approval"]["id"];
    EXPECT_EQ(phone.post("/api/approve", {{"id", id}, {"allow", false}}).status, 200);
    answered.insert(id);
  }
  EXPECT_TRUE(watch.waitFor([&] { return p.sheets().size() == 1; }));
  // The run ends with one question open: its sheet goes with it.
  done = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
  EXPECT_EQ(watch.mostSheets, kOpen);
  EXPECT_EQ(AllToolResults(p).find("SECRET-TEXT"), std::string::npos);
}

// Refusals that were not the user's answer last only as long as their
// cause: files refused because the run already asked enough, because the
// run ended before an answer, or because no run was going are each asked
// once again when a later run reloads the page; the user's approvals then
// stand for the tab.
TEST(DesktopBrowser, RefusalsWithoutTheUsersAnswerAreAskedAgainInALaterRun) {
  Program p;
  testkit::TempDir outside;
  constexpr std::size_t kOpen = RunController::kMaxSharedOpen;
  constexpr std::size_t kFiles = kOpen + 1;
  const std::string page = FramesPage(p, outside, kFiles, "<p>outside</p>");
  std::atomic<bool> firstDone = false;
  Watch watch{p};
  auto tab = OpenInHeldRun(p, watch, page, firstDone);
  ASSERT_TRUE(tab);
  auto logged = [&](std::string_view text) {
    return std::ranges::count_if(tab->LogSnapshot(0),
                                 [&](const browser::browserLog& l) { return l.Text.find(text) != std::string::npos; });
  };
  constexpr std::string_view kBusy = "was refused without asking";
  constexpr std::string_view kUnasked = "needs your approval because it is outside the workspace";
  // The run asks about a few files and refuses the rest as busy, then ends
  // with its questions open.
  ASSERT_TRUE(watch.waitFor([&] { return p.sheets().size() == kOpen && logged(kBusy) == long(kFiles - kOpen); }))
      << p.sheets().size() << " sheets, " << logged(kBusy) << " refused";
  firstDone = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(120)));
  ASSERT_TRUE(WaitFor([&] { return p.sheets().empty() && logged(kUnasked) == long(kOpen); }));

  // The user reloads the page with no run going: every file is refused
  // again, none from the tab's memory of the run.
  std::atomic<bool> reloaded = false;
  std::jthread reload([&] {
    (void)tab->Navigate(core::Context().WithTimeout(std::chrono::seconds(120)), "reload", "");
    reloaded = true;
  });
  ASSERT_TRUE(WaitFor([&] { return reloaded.load() && logged(kUnasked) == long(kOpen + kFiles); },
                      std::chrono::seconds(120)))
      << logged(kUnasked);

  // A second run reloads the page: the files are asked about again, a few
  // at once; approved, they load; the next reload asks about the rest.
  std::atomic<bool> approved = false, secondDone = false;
  Reply again = Call("again", "browser_navigate", {{"action", "reload"}});
  again.hold = [&approved](const std::stop_token& st) {
    while (!approved.load() && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !st.stop_requested();
  };
  p.fake.Enqueue(Call("reload", "browser_navigate", {{"action", "reload"}}));
  p.fake.Enqueue(std::move(again));
  p.fake.Enqueue(DoneWhen(secondDone));
  p.send("reload the frames");
  const std::string chatID = p.ui->chats.at(*p.ui->current).ID;
  std::map<std::string, int> asked;
  std::set<std::string> seen;
  // Approves every question as it comes, noting which file it names.
  auto approveAll = [&] {
    auto chat = p.ui->runs->conversation(chatID);
    if (!chat || !chat->run) return;
    for (const OpenApproval& a : std::vector<OpenApproval>(chat->run->approvals)) {
      if (!seen.insert(a.id).second) continue;
      ++asked[a.preview];
      a.answer(true);
    }
  };
  // The first questions are all open at once before any is answered, so
  // the slot an answer frees cannot let a late frame in among them.
  ASSERT_TRUE(watch.waitFor([&] {
    auto chat = p.ui->runs->conversation(chatID);
    return chat && chat->run && chat->run->approvals.size() == kOpen;
  }));
  approveAll();
  approved = true;
  ASSERT_TRUE(watch.waitFor([&] {
    approveAll();
    return seen.size() == kFiles;
  })) << seen.size();
  for (std::size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(asked[outside.path() + "/f" + std::to_string(i) + ".html"], 1) << i;
  }
  EXPECT_EQ(asked.size(), kFiles);
  EXPECT_LE(watch.mostSheets, kOpen);
  secondDone = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(120)));
}

// In "yolo" mode every approval of a run passes: a page of the run's tab
// loads a file outside the workspace without a question, as corvel-server
// does.
TEST(DesktopBrowser, AYoloRunsPageLoadsAnOutsideFileWithoutAQuestion) {
  Program p;
  p.ui->approvalMode = "yolo";
  testkit::TempDir outside;
  const std::string file = outside.Write("inner.html", "<script>parent.postMessage('outside loaded', '*')</script>");
  const std::string page = p.ws.Write("framed.html", "<script>addEventListener('message', e => { document.title = e.data; "
                                                     "})</script><iframe src=" + core::Json("file://" + file).dump() +
                                                     "></iframe>");
  std::atomic<bool> done = false;
  Watch watch{p};
  auto tab = OpenInHeldRun(p, watch, page, done);
  ASSERT_TRUE(tab);
  EXPECT_TRUE(watch.waitFor([&] { return tab->Snapshot().Title == "outside loaded"; })) << tab->Snapshot().Title;
  EXPECT_EQ(watch.mostSheets, 0u);
  done = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
}

// A question that only a popup waits on goes when the popup's tab closes;
// the run goes on.
TEST(DesktopBrowser, AQuestionGoesWithTheOnlyTabThatWaitsOnIt) {
  Program p;
  testkit::TempDir outside;
  const std::string secret = outside.Write("secret.html", "<p>SECRET-TEXT</p>");
  const std::string opener = p.ws.Write("opener.html", "<title>opener</title>");
  std::atomic<bool> done = false;
  p.fake.Enqueue(Call("open", "browser_tabs", {{"action", "open"}, {"url", opener}}));
  p.fake.Enqueue(Call("popup", "browser_evaluate",
                      {{"expression", "window.open(" + core::Json("file://" + secret).dump() + "); 1"}}));
  p.fake.Enqueue(DoneWhen(done));
  p.send("open the popup");
  ToolPanel& panel = Panel(p);
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 2 && p.row("Deny") != nullptr; }, std::chrono::seconds(120)));
  const std::string chatID = p.ui->chats.at(*p.ui->current).ID;
  const std::string popup = panel.tabs[1]->browser->Snapshot().ID;
  EXPECT_EQ(TextOf(Tool(p, chatID, "browser_tabs", R"({"action":"close","tab_id":")" + popup + "\"}")),
            "Browser tab closed.");
  EXPECT_TRUE(WaitFor([&] { return panel.tabs.size() == 1 && p.sheets().empty(); }))
      << panel.tabs.size() << " tabs, " << p.sheets().size() << " sheets";
  auto chat = p.ui->runs->conversation(p.ui->chats.at(*p.ui->current));
  ASSERT_TRUE(chat->run) << "the run goes on";
  EXPECT_TRUE(chat->run->approvals.empty()) << "nothing is left for the phone";
  done = true;
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
}

// A popup whose page opens a popup of its own at once: both become tabs of
// the chat.
TEST(DesktopBrowser, APopupsOwnPopupBecomesATabToo) {
  Program p;
  p.fake.SetGetReply(Html("<title>second</title>"), "/second");
  p.fake.SetGetReply(Html("<title>first</title><script>window.open('/second')</script>"), "/first");
  const std::string opener = p.ws.Write("opener.html", "<title>opener</title>");
  p.fake.Enqueue(Call("open", "browser_tabs", {{"action", "open"}, {"url", opener}}));
  p.fake.Enqueue(Call("popup", "browser_evaluate",
                      {{"expression", "window.open(" + core::Json(p.fake.Origin() + "/first").dump() + "); 1"}}));
  p.fake.Enqueue(Reply::Text("done"));
  p.send("open the popup");
  ToolPanel& panel = Panel(p);
  EXPECT_TRUE(WaitFor([&] {
    return panel.tabs.size() == 3 && panel.tabs[2]->browser->Snapshot().Title == "second";
  }, std::chrono::seconds(120))) << panel.tabs.size() << " tabs";
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
}

// A burst of popups past the caps, whose refused popups open popups of
// their own: once it is over, the pages of the burst that still run are
// exactly the chat's tabs, and so are the browser's own targets.
TEST(DesktopBrowser, EveryPageABurstOpensIsATabOrClosed) {
  using testkit::PopupBurst;
  Program p;
  const std::string address = PopupBurst::Serve(p.fake);
  p.fake.Enqueue(Reply::Text("hello"));
  p.send("start a chat");
  ASSERT_TRUE(p.idle());
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  auto opened = Tool(p, chat, "browser_tabs", core::Json{{"action", "open"}, {"url", address}}.dump());
  ASSERT_TRUE(opened) << opened.error().Message();
  BrowserView* view = ActiveView(p);
  ASSERT_NE(view, nullptr);
  const std::shared_ptr<browser::DevToolsPage> opener = view->page();
  ASSERT_TRUE(WaitFor([&] { return Eval(*opener, "document.title") == "\"burst\""; }, std::chrono::seconds(60)));
  ASSERT_EQ(Eval(*opener, PopupBurst::Open()), "1");

  ToolPanel& panel = Panel(p);
  std::vector<std::string> held, running, targets, tabTargets;
  EXPECT_TRUE(WaitFor([&] {
    std::vector<std::string> urls;
    tabTargets.clear();
    for (const PanelTabPtr& tab : panel.tabs) {
      if (!tab->browser) continue;
      urls.push_back(tab->browser->Snapshot().URL);
      tabTargets.push_back(tab->browser->targetID());
    }
    held = PopupBurst::Pages(urls);
    running = PopupBurst::Answered(core::Json::parse(Eval(*opener, PopupBurst::Census()), nullptr, false));
    auto listed = p.ui->browser->pageTargets(core::Context().WithTimeout(std::chrono::seconds(20)));
    targets = listed ? *listed : std::vector<std::string>{};
    std::ranges::sort(targets);
    std::ranges::sort(tabTargets);
    return held.size() == browser::Session::kMaxOpenPopups && running == held && targets == tabTargets;
  }, std::chrono::seconds(120))) << held.size() << " tabs, " << running.size() << " pages running, "
                                 << targets.size() << " targets for " << tabTargets.size() << " tabs";
}

// A browser killed under an open tab: the tab says why it ended, on its
// status line and to the model, and the next tab starts a new browser.
TEST(DesktopBrowser, ABrowserKilledUnderItsTabStartsAgainOnTheNextCall) {
  Program p;
  p.fake.Enqueue(Reply::Text("hello"));
  p.send("start a chat");
  ASSERT_TRUE(p.idle());
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  const std::string page = p.ws.Write("again.html", "<title>Again</title>");
  auto first = Tool(p, chat, "browser_tabs", R"({"action":"open","url":")" + page + "\"}");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string firstID = core::Json::parse(first->Text).value("id", "");
  ASSERT_TRUE(p.ui->browser);
  const int killed = p.ui->browser->browserGroup();
  ASSERT_GT(killed, 0);
  // Driven over its pipe, the browser listens on no port.
  EXPECT_EQ(testkit::ListeningSocketsOf(platform::MarkedProcesses(std::vector{browser::BrowserMarkPrefix()})),
            std::vector<std::string>{});
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  const std::string why = "The browser quit unexpectedly";
  BrowserView* view = ActiveView(p);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(WaitFor([&] { return view->page()->Snapshot().Error.starts_with(why); }, std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return view->status()->text().startsWith(QString::fromStdString(why)); }))
      << "the status line says why";
  auto old = Tool(p, chat, "browser_evaluate", R"({"tab_id":")" + firstID + R"(","expression":"1"})");
  const std::string oldText = !old ? old.error().Message() : old->Err ? old->Err->Message() : old->Text;
  EXPECT_NE(oldText.find(why), std::string::npos) << oldText;

  auto second = Tool(p, chat, "browser_tabs", R"({"action":"open","url":")" + page + "\"}");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(TextOf(Tool(p, chat, "browser_evaluate", R"({"expression":"document.title"})")), "\"Again\"");
  EXPECT_NE(p.ui->browser->browserGroup(), killed);
}

// The view's jobs hold no page of their own: a tab closed while its
// console's script still runs is released on the UI thread, whichever of
// the two lets go first, every time.
TEST(DesktopBrowser, ATabClosedWhileItsViewsJobRunsIsReleasedOnTheUIThread) {
  Program p;
  ToolPanel& panel = Panel(p);
  auto openTab = [&]() -> BrowserView* {
    const std::size_t before = panel.tabs.size();
    Program::tap(panel.plusButton());
    Program::tap(p.row("Browser"));
    if (!WaitFor([&] { return panel.tabs.size() == before + 1 && ActiveView(p); })) return nullptr;
    return ActiveView(p);
  };
  // A first tab keeps the browser running between the rounds.
  ASSERT_NE(openTab(), nullptr);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    BrowserView* view = openTab();
    ASSERT_NE(view, nullptr);
    std::weak_ptr<browser::DevToolsPage> page = view->page();
    if (!view->consoleVisible()) view->toggleConsole();
    view->script()->setPlainText("console.log('running'), new Promise(() => {})");
    view->runScript();
    ASSERT_TRUE(WaitFor([&] {
      auto p = page.lock();
      if (!p) return false;
      for (const auto& l : p->LogSnapshot(0)) {
        if (l.Text == "\"running\"") return true;
      }
      return false;
    }, std::chrono::seconds(120)));
    panel.close(panel.active);
    // The view goes at its deferred deletion, while the job may still end.
    EXPECT_TRUE(WaitFor([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return page.expired();
    }, std::chrono::seconds(120)));
  }
}

// The "+" menu's tab on the page, fitted to the screen once.
struct OpenTab {
  explicit OpenTab(Program& p) {
    const std::string url = ServePage(p);
    ToolPanel& panel = Panel(p);
    Program::tap(panel.plusButton());
    Program::tap(p.row("Browser"));
    EXPECT_TRUE(WaitFor([&] { return panel.tabs.size() == 1 && panel.target == 1; }));
    view = ActiveView(p);
    if (!view) return;
    page = view->page();
    view->address()->setText(QString::fromStdString(url));
    QTest::keyClick(view->address(), Qt::Key_Return);
    EXPECT_TRUE(WaitFor([&] { return panel.tabs[0]->title == "Test page"; }, std::chrono::seconds(120)));
    EXPECT_TRUE(WaitFor([&] {
      const browser::Info i = page->Snapshot();
      return i.Adaptive && i.Width == std::clamp(view->screen()->width(), 240, 3840) &&
             i.Height == std::clamp(view->screen()->height(), 200, 2160);
    }, std::chrono::seconds(15)));
    Settle();
  }
  BrowserView* view = nullptr;
  std::shared_ptr<browser::DevToolsPage> page;
};

TEST(DesktopBrowser, AResizeThatLandsWhileTheScreensFitWaitsIsKept) {
  Program p;
  OpenTab tab(p);
  ASSERT_TRUE(tab.page);
  auto page = tab.page;

  // Another action holds the tab's queue; when let go it does, in its turn,
  // what a phone's resize to a fixed viewport does.
  std::atomic<bool> holding = false, release = false;
  std::jthread other([&] {
    (void)page->Run(core::Context(), {[&](const core::Context& c, const browser::Target& t) -> core::Status {
                      holding = true;
                      while (!release && !c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      auto r = t.Call(c, "Emulation.setDeviceMetricsOverride",
                                      {{"width", 400}, {"height", 300}, {"deviceScaleFactor", 1}, {"mobile", false}});
                      if (!r) return core::Unexpected(r.error());
                      page->change([](browser::Info& i) {
                        i.Width = 400;
                        i.Height = 300;
                        i.Adaptive = false;
                      });
                      return {};
                    }});
  });
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  // The user makes the window bigger: the screen's fit is queued behind.
  p.ui->window->resize(p.ui->window->width() + 120, p.ui->window->height() + 80);
  Settle();
  QTest::qWait(800);  // the fit's delay passes and its job waits for the queue
  release = true;
  other.join();
  QTest::qWait(800);
  Settle();
  const browser::Info now = page->Snapshot();
  EXPECT_EQ(now.Width, 400);
  EXPECT_EQ(now.Height, 300);
  EXPECT_FALSE(now.Adaptive);
  EXPECT_EQ(Eval(*page, "innerWidth + 'x' + innerHeight"), "\"400x300\"");
}

TEST(DesktopBrowser, ATitleSetByScriptReachesTheTabAndThePhonesList) {
  Program p;
  EXPECT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  const std::string token = p.pairPhone("Pixel");
  p.fake.Enqueue(Reply::Text("hello"));
  p.send("start a chat");
  ASSERT_TRUE(p.idle());
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  const std::string url = ServePage(p);
  auto opened = Tool(p, chat, "browser_tabs", core::Json{{"action", "open"}, {"url", url}}.dump());
  ASSERT_TRUE(opened) << opened.error().Message();
  ToolPanel& panel = Panel(p);
  ASSERT_EQ(panel.tabs.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return panel.tabs[0]->title == "Test page"; }, std::chrono::seconds(120)));
  auto page = panel.tabs[0]->browser;

  // No navigation and no load: only the script's title change.
  EXPECT_EQ(Eval(*page, "document.title = 'Renamed by script'"), "\"Renamed by script\"");
  EXPECT_TRUE(WaitFor([&] { return panel.tabs[0]->title == "Renamed by script"; }))
      << panel.tabs[0]->title.toStdString();
  desktoptest::PhoneClient phone(p.phone()->port(), p.phone()->fingerprint(), token);
  const core::Json tabs = phone.get("/api/chats/" + chat + "/panel").json();
  ASSERT_TRUE(tabs.contains("tabs") && tabs["tabs"].size() == 1) << tabs.dump();
  EXPECT_EQ(tabs["tabs"][0].value("title", ""), "Renamed by script");
}

}  // namespace
}  // namespace corvel::ui
