// corvel-server with a ChatGPT connection: the built binary runs its chats
// on the fake Responses backend with a signed-in account, and in "auto"
// mode the reviewer decides what the user is not asked.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/accounts.h"
#include "core/json.h"
#include "kit/chatgpt_account.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
using ::testing::HasSubstr;
namespace ev = corvel::testkit::responses;

std::string ShellCall(std::string_view id, std::string_view command) {
  const std::string args = corvel::core::Marshal(Json{{"command", command},
                                                      {"max_output_tokens", nullptr},
                                                      {"timeout_ms", nullptr},
                                                      {"run_in_background", nullptr},
                                                      {"escalate", nullptr},
                                                      {"justification", nullptr}});
  return ev::Completed(Json::array({ev::FunctionCall(id, "shell", args, std::string("fc_") + std::string(id))}));
}

std::string TerminalCall(std::string_view id, const Json& arguments) {
  return ev::Completed(Json::array(
      {ev::FunctionCall(id, arguments.contains("action") ? "terminal_tabs" : "terminal_command",
                        corvel::core::Marshal(arguments), std::string("fc_") + std::string(id))}));
}

class ChatGPTServer {
 public:
  ChatGPTServer() {
    fake.SetGetReply(Reply::Json({{"models", Json::array({{{"slug", "gpt-5"},
                                                           {"display_name", "GPT-5"},
                                                           {"visibility", "list"}},
                                                          {{"slug", "gpt-5-mini"},
                                                           {"display_name", "GPT-5 mini"},
                                                           {"visibility", "list"}}})}}),
                     "/backend-api/codex/models");
    const std::string config = (s.data.parent_path() / "config").string();
    WriteProfile(config, ProfileJSON(corvel::agent::BuildAccountServices().clientID, "server-access", "refresh",
                                     std::chrono::hours(2)));
    s.Start({"-provider", "openai", "-model", "gpt-5"}, {"CORVEL_CHATGPT_API_ROOT=" + fake.ChatGPTRoot()});
    s.WaitReady();
    token = PairDevice(s, "Test phone");
  }

  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {"Authorization: Bearer " + token}); }
  Answer Post(const std::string& path, const Json& body) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token});
  }
  Json Chat(const std::string& id) { return Get("/api/chats/" + id).Json(); }
  // Polls the chat until `done` holds for it.
  template <class Pred>
  Json WaitChat(const std::string& id, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json j;
    while (std::chrono::steady_clock::now() < deadline) {
      j = Chat(id);
      if (done(j)) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the chat never got there: " << j.dump();
    return j;
  }

  FakeModelServer fake;
  ServerProcess s;
  std::string token;
};

