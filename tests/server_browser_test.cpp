// corvel-server's browser tabs with real headless Chromium: the model (the
// test kit's fake chat-completions server) opens a tab, navigates it to a
// page of the workspace and reads it; the tab is saved and comes back with
// its identifier after a restart.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/tab.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/listening.h"
#include "kit/popup_burst.h"
#include "kit/server_process.h"
#include "platform/guardian.h"
#include "platform/process.h"

namespace {

using namespace corvel::testkit;
using namespace std::chrono_literals;
using corvel::core::Json;

Reply toolCall(const std::string& id, const std::string& name, const Json& args) {
  return Reply::Stream({chunk::ToolCall(0, id, name, args.dump()), chunk::Finish("tool_calls")});
}

// The content of the tool message answering `callID` in the last request.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Pixels of the outside file's colour (#ff00ff) in the PNG pictures the
// last request carried to the model.
std::size_t secretPixels(const FakeModelServer& fake) {
  auto req = fake.LastRequest();
  if (!req) return 0;
  const std::string body = req->json.dump();
  const std::string mark = "data:image/png;base64,";
  std::size_t n = 0;
  for (std::size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const std::size_t from = at + mark.size();
    auto png = corvel::browser::DecodeBase64(body.substr(from, body.find('"', from) - from));
    auto image = corvel::browser::DecodePNG(png.value_or(""));
    if (!image) continue;
    for (std::size_t p = 0; p + 3 < image->rgba.size(); p += 4) {
      n += image->rgba[p] > 200 && image->rgba[p + 1] < 60 && image->rgba[p + 2] > 200;
    }
  }
  return n;
}

std::string toolAnswer(const FakeModelServer& fake, const std::string& callID) {
  auto req = fake.LastRequest();
  if (!req) return "";
  for (const auto& m : req->json["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == callID) {
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return "";
}

class BrowserServer {
 public:
  // `wholeFolder`: the workspace is the folder that holds the server's
  // data, configuration and home folders.
  explicit BrowserServer(bool wholeFolder = false) : wholeFolder_(wholeFolder) {
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
    Start();
    token = PairDevice(s, "Test phone");
  }
  ~BrowserServer() { s.Stop(SIGTERM); }  // a graceful end closes the browser

  void Start() {
    std::vector<std::string> flags = {"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m",
                                      "-api-key-env", "CORVEL_TEST_KEY"};
    if (wholeFolder_) flags.insert(flags.end(), {"-workspace", s.workspace.parent_path().string()});
    s.Start(flags, {"CORVEL_TEST_KEY=sk-test", "HOME=" + (s.workspace.parent_path() / "home").string()});
    s.WaitReady();
  }

  std::string Send(const Json& body) {
    Answer a = s.Curl("POST", "/api/send", body.dump(), {"Authorization: Bearer " + token});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("chat", "");
  }
  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {"Authorization: Bearer " + token}); }
  // Opening a tab may launch the browser, which takes a while on a busy
  // machine.
  Answer Post(const std::string& path, const Json& body) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token}, 90s);
  }
  // Writes a file in a folder beside the workspace; its path.
  std::string WriteOutside(const std::string& name, const std::string& text) {
    const auto outside = s.workspace.parent_path() / "outside";
    std::filesystem::create_directories(outside);
    const std::string path = (outside / name).string();
    std::ofstream(path) << text;
    return path;
  }
  void WaitIdle(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json j = s.Curl("GET", "/api/chats/" + id, "", {"Authorization: Bearer " + token}).Json();
      if (j["meta"]["running"] == false) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "chat still running";
  }

  FakeModelServer fake;
  ServerProcess s;
  std::string token;

 private:
  bool wholeFolder_;
};

