// corvel-server's browser tabs with real headless Chromium: the model (the
// test kit's fake chat-completions server) opens a tab, navigates it to a
// page of the workspace and reads it; the tab is saved and comes back with
// its identifier after a restart.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"

namespace {

using namespace corvel::testkit;
using namespace std::chrono_literals;
using corvel::core::Json;

Reply toolCall(const std::string& id, const std::string& name, const Json& args) {
  return Reply::Stream({chunk::ToolCall(0, id, name, args.dump()), chunk::Finish("tool_calls")});
}

// The content of the tool message answering `callID` in the last request.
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
  BrowserServer() {
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
    Start();
    token = PairDevice(s, "Test phone");
  }
  ~BrowserServer() { s.Stop(SIGTERM); }  // a graceful end closes the browser

  void Start() {
    s.Start({"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m", "-api-key-env",
             "CORVEL_TEST_KEY"},
            {"CORVEL_TEST_KEY=sk-test", "HOME=" + (s.workspace.parent_path() / "home").string()});
    s.WaitReady();
  }

  std::string Send(const Json& body) {
    Answer a = s.Curl("POST", "/api/send", body.dump(), {"Authorization: Bearer " + token});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("chat", "");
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

}  // namespace