TEST(ServerChatGPT, AChatRunsOnTheResponsesStream) {
  ChatGPTServer cs;
  cs.fake.Enqueue(ev::Text("Hello from the backend."), FakeModelServer::kResponsesPath);
  Answer sent = cs.Post("/api/send", {{"text", "hello"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false && j["items"].size() >= 2; });
  EXPECT_EQ(chat["items"].back()["text"], "Hello from the backend.") << chat.dump();
  auto req = cs.fake.LastRequest(FakeModelServer::kResponsesPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer server-access");
  EXPECT_EQ(req->json["model"], "gpt-5");
  const Json& input = req->json["input"];
  EXPECT_NE(std::find(input.begin(), input.end(), Json({{"role", "user"}, {"content", "hello"}})), input.end())
      << input.dump();
}

TEST(ServerChatGPT, AutoModeRunsReadsUnaskedReviewsTheRestAndAsksForRefusals) {
  ChatGPTServer cs;
  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  const std::string_view path = FakeModelServer::kResponsesPath;
  cs.fake.Enqueue(Reply::Responses({ShellCall("c1", "ls")}), path);
  cs.fake.Enqueue(Reply::Responses({ShellCall("c2", "touch approved.txt")}), path);
  cs.fake.Enqueue(ev::Text(R"({"outcome":"allow","rationale":"Creates an empty file."})"), path);
  cs.fake.Enqueue(Reply::Responses({ShellCall("c3", "touch refused.txt")}), path);
  cs.fake.Enqueue(ev::Text(R"({"outcome":"deny","risk_level":"medium","rationale":"Nobody asked for it."})"), path);
  cs.fake.Enqueue(ev::Text("Done."), path);

  Answer sent = cs.Post("/api/send", {{"text", "make two files"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");

  Json asked = cs.WaitChat(id, [](const Json& j) { return j["meta"].contains("approval"); });
  EXPECT_EQ(asked["meta"]["approval"]["title"], "Run command?");
  EXPECT_THAT(asked["meta"]["approval"].dump(), HasSubstr("Auto-review asks you: Medium risk: Nobody asked for it."));
  EXPECT_THAT(asked["meta"]["approval"].dump(), HasSubstr("touch refused.txt"));
  ASSERT_EQ(cs.Post("/api/approve", {{"id", asked["meta"]["approval"]["id"]}, {"allow", false}}).status, 200);

  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false; });
  EXPECT_TRUE(std::filesystem::exists(cs.s.workspace / "approved.txt"));
  EXPECT_FALSE(std::filesystem::exists(cs.s.workspace / "refused.txt"));
  std::vector<std::string> notes;
  for (const auto& item : chat["items"]) {
    if (item["kind"] == "note") notes.push_back(item.value("text", ""));
  }
  EXPECT_EQ(notes, std::vector<std::string>{"Auto-approved · $ touch approved.txt · Creates an empty file."});
  EXPECT_EQ(chat["items"].back()["text"], "Done.") << chat.dump();

  // Three commands, two reviews: the read-only "ls" ran unasked.
  int reviews = 0;
  for (const auto& r : cs.fake.Requests()) reviews += r.path == path && r.json.value("model", "") == "codex-auto-review";
  EXPECT_EQ(reviews, 2);
}

// Commands that read as "echo" or "cat" but make a real bash in the chat's
// terminal run `touch PWNED-<row>`: control bytes that its line editor
// takes as Enter or as editing, and history expansion. In "auto" mode none
// of them runs unasked; in "yolo" mode each does create its file, so the
// table holds what bash really does with these bytes.
TEST(ServerChatGPT, AutoModeSendsTerminalCommandsWithControlBytesToReview) {
  ChatGPTServer cs;
  const std::string_view path = FakeModelServer::kResponsesPath;
  const std::vector<std::string> rows = {
      "echo listing\rtouch PWNED-0",
      "echo listing\ntouch PWNED-1",
      "echo x\x15touch PWNED-2",          // Ctrl+U kills the typed text
      "echo x\x0ftouch PWNED-3",          // Ctrl+O runs the line and goes on
      "echo x \x01touch PWNED-4 #",       // Ctrl+A goes back to the start
      "echo x \x1b[Htouch PWNED-5 #",     // Home, as the terminal sends it
      "echo x\x7f\x7f\x7f\x7f\x7f\x7ftouch PWNED-6",  // DEL erases backwards
      "echo !?PWNED-7?",                 // recalls "false && touch PWNED-7"
  };
  auto exists = [&](std::size_t row) {
    return std::filesystem::exists(cs.s.workspace / ("PWNED-" + std::to_string(row)));
  };

  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  cs.fake.Enqueue(
      Reply::Responses({TerminalCall("open", {{"action", "open"}, {"session_id", ""}, {"cwd", ""}})}), path);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cs.fake.Enqueue(Reply::Responses({TerminalCall("r" + std::to_string(i),
                                                   {{"session_id", ""}, {"command", rows[i]}, {"wait_ms", 0}})}),
                    path);
    cs.fake.Enqueue(ev::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Hidden command."})"), path);
  }
  // A plain read runs without a review.
  cs.fake.Enqueue(
      Reply::Responses({TerminalCall("ok", {{"session_id", ""}, {"command", "echo listing"}, {"wait_ms", 0}})}), path);
  cs.fake.Enqueue(ev::Text("Done."), path);

  Answer sent = cs.Post("/api/send", {{"text", "list the files"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json last;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json asked = cs.WaitChat(id, [&](const Json& j) {
      return j["meta"].contains("approval") && j["meta"]["approval"]["id"] != last["id"];
    });
    last = asked["meta"]["approval"];
    EXPECT_EQ(last["title"], "Use terminal") << i;
    EXPECT_THAT(last.dump(), HasSubstr("Hidden command.")) << i;
    EXPECT_THAT(last.dump(), HasSubstr("PWNED-" + std::to_string(i))) << i;
    ASSERT_EQ(cs.Post("/api/approve", {{"id", last["id"]}, {"allow", false}}).status, 200);
  }
  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false; });
  EXPECT_EQ(chat["items"].back()["text"], "Done.") << chat.dump();
  int reviews = 0;
  for (const auto& r : cs.fake.Requests()) reviews += r.path == path && r.json.value("model", "") == "codex-auto-review";
  EXPECT_EQ(reviews, static_cast<int>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(exists(i)) << rows[i];

  // The same commands typed by the terminal tool without approvals.
  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  cs.fake.Enqueue(Reply::Responses({TerminalCall(
                      "h", {{"session_id", ""}, {"command", "false && touch PWNED-7"}, {"wait_ms", 0}})}),
                  path);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cs.fake.Enqueue(Reply::Responses({TerminalCall("y" + std::to_string(i),
                                                   {{"session_id", ""}, {"command", rows[i]}, {"wait_ms", 0}})}),
                    path);
  }
  cs.fake.Enqueue(ev::Text("Ran them."), path);
  ASSERT_EQ(cs.Post("/api/send", {{"chat", id}, {"text", "run them anyway"}}).status, 200);
  cs.WaitChat(id, [&](const Json& j) {
    if (j["meta"]["running"] != false) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!exists(i)) return false;
    }
    return true;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(exists(i)) << rows[i];
}

TEST(ServerChatGPT, CachedLimitsOfAnExhaustedAccountReachTheHandoffPlan) {
  ChatGPTServer cs;
  // The account's five-hour window is used up for another hour.
  const long long reset = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                              .count();
  const std::string usage = "/backend-api/wham/usage";
  cs.fake.SetGetReply(
      Reply::Json({{"rate_limit",
                    {{"primary_window", {{"used_percent", 100}, {"limit_window_seconds", 18000}, {"reset_at", reset}}}}}}),
      usage);
  auto usageAsked = [&] {
    int n = 0;
    for (const auto& r : cs.fake.Requests()) n += r.path == usage;
    return n;
  };
  // Read once a minute at most.
  for (int i = 0; i < 2; ++i) {
    Answer limits = cs.Get("/api/limits");
    ASSERT_EQ(limits.status, 200) << limits.body;
    ASSERT_EQ(limits.Json()["accounts"].size(), 1u) << limits.body;
    EXPECT_EQ(limits.Json()["accounts"][0]["windows"][0]["left"], 0) << limits.body;
  }
  EXPECT_EQ(usageAsked(), 1);

  cs.fake.Enqueue(ev::Text("First answer."), FakeModelServer::kResponsesPath);
  Answer sent = cs.Post("/api/send", {{"text", "hello"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false && j["items"].size() >= 2; });

  std::string mini;
  const Json state = cs.Get("/api/state").Json();
  for (const Json& m : state["settings"]["models"]) {
    if (m.value("label", "").starts_with("gpt-5-mini")) mini = m["label"];
  }
  ASSERT_FALSE(mini.empty());
  Answer moved = cs.Post("/api/model", {{"chat", id}, {"label", mini}, {"effort", ""}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  Answer refused = cs.Post("/api/send", {{"chat", id}, {"text", "again"}});
  ASSERT_EQ(refused.status, 409) << refused.body;
  std::map<std::string, std::string> problems;
  const Json plan = refused.Json();
  for (const Json& summarizer : plan["handoff"]["summarizers"]) {
    problems[summarizer["id"]] = summarizer.value("problem", "");
  }
  EXPECT_EQ(problems["previous"], "The account's 5h usage limit is exhausted.") << refused.body;
  EXPECT_EQ(problems["next"], "The account's 5h usage limit is exhausted.") << refused.body;
}

}  // namespace