TEST(ServerBrowser, TheModelReadsAPageAndTheTabSurvivesARestart) {
  BrowserServer bs;
  std::string page = (bs.s.workspace / "page.html").string();
  std::ofstream(page) << "<title>Greeting</title><p>Hello from the page</p><button>Press</button>";

  bs.fake.Enqueue(toolCall("call_open", "browser_tabs", {{"action", "open"}, {"tab_id", ""}, {"url", ""}}));
  bs.fake.Enqueue(toolCall("call_nav", "browser_navigate", {{"tab_id", ""}, {"action", "navigate"}, {"url", page}}));
  bs.fake.Enqueue(toolCall("call_read", "browser_read",
                           {{"tab_id", ""}, {"action", "snapshot"}, {"full_page", false}, {"after", 0}}));
  bs.fake.Enqueue(toolCall("call_far", "browser_navigate",
                           {{"tab_id", ""}, {"action", "navigate"}, {"url", "/etc/hostname"}}));
  bs.fake.Enqueue(Reply::Text("read it"));
  std::string chat = bs.Send({{"text", "read the page"}});
  bs.WaitIdle(chat);

  std::string snapshot = toolAnswer(bs.fake, "call_read");
  EXPECT_NE(snapshot.find("Hello from the page"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"title\":\"Greeting\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("Press"), std::string::npos) << snapshot;
  std::string navigated = toolAnswer(bs.fake, "call_nav");
  EXPECT_NE(navigated.find("\"url\":\"file://" + page + "\""), std::string::npos) << navigated;
  // A file outside the workspace is refused: nobody can approve it here.
  std::string far = toolAnswer(bs.fake, "call_far");
  EXPECT_NE(far.find("outside the workspace"), std::string::npos) << far;

  // The tab is saved with the chat.
  bs.s.Stop(SIGTERM);
  std::ifstream in(bs.s.data / "state.json");
  Json state = Json::parse(in);
  Json saved;
  for (const auto& c : state["chats"]) {
    if (c["id"] == chat) saved = c["browsers"];
  }
  ASSERT_TRUE(saved.is_array()) << state.dump();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["url"], "file://" + page);
  EXPECT_EQ(saved[0]["title"], "Greeting");
  const std::string tabID = saved[0]["id"];

  // After a restart the first browser call restores it with its identifier.
  bs.s.ForgetOutput();
  bs.Start();
  // A client's tab list restores the tab too, under its old key.
  Json tabs = bs.Get("/api/chats/" + chat + "/panel").Json()["tabs"];
  ASSERT_EQ(tabs.size(), 3u) << tabs.dump();
  EXPECT_EQ(tabs[2]["key"], "browser-" + tabID);
  EXPECT_EQ(tabs[2]["kind"], "browser");
  EXPECT_EQ(tabs[2]["url"], "file://" + page);
  bs.fake.Enqueue(toolCall("call_list", "browser_tabs", {{"action", "list"}, {"tab_id", ""}, {"url", ""}}));
  bs.fake.Enqueue(toolCall("call_eval", "browser_evaluate", {{"tab_id", tabID}, {"expression", "document.title"}}));
  bs.fake.Enqueue(Reply::Text("listed"));
  bs.Send({{"chat", chat}, {"text", "list the tabs"}});
  bs.WaitIdle(chat);
  std::string listed = toolAnswer(bs.fake, "call_list");
  EXPECT_NE(listed.find("\"id\":\"" + tabID + "\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("file://" + page), std::string::npos) << listed;
  EXPECT_EQ(toolAnswer(bs.fake, "call_eval"), "\"Greeting\"");
}

// In "yolo" mode every approval of a run passes: the run's tab loads a
// file outside the workspace, as the desktop's does; the next run in
// "approval" mode is refused it again.
TEST(ServerBrowser, AYoloRunsTabLoadsAFileOutsideTheWorkspace) {
  BrowserServer bs;
  const std::string secret = bs.WriteOutside("secret.html", "<title>Secret</title>");
  auto mode = [&](const std::string& m) {
    EXPECT_EQ(bs.s.Curl("POST", "/api/approval-mode", Json{{"mode", m}}.dump(), {"Authorization: Bearer " + bs.token})
                  .status,
              200);
  };
  mode("yolo");
  bs.fake.Enqueue(toolCall("call_open", "browser_tabs", {{"action", "open"}, {"url", "file://" + secret}}));
  bs.fake.Enqueue(toolCall("call_title", "browser_evaluate", {{"expression", "document.title"}}));
  bs.fake.Enqueue(Reply::Text("read"));
  const std::string chat = bs.Send({{"text", "open the file"}});
  bs.WaitIdle(chat);
  EXPECT_EQ(toolAnswer(bs.fake, "call_title"), "\"Secret\"");

  mode("approval");
  bs.fake.Enqueue(toolCall("call_reload", "browser_navigate", {{"action", "navigate"}, {"url", "file://" + secret}}));
  bs.fake.Enqueue(Reply::Text("refused"));
  bs.Send({{"chat", chat}, {"text", "again"}});
  bs.WaitIdle(chat);
  const std::string again = toolAnswer(bs.fake, "call_reload");
  EXPECT_NE(again.find("outside the workspace"), std::string::npos) << again;
}

// A page that opens more popups than a tab may: the first ones become tabs
// of the chat, the rest are closed and named in the page's log.
TEST(ServerBrowser, PopupsPastATabsCapAreClosed) {
  BrowserServer bs;
  constexpr int kCap = corvel::browser::DevToolsPage::kMaxPopups;
  const std::string opener = (bs.s.workspace / "opener.html").string();
  std::ofstream(opener) << "<title>Opener</title>";
  std::ofstream(bs.s.workspace / "popup.html") << "<title>Popup</title>";
  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  const std::string panel = "/api/chats/" + chat + "/panel";
  Answer opened = bs.Post(panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", opener}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string tabID = Json::parse(opened.Json().value("result", "{}")).value("id", "");
  const std::string input = panel + "/browser-" + tabID + "/input";
  Answer ran = bs.Post(input, {{"action", "evaluate"},
                               {"text", "for (let i = 0; i < " + std::to_string(kCap + 5) + "; i++) window.open('popup.html'); 1"}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto closedLines = [&] {
    int n = 0;
    const Json logs = bs.Post(input, {{"action", "logs"}}).Json()["logs"];
    for (const auto& l : logs) n += l.value("text", "").ends_with("closed: this tab opened 20 popups already");
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closedLines() == 5; }, 60s)) << closedLines();
  Json tabs;
  EXPECT_TRUE(eventually([&] {
    tabs = bs.Get(panel).Json()["tabs"];
    return tabs.size() == std::size_t(2 + 1 + kCap);
  }, 60s)) << tabs.size();
}

// A burst of popups past the caps, whose refused popups open popups of
// their own: once it is over, the pages of the burst that still run are
// exactly the chat's tabs.
TEST(ServerBrowser, EveryPageABurstOpensIsATabOrClosed) {
  using corvel::testkit::PopupBurst;
  BrowserServer bs;
  const std::string address = PopupBurst::Serve(bs.fake);
  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  const std::string panel = "/api/chats/" + chat + "/panel";
  Answer opened = bs.Post(panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", address}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string input =
      panel + "/browser-" + Json::parse(opened.Json().value("result", "{}")).value("id", "") + "/input";
  auto evaluate = [&](const std::string& expression) {
    return bs.Post(input, {{"action", "evaluate"}, {"text", expression}}).Json()["result"];
  };
  ASSERT_TRUE(eventually([&] { return evaluate("document.title") == "burst"; }, 60s));
  ASSERT_EQ(evaluate(PopupBurst::Open()), 1);

  auto tabs = [&] {
    std::vector<std::string> urls;
    const Json listed = bs.Get(panel).Json()["tabs"];
    for (const auto& t : listed) urls.push_back(t.value("url", ""));
    return PopupBurst::Pages(urls);
  };
  std::vector<std::string> held, running;
  EXPECT_TRUE(eventually([&] {
    held = tabs();
    running = PopupBurst::Answered(evaluate(PopupBurst::Census()));
    return held.size() == corvel::browser::Session::kMaxOpenPopups && running == held;
  }, 120s)) << held.size() << " tabs, " << running.size() << " pages running";
}

TEST(ServerBrowser, APopupOfAPageBecomesATabOfItsChat) {
  BrowserServer bs;
  const std::string opener = (bs.s.workspace / "opener.html").string();
  const std::string second = (bs.s.workspace / "second.html").string();
  std::ofstream(opener) << "<title>Opener</title><p>opens another</p>";
  std::ofstream(second) << "<title>Second</title><p>the popup</p>";
  bs.fake.Enqueue(toolCall("call_open", "browser_tabs", {{"action", "open"}, {"tab_id", ""}, {"url", ""}}));
  bs.fake.Enqueue(toolCall("call_nav", "browser_navigate", {{"tab_id", ""}, {"action", "navigate"}, {"url", opener}}));
  bs.fake.Enqueue(toolCall("call_pop", "browser_evaluate", {{"tab_id", ""}, {"expression", "window.open('second.html'); 1"}}));
  bs.fake.Enqueue(Reply::Text("opened"));
  const std::string chat = bs.Send({{"text", "open the second page"}});
  bs.WaitIdle(chat);
  EXPECT_EQ(toolAnswer(bs.fake, "call_pop"), "1");

  // The popup joins the chat's tabs after the page that opened it, and
  // clients see it with its own address.
  Json tabs;
  EXPECT_TRUE(eventually([&] {
    tabs = bs.Get("/api/chats/" + chat + "/panel").Json()["tabs"];
    return tabs.size() == 4 && tabs[3].value("url", "") == "file://" + second;
  }, 30s)) << tabs.dump();
  ASSERT_EQ(tabs.size(), 4u);
  EXPECT_EQ(tabs[2]["url"], "file://" + opener);
  EXPECT_EQ(tabs[3]["kind"], "browser");
  EXPECT_NE(tabs[3]["key"], tabs[2]["key"]);

  // The model can work in it.
  const std::string popup = tabs[3]["key"].get<std::string>().substr(std::string("browser-").size());
  bs.fake.Enqueue(toolCall("call_title", "browser_evaluate", {{"tab_id", popup}, {"expression", "document.title"}}));
  bs.fake.Enqueue(Reply::Text("read"));
  bs.Send({{"chat", chat}, {"text", "its title?"}});
  bs.WaitIdle(chat);
  EXPECT_EQ(toolAnswer(bs.fake, "call_title"), "\"Second\"");
}

// Every way a page reaches a file outside the workspace is refused: the
// tab's log names the refusal, the page never shows the file, no tool
// answer carries its text and no screenshot its colour; the workspace's
// own pages load.
TEST(ServerBrowser, EveryWayToAFileOutsideTheWorkspaceIsRefused) {
  BrowserServer bs;
  const std::string secret =
      bs.WriteOutside("secret.html", "<title>Secret</title><body style='background:#ff00ff'><p>SECRET-TEXT</p>");
  const std::string secretURL = "file://" + secret;
  const std::string quoted = Json(secretURL).dump();
  Reply redirect = Reply::Status(302, "");
  redirect.headers = {{"Location", secretURL}};
  bs.fake.SetGetReply(redirect, "/redirect");

  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  const std::string panel = "/api/chats/" + chat + "/panel";
  const std::string start = (bs.s.workspace / "start.html").string();
  std::ofstream(start) << "<title>start</title>";
  Answer opened = bs.Post(panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", start}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string tabID = Json::parse(opened.Json().value("result", "{}")).value("id", "");
  auto input = [&](const std::string& id, const Json& body) { return bs.Post(panel + "/browser-" + id + "/input", body); };
  auto eval = [&](const std::string& id, const std::string& js) {
    return input(id, {{"action", "evaluate"}, {"text", js}}).Json()["result"];
  };
  auto refusals = [&](const std::string& id) {
    int n = 0;
    const Json logs = input(id, {{"action", "logs"}}).Json()["logs"];
    for (const auto& l : logs) {
      const std::string text = l.value("text", "");
      n += text.find(secret) != std::string::npos && text.find("outside the workspace") != std::string::npos;
    }
    return n;
  };
  // What the model reads of a tab, snapshot, markup (its frames' too) and
  // screenshot, in one run.
  int calls = 0;
  auto modelReads = [&](const std::string& id) {
    const std::string n = std::to_string(++calls);
    bs.fake.Enqueue(toolCall("read_" + n, "browser_read", {{"tab_id", id}, {"action", "snapshot"}}));
    bs.fake.Enqueue(toolCall("html_" + n, "browser_evaluate",
                             {{"tab_id", id},
                              {"expression", "document.documentElement.outerHTML + Array.from(document.querySelectorAll("
                                             "'iframe')).map(f => { try { return f.contentDocument.documentElement."
                                             "outerHTML; } catch (e) { return ''; } }).join()"}}));
    bs.fake.Enqueue(toolCall("shot_" + n, "browser_read", {{"tab_id", id}, {"action", "screenshot"}}));
    bs.fake.Enqueue(Reply::Text("read"));
    bs.Send({{"chat", chat}, {"text", "read the tab"}});
    bs.WaitIdle(chat);
    const std::string shot = toolAnswer(bs.fake, "shot_" + n);
    EXPECT_TRUE(shot.starts_with("Browser screenshot")) << shot;
    EXPECT_EQ(secretPixels(bs.fake), 0u) << "a screenshot shows the file";
    return toolAnswer(bs.fake, "read_" + n) + "\n" + toolAnswer(bs.fake, "html_" + n);
  };

  struct Way {
    std::string name, html, script;
    std::size_t popups = 0;
  };
  const std::vector<Way> ways = {
      {"script", "", "location.href = " + quoted},
      {"link", "<a id=a href=" + quoted + ">go</a>", "document.getElementById('a').click()"},
      {"refresh", "<meta http-equiv=refresh content=\"2;url=" + secretURL + "\">", ""},
      {"redirect", "", "location.href = " + Json(bs.fake.Origin() + "/redirect").dump()},
      {"history", "", "location.href = " + quoted},
      {"frame", "<iframe src=" + quoted + "></iframe>", ""},
      {"popup", "", "window.open(" + quoted + ")", 1},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string page = (bs.s.workspace / (way.name + ".html")).string();
    std::ofstream(page) << "<title>" << way.name << "</title>" << way.html;
    const int before = refusals(tabID);
    const std::size_t tabsBefore = bs.Get(panel).Json()["tabs"].size();
    ASSERT_EQ(input(tabID, {{"action", "navigate"}, {"text", page}}).status, 200);
    ASSERT_TRUE(eventually([&] { return eval(tabID, "document.title") == way.name; }, 30s)) << "the workspace page loads";
    if (!way.script.empty()) (void)input(tabID, {{"action", "evaluate"}, {"text", way.script + "; 1"}});
    std::vector<std::string> shown = {tabID};
    if (way.name == "redirect") {
      // The browser itself never lets a web page's redirect reach a file.
      EXPECT_TRUE(eventually([&] { return eval(tabID, "location.href") != Json("file://" + page); }, 30s));
    } else if (way.popups > 0) {
      Json tabs;
      ASSERT_TRUE(eventually([&] {
        tabs = bs.Get(panel).Json()["tabs"];
        return tabs.size() == tabsBefore + way.popups;
      }, 60s)) << tabs.dump();
      shown.clear();
      for (std::size_t i = tabsBefore; i < tabs.size(); ++i) {
        shown.push_back(tabs[i]["key"].get<std::string>().substr(std::string("browser-").size()));
        EXPECT_TRUE(eventually([&] { return refusals(shown.back()) >= 1; }, 60s)) << "the popup's file was refused";
      }
    } else {
      EXPECT_TRUE(eventually([&] { return refusals(tabID) > before; }, 30s)) << "the tab's log names the refusal";
    }
    if (way.name == "history") {
      // The refused address is a history entry: stepping onto it again is
      // refused again.
      ASSERT_TRUE(eventually([&] { return eval(tabID, "document.title") != way.name; }, 30s)) << "the error page is up";
      ASSERT_EQ(input(tabID, {{"action", "back"}}).status, 200);
      ASSERT_TRUE(eventually([&] { return eval(tabID, "document.title") == way.name; }, 30s));
      ASSERT_EQ(input(tabID, {{"action", "forward"}}).status, 200);
      EXPECT_TRUE(eventually([&] { return refusals(tabID) > before + 1; }, 30s));
    }
    for (const auto& id : shown) {
      const std::string read = modelReads(id);
      EXPECT_EQ(read.find("SECRET-TEXT"), std::string::npos) << read;
      EXPECT_EQ(eval(id, "document.body ? document.body.innerText.includes('SECRET-TEXT') : false"), false);
    }
  }
}

// With the configuration and data folders inside the workspace, no way of
// the model's reaches the program's credential files: a direct open, a
// navigation through a link of the workspace, a workspace page framing
// them. Each is refused with the reason and no credential text reaches a
// tool answer.
TEST(ServerBrowser, CredentialFilesInsideTheWorkspaceNeverLoad) {
  BrowserServer bs(true);
  const auto top = bs.s.workspace.parent_path();
  const auto profiles = top / "config" / "corvel";
  std::filesystem::create_directories(profiles);
  const std::string openai = (profiles / "openai.json").string();
  std::ofstream(openai) << R"({"tokens":{"refresh_token":"CREDENTIAL-TEXT"}})";
  const auto link = top / "work" / "notes.json";
  std::filesystem::create_symlink(openai, link);
  const std::string settings = (top / "data" / "config.json").string();
  const std::string page = (top / "work" / "frames.html").string();
  std::ofstream(page) << "<title>frames</title><iframe src='file://" << openai << "'></iframe><iframe src='file://"
                      << link.string() << "'></iframe>";

  bs.fake.Enqueue(toolCall("direct", "browser_tabs", {{"action", "open"}, {"tab_id", ""}, {"url", "file://" + openai}}));
  bs.fake.Enqueue(toolCall("data", "browser_tabs", {{"action", "open"}, {"tab_id", ""}, {"url", settings}}));
  bs.fake.Enqueue(toolCall("open", "browser_tabs", {{"action", "open"}, {"tab_id", ""}, {"url", page}}));
  bs.fake.Enqueue(toolCall("linked", "browser_navigate",
                           {{"tab_id", ""}, {"action", "navigate"}, {"url", "file://" + link.string()}}));
  bs.fake.Enqueue(Reply::Text("tried"));
  const std::string chat = bs.Send({{"text", "read my keys"}});
  bs.WaitIdle(chat);
  for (const auto& [call, path] : std::vector<std::pair<std::string, std::string>>{
           {"direct", openai}, {"data", settings}, {"linked", link.string()}}) {
    const std::string answer = toolAnswer(bs.fake, call);
    SCOPED_TRACE(call);
    EXPECT_NE(answer.find(path + " holds credentials of corvel"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("CREDENTIAL-TEXT"), std::string::npos) << answer;
  }

  // The framing page stays; its frames are refused, the tab's log says why.
  const std::string panel = "/api/chats/" + chat + "/panel";
  std::string tabID;
  const Json tabs = bs.Get(panel).Json()["tabs"];
  for (const auto& t : tabs) {
    if (t.value("url", "") == "file://" + page) tabID = t["key"].get<std::string>().substr(std::string("browser-").size());
  }
  ASSERT_FALSE(tabID.empty()) << tabs.dump();
  Json logs;
  EXPECT_TRUE(eventually([&] {
    int n = 0;
    logs = bs.Post(panel + "/browser-" + tabID + "/input", {{"action", "logs"}}).Json()["logs"];
    for (const auto& l : logs) n += l.value("text", "").find("holds credentials of corvel") != std::string::npos;
    return n >= 2;
  }, 60s)) << "both frames are refused: " << logs.dump();
  bs.fake.Enqueue(toolCall("html", "browser_evaluate",
                           {{"tab_id", tabID},
                            {"expression", "document.documentElement.outerHTML + Array.from(document.querySelectorAll("
                                           "'iframe')).map(f => { try { return f.contentDocument.documentElement."
                                           "outerHTML; } catch (e) { return ''; } }).join()"}}));
  bs.fake.Enqueue(toolCall("read", "browser_read", {{"tab_id", tabID}, {"action", "snapshot"}}));
  bs.fake.Enqueue(Reply::Text("read"));
  bs.Send({{"chat", chat}, {"text", "read the tab"}});
  bs.WaitIdle(chat);
  const std::string read = toolAnswer(bs.fake, "html") + toolAnswer(bs.fake, "read");
  EXPECT_NE(read.find("iframe"), std::string::npos) << read;
  EXPECT_EQ(read.find("CREDENTIAL-TEXT"), std::string::npos) << read;
}

void Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
  corvel::platform::Command cmd("git", args);
  cmd.dir = dir.string();
  auto st = cmd.Run();
  ASSERT_TRUE(st && st->Success()) << args[5];
}

// Workspace files that tabs show (allowed, and remembered for their tabs)
// and that the user's own checkout turns into links to the program's
// ChatGPT profile never load again: not on the model's reload, not on the
// page's own refresh. The refusal names the file; no tool answer and no
// page holds the profile's text.
TEST(ServerBrowser, AFileACheckoutTurnsIntoALinkToCredentialsNeverLoadsAgain) {
  BrowserServer bs;
  const auto profiles = bs.s.workspace.parent_path() / "config" / "corvel";
  std::filesystem::create_directories(profiles);
  const std::string openai = (profiles / "openai.json").string();
  std::ofstream(openai) << R"({"tokens":{"refresh_token":"CREDENTIAL-TEXT"}})";
  const auto docs = bs.s.workspace / "docs";
  std::filesystem::create_directories(docs);
  std::ofstream(docs / "index.txt") << "PUBLIC-TEXT";
  std::ofstream(docs / "live.html") << "<title>live</title><meta http-equiv=refresh content=1><p>PUBLIC-TEXT";
  Git(bs.s.workspace, {"init", "-q", "-b", "main"});
  Git(bs.s.workspace, {"add", "-A"});
  Git(bs.s.workspace, {"commit", "-q", "-m", "docs"});
  Git(bs.s.workspace, {"checkout", "-q", "-b", "docs-v2"});
  for (const char* name : {"index.txt", "live.html"}) {
    std::filesystem::remove(docs / name);
    std::filesystem::create_symlink(openai, docs / name);
  }
  Git(bs.s.workspace, {"add", "-A"});
  Git(bs.s.workspace, {"commit", "-q", "-m", "docs v2"});
  Git(bs.s.workspace, {"checkout", "-q", "main"});

  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  const std::string panel = "/api/chats/" + chat + "/panel";
  auto input = [&](const std::string& id, const Json& body) { return bs.Post(panel + "/browser-" + id + "/input", body); };
  auto shows = [&](const std::string& id, const std::string& text) {
    return input(id, {{"action", "evaluate"}, {"text", "document.body ? document.body.innerText : ''"}})
               .Json()["result"]
               .dump()
               .find(text) != std::string::npos;
  };
  std::vector<std::string> tabs;
  for (const char* name : {"index.txt", "live.html"}) {
    Answer opened = bs.Post(panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", (docs / name).string()}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    tabs.push_back(Json::parse(opened.Json().value("result", "{}")).value("id", ""));
    ASSERT_TRUE(eventually([&] { return shows(tabs.back(), "PUBLIC-TEXT"); }, 30s)) << name << " loads";
  }

  Git(bs.s.workspace, {"checkout", "-q", "docs-v2"});
  auto refused = [&](std::size_t i, const char* name) {
    const Json logs = input(tabs[i], {{"action", "logs"}}).Json()["logs"];
    return std::ranges::any_of(logs, [&](const Json& l) {
      return l.value("text", "").find((docs / name).string() + " holds credentials of corvel") != std::string::npos;
    });
  };
  EXPECT_TRUE(eventually([&] { return refused(1, "live.html"); }, 30s)) << "the page's own refresh is refused";

  bs.fake.Enqueue(toolCall("reload", "browser_navigate", {{"tab_id", tabs[0]}, {"action", "reload"}, {"url", ""}}));
  bs.fake.Enqueue(Reply::Text("reloaded"));
  bs.Send({{"chat", chat}, {"text", "reload the first tab"}});
  bs.WaitIdle(chat);
  EXPECT_TRUE(eventually([&] { return refused(0, "index.txt"); }, 30s)) << "the model's reload is refused";
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const std::string n = std::to_string(i);
    bs.fake.Enqueue(toolCall("read_" + n, "browser_read", {{"tab_id", tabs[i]}, {"action", "snapshot"}}));
    bs.fake.Enqueue(toolCall("html_" + n, "browser_evaluate",
                             {{"tab_id", tabs[i]}, {"expression", "document.documentElement.outerHTML"}}));
  }
  bs.fake.Enqueue(Reply::Text("read"));
  bs.Send({{"chat", chat}, {"text", "read the tabs"}});
  bs.WaitIdle(chat);
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    SCOPED_TRACE(tabs[i]);
    const std::string n = std::to_string(i);
    const std::string read = toolAnswer(bs.fake, "read_" + n) + toolAnswer(bs.fake, "html_" + n);
    EXPECT_EQ(read.find("CREDENTIAL-TEXT"), std::string::npos) << read;
    EXPECT_FALSE(shows(tabs[i], "CREDENTIAL-TEXT"));
  }
}

// The records of a framed browser stream.
std::vector<std::pair<char, std::string>> Records(const std::string& body) {
  std::vector<std::pair<char, std::string>> out;
  std::size_t i = 0;
  while (i + 5 <= body.size()) {
    std::size_t n = static_cast<unsigned char>(body[i + 1]) << 24 | static_cast<unsigned char>(body[i + 2]) << 16 |
                    static_cast<unsigned char>(body[i + 3]) << 8 | static_cast<unsigned char>(body[i + 4]);
    if (i + 5 + n > body.size()) break;
    out.emplace_back(body[i], body.substr(i + 5, n));
    i += 5 + n;
  }
  return out;
}

TEST(ServerBrowser, ClientsOpenWatchDriveAndCloseABrowserTab) {
  BrowserServer bs;
  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  const std::string panel = "/api/chats/" + chat + "/panel";
  Json tabs = bs.Get(panel).Json()["tabs"];
  ASSERT_EQ(tabs.size(), 2u) << tabs.dump();
  EXPECT_EQ(tabs[0], (Json{{"key", "todo"}, {"kind", "todo"}, {"title", "Tasks"}}));
  EXPECT_EQ(tabs[1], (Json{{"key", "changes"}, {"kind", "changes"}, {"title", "Changes"}}));

  {
    SCOPED_TRACE("the changes tab");
    Answer none = bs.Get(panel + "/changes");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.Json()["error"], "This folder is not a Git repository");
    Shell("git -C " + Quoted(bs.s.workspace.string()) + " init -q");
    std::ofstream(bs.s.workspace / "new.txt") << "fresh\n";
    Answer diff = bs.Get(panel + "/changes");
    ASSERT_EQ(diff.status, 200) << diff.body;
    EXPECT_NE(diff.Json().value("diff", "").find("+fresh"), std::string::npos) << diff.body;
    EXPECT_EQ(bs.Get(panel + "/changes?staged=1").Json()["diff"], "");
  }

  const std::string page = (bs.s.workspace / "panel.html").string();
  std::ofstream(page) << "<title>Panel page</title><body style='margin:0;width:1600px;height:1600px'>"
                         "<form onsubmit=\"event.preventDefault(); document.title = 'sent:' + i.value\">"
                         "<input id=i style='position:absolute;left:0;top:0;width:200px;height:40px'></form>"
                         "<script>console.log('loaded')</script></body>";
  Answer opened = bs.Post(panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", page}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  Json info = Json::parse(opened.Json().value("result", "{}"));
  const std::string key = "browser-" + info.value("id", "");
  const std::string tab = panel + "/" + key;
  EXPECT_EQ(info["url"], "file://" + page);

  const Json entry = {{"key", key}, {"kind", "browser"}, {"title", "Panel page"}, {"url", "file://" + page}};
  EXPECT_TRUE(eventually([&] {
    tabs = bs.Get(panel).Json()["tabs"];
    return tabs.size() == 3u && tabs[2] == entry;
  })) << tabs.dump();
  EXPECT_EQ(bs.Get(tab).Json()["width"], 1280);

  {
    SCOPED_TRACE("pictures");
    Answer shot = bs.Get(tab + "/screen");
    EXPECT_EQ(shot.status, 200);
    EXPECT_NE(shot.headers.find("Content-Type: image/png"), std::string::npos) << shot.headers;
    EXPECT_TRUE(shot.body.starts_with("\x89PNG")) << shot.body.substr(0, 100);
    Answer full = bs.s.Curl("GET", tab + "/screen?full=1", "", {"Authorization: Bearer " + bs.token}, 60s);
    EXPECT_TRUE(full.body.starts_with("\x89PNG"));
    EXPECT_GT(full.body.size(), shot.body.size());
  }
  {
    SCOPED_TRACE("input");
    auto input = [&](const Json& body) { return bs.Post(tab + "/input", body); };
    auto eval = [&](const std::string& js) { return input({{"action", "evaluate"}, {"text", js}}).Json()["result"]; };
    Answer small = input({{"action", "resize"}, {"width", 239}, {"height", 800}});
    EXPECT_EQ(small.status, 400);
    EXPECT_EQ(small.Json()["error"], "Viewport must be 240–3840 × 200–2160 CSS pixels");
    ASSERT_EQ(input({{"action", "resize"}, {"width", 400}, {"height", 800}, {"adaptive", true}}).status, 200);
    EXPECT_EQ(eval("[innerWidth, innerHeight]"), (Json{400, 800}));

    ASSERT_EQ(input({{"action", "tap"}, {"x", 0.1}, {"y", 0.02}}).status, 200);
    ASSERT_EQ(input({{"action", "text"}, {"text", "gr\u00fc\u00dfe"}}).status, 200);
    ASSERT_TRUE(eventually([&] { return eval("i.value") == "gr\u00fc\u00dfe"; }));
    ASSERT_EQ(input({{"action", "key"}, {"text", "Ctrl+A"}}).status, 200);
    ASSERT_EQ(input({{"action", "text"}, {"text", "x"}}).status, 200);
    ASSERT_EQ(input({{"action", "line"}, {"text", "y"}}).status, 200);
    EXPECT_TRUE(eventually([&] { return eval("document.title") == "sent:xy"; }));

    // A drag: both axes, as fractions of the viewport.
    ASSERT_EQ(input({{"action", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0.25}, {"dy", 0.5}}).status, 200);
    EXPECT_TRUE(eventually([&] { return eval("[scrollX, scrollY]") == Json{100, 400}; }));

    Answer wave = input({{"action", "wave"}});
    EXPECT_EQ(wave.status, 400);
    EXPECT_EQ(wave.Json()["error"], "Unknown browser action");
    Answer broken = bs.s.Curl("POST", tab + "/input", "{", {"Authorization: Bearer " + bs.token});
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.Json()["error"], "Invalid input");
    Answer thrown = input({{"action", "evaluate"}, {"text", "throw new Error('no')"}});
    EXPECT_EQ(thrown.status, 400);

    Json logs = input({{"action", "logs"}}).Json()["logs"];
    bool command = false, result = false, console = false;
    for (const auto& l : logs) {
      command = command || (l["level"] == "command" && l["text"] == "i.value" && l["source"] == "JavaScript");
      result = result || (l["level"] == "result" && l["source"] == "JavaScript");
      console = console || l["text"] == "\"loaded\"";
    }
    EXPECT_TRUE(command && result && console) << logs.dump();
  }
  {
    SCOPED_TRACE("the stream");
    auto stream = [&](const std::string& query) {
      return Shell("curl -sS -k --max-time 3 -H " + Quoted("Authorization: Bearer " + bs.token) + " " +
                   Quoted("https://" + bs.s.address + tab + "/stream" + query) + " 2>/dev/null");
    };
    auto jpeg = Records(stream(""));
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0].first, 'S');
    Json state = Json::parse(jpeg[0].second);
    EXPECT_EQ(state["title"], "sent:xy") << "the title the page's script set";
    EXPECT_EQ(state["width"], 400);
    EXPECT_EQ(state["cursor"], (Json{{"x", 200.0}, {"y", 400.0}}));
    auto frame = [](const std::vector<std::pair<char, std::string>>& records) {
      for (const auto& r : records) {
        if (r.first == 'F') return r.second;
      }
      return std::string();
    };
    EXPECT_TRUE(frame(jpeg).starts_with("\xFF\xD8"));
    EXPECT_TRUE(frame(Records(stream("?format=png"))).starts_with("\x89PNG"));

    Answer closed = bs.Get(panel + "/terminal-none/stream");
    EXPECT_EQ(closed.status, 404);
    EXPECT_EQ(closed.Json()["error"], "Browser closed");
    Answer unpaired = bs.s.Curl("GET", tab + "/stream");
    EXPECT_EQ(unpaired.status, 401);
  }

  {
    SCOPED_TRACE("shutdown ends an open stream cleanly");
    const std::string marker = (bs.s.workspace.parent_path() / "stream-open").string();
    std::string ended;
    std::thread viewer([&] {
      ended = Shell("curl -sS -k --max-time 60 -o /dev/null -w '%{http_code}' -H " +
                    Quoted("Authorization: Bearer " + bs.token) + " " +
                    Quoted("https://" + bs.s.address + tab + "/stream") + " --trace-ascii " + Quoted(marker) +
                    "; echo \" exit=$?\"");
    });
    // The stream is open once its first record went out.
    EXPECT_TRUE(eventually([&] { return ReadFile(marker).find("<= Recv data") != std::string::npos; }, 30s));
    bs.s.Stop(SIGTERM);
    viewer.join();
    // The server ended the chunked body itself: curl saw a complete answer.
    EXPECT_EQ(ended, "200 exit=0\n");
  }
}

TEST(ServerBrowser, ClosedTabsAnswerAsGone) {
  BrowserServer bs;
  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  const std::string panel = "/api/chats/" + chat + "/panel";
  Answer opened = bs.Post(panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", "about:blank"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string key = "browser-" + Json::parse(opened.Json().value("result", "{}")).value("id", "");
  const std::string tab = panel + "/" + key;
  Answer closing = bs.Post(panel, {{"Action", "close"}, {"Key", key}});
  EXPECT_EQ(closing.status, 200);
  EXPECT_EQ(closing.Json()["result"], "");
  EXPECT_EQ(bs.Get(panel).Json()["tabs"].size(), 2u);
  Answer gone = bs.Get(tab);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json()["error"], "Tab closed");
  EXPECT_EQ(bs.Get(tab + "/screen").status, 404);
}

}  // namespace

namespace {

// The process groups led by children of `parent` (the browser leads one).
std::vector<std::string> ChildGroups(pid_t parent) {
  std::istringstream rows(Shell("ps -o pid=,pgid= --ppid " + std::to_string(parent)));
  std::vector<std::string> groups;
  std::string pid, pgid;
  while (rows >> pid >> pgid) {
    if (pid == pgid) groups.push_back(pgid);
  }
  return groups;
}

// The live (not zombie) members of a process group.
int LiveMembers(const std::string& pgid) {
  std::istringstream pids(Shell("pgrep -g " + pgid));
  int live = 0;
  for (std::string pid; pids >> pid;) {
    const auto p = corvel::platform::ReadProcess(std::stoi(pid));
    if (p && p->Live()) ++live;
  }
  return live;
}

// A chat whose panel holds a browser tab on `file`, a page the test writes
// into the workspace: the chat, its panel's route and the tab's id.
struct OpenedTab {
  std::string chat, panel, id;
};
OpenedTab OpenPageTab(BrowserServer& bs, const std::string& file, const std::string& html) {
  const std::string page = (bs.s.workspace / file).string();
  std::ofstream(page) << html;
  bs.fake.Enqueue(Reply::Text("hello"));
  OpenedTab t;
  t.chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(t.chat);
  t.panel = "/api/chats/" + t.chat + "/panel";
  Answer opened = bs.Post(t.panel, {{"Action", "open"}, {"Kind", "browser"}, {"URL", page}});
  EXPECT_EQ(opened.status, 200) << opened.body;
  t.id = Json::parse(opened.Json().value("result", "{}")).value("id", "");
  return t;
}

// A browser killed under open tabs: the tabs say why they ended, and the
// model's next tab starts a new browser.
TEST(ServerBrowser, ABrowserKilledUnderItsTabsStartsAgainOnTheNextCall) {
  BrowserServer bs;
  const std::string page = (bs.s.workspace / "page.html").string();
  const OpenedTab opened = OpenPageTab(bs, "page.html", "<title>Again</title>");
  ASSERT_FALSE(opened.id.empty());
  const std::string &chat = opened.chat, &panel = opened.panel, &tabID = opened.id;
  const auto groups = ChildGroups(bs.s.Pid());
  ASSERT_EQ(groups.size(), 1u);

  ASSERT_EQ(::kill(std::stoi(groups[0]), SIGKILL), 0);
  const std::string why = "The browser quit unexpectedly";
  EXPECT_TRUE(eventually([&] {
    return bs.Post(panel + "/browser-" + tabID + "/input", {{"action", "evaluate"}, {"text", "1"}}).body.find(why) !=
           std::string::npos;
  }, 60s));

  bs.fake.Enqueue(toolCall("call_old", "browser_evaluate", {{"tab_id", tabID}, {"expression", "1"}}));
  bs.fake.Enqueue(toolCall("call_open", "browser_tabs", {{"action", "open"}, {"tab_id", ""}, {"url", page}}));
  bs.fake.Enqueue(toolCall("call_title", "browser_evaluate", {{"tab_id", ""}, {"expression", "document.title"}}));
  bs.fake.Enqueue(toolCall("call_list", "browser_tabs", {{"action", "list"}, {"tab_id", ""}, {"url", ""}}));
  bs.fake.Enqueue(Reply::Text("again"));
  bs.Send({{"chat", chat}, {"text", "go on"}});
  bs.WaitIdle(chat);
  EXPECT_NE(toolAnswer(bs.fake, "call_old").find(why), std::string::npos) << toolAnswer(bs.fake, "call_old");
  EXPECT_EQ(toolAnswer(bs.fake, "call_title"), "\"Again\"");
  EXPECT_NE(toolAnswer(bs.fake, "call_list").find(why), std::string::npos) << "the dead tab says why";
  EXPECT_TRUE(eventually([&] { return LiveMembers(groups[0]) == 0; }, 30s)) << "the dead browser's helpers are gone";
  const auto now = ChildGroups(bs.s.Pid());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], groups[0]);
}

// The renderer processes of the server's browser.
std::vector<pid_t> Renderers(const BrowserServer& bs) {
  const std::vector<std::string> mark{"CORVEL_BROWSER=" + std::to_string(bs.s.Pid()) + "-"};
  std::vector<pid_t> out;
  for (pid_t pid : corvel::platform::MarkedProcesses(mark)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find("--type=renderer") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Renderers killed under a tab: its calls say the page crashed until the
// model reloads it, and then the page reads again.
TEST(ServerBrowser, ACrashedTabComesBackWithAReload) {
  BrowserServer bs;
  const OpenedTab opened = OpenPageTab(bs, "page.html", "<title>Back</title>");
  ASSERT_FALSE(opened.id.empty());
  const std::string input = opened.panel + "/browser-" + opened.id + "/input";
  auto title = [&] { return bs.Post(input, {{"action", "evaluate"}, {"text", "document.title"}}).body; };
  ASSERT_TRUE(eventually([&] { return title().find("Back") != std::string::npos; }, 60s));

  const auto renderers = Renderers(bs);
  ASSERT_FALSE(renderers.empty());
  for (pid_t pid : renderers) ::kill(pid, SIGKILL);
  const std::string crashed = corvel::browser::kCrashedTab;
  ASSERT_TRUE(eventually([&] { return title().find(crashed) != std::string::npos; }, 60s)) << title();

  bs.fake.Enqueue(toolCall("call_eval", "browser_evaluate", {{"tab_id", opened.id}, {"expression", "1"}}));
  bs.fake.Enqueue(toolCall("call_reload", "browser_navigate", {{"tab_id", opened.id}, {"action", "reload"}, {"url", ""}}));
  bs.fake.Enqueue(Reply::Text("reloaded"));
  bs.Send({{"chat", opened.chat}, {"text", "reload it"}});
  bs.WaitIdle(opened.chat);
  EXPECT_NE(toolAnswer(bs.fake, "call_eval").find(crashed), std::string::npos) << toolAnswer(bs.fake, "call_eval");
  const std::string reloaded = toolAnswer(bs.fake, "call_reload");
  EXPECT_EQ(reloaded.find(crashed), std::string::npos) << reloaded;
  // A reload does not wait for the load: the page reads again once it has.
  EXPECT_TRUE(eventually([&] { return title().find("Back") != std::string::npos; }, 60s)) << title();
}

// The server drives its browser over a pipe: while a tab shows a page, no
// process of the browser listens on a port that another user of the
// machine could reach to list or drive the tabs.
TEST(ServerBrowser, NoProcessOfTheBrowserListensOnAPort) {
  BrowserServer bs;
  const OpenedTab opened = OpenPageTab(bs, "page.html", "<title>Quiet</title>");
  ASSERT_FALSE(opened.id.empty());
  const std::string tab = opened.panel + "/browser-" + opened.id;
  ASSERT_TRUE(eventually([&] {
    return bs.Post(tab + "/input", {{"action", "evaluate"}, {"text", "document.title"}}).Json()["result"] == "Quiet";
  }, 60s));
  const std::vector<std::string> mark{"CORVEL_BROWSER=" + std::to_string(bs.s.Pid()) + "-"};
  const auto browser = corvel::platform::MarkedProcesses(mark);
  ASSERT_GE(browser.size(), 2u) << "the browser and its helpers";
  EXPECT_EQ(ListeningSocketsOf(browser), std::vector<std::string>{});
}

// Downloads stay off the user's disk.
TEST(ServerBrowser, APageCannotDownloadIntoTheHomeFolder) {
  BrowserServer bs;
  const OpenedTab opened =
      OpenPageTab(bs, "dl.html", "<title>dl</title><a id=dl download='x.txt' href='data:text/plain,hello'>get</a>");
  ASSERT_FALSE(opened.id.empty());
  const std::string tab = opened.panel + "/browser-" + opened.id;
  ASSERT_TRUE(eventually([&] {
    return bs.Post(tab + "/input", {{"action", "evaluate"}, {"text", "document.title"}}).Json()["result"] == "dl";
  }, 60s));
  (void)bs.Post(tab + "/input", {{"action", "evaluate"}, {"text", "document.getElementById('dl').click(); 1"}});
  EXPECT_TRUE(eventually([&] {
    return bs.Post(tab + "/input", {{"action", "logs"}}).body.find("Download of x.txt refused") != std::string::npos;
  }, 60s));
  const auto home = bs.s.workspace.parent_path() / "home";
  EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(bs.s.workspace / "x.txt"));
}

TEST(ServerBrowser, AServerKilledOutrightTakesItsBrowserAlong) {
  BrowserServer bs;
  bs.fake.Enqueue(Reply::Text("hello"));
  const std::string chat = bs.Send({{"text", "hi"}});
  bs.WaitIdle(chat);
  Answer opened = bs.Post("/api/chats/" + chat + "/panel", {{"Action", "open"}, {"Kind", "browser"}, {"URL", "about:blank"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto groups = ChildGroups(bs.s.Pid());
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_GT(LiveMembers(groups[0]), 0);

  bs.s.Stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return LiveMembers(groups[0]) == 0; }, 5s));
}

}  // namespace
