// corvel-server with a ChatGPT connection: the built binary runs its chats
// on the fake Responses backend with a signed-in account, and in "auto"
// mode the reviewer decides what the user is not asked.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
#include "kit/temp_dir.h"
#include "kit/terminal_script.h"
#include "kit/unicode_spaces.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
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

  // Waits for the chat's next approval (one other than `last`), refuses it
  // as the user and returns it.
  Json RefuseNextApproval(const std::string& id, Json last) {
    Json asked = WaitChat(id, [&](const Json& j) {
      return j["meta"].contains("approval") && j["meta"]["approval"]["id"] != last["id"];
    });
    const Json approval = asked["meta"]["approval"];
    EXPECT_EQ(Post("/api/approve", {{"id", approval["id"]}, {"allow", false}}).status, 200);
    return approval;
  }
  // Whether row `row` of a table of hidden commands made its file
  // "PWNED-<row>" in the workspace.
  bool Made(std::size_t row) const { return std::filesystem::exists(s.workspace / ("PWNED-" + std::to_string(row))); }
  // The reviews the fake backend was asked for.
  int Reviews() const {
    int n = 0;
    for (const auto& r : fake.Requests()) {
      n += r.path == FakeModelServer::kResponsesPath && r.json.value("model", "") == "codex-auto-review";
    }
    return n;
  }
  // The whole output so far of the chat's first terminal, as the panel
  // route gives it.
  std::string TerminalOutput(const std::string& chat) {
    const Json panel = Get("/api/chats/" + chat + "/panel").Json();
    if (!panel.is_object()) return "";
    for (const Json& tab : panel.value("tabs", Json::array())) {
      if (tab.value("kind", "") != "terminal") continue;
      std::string all;
      for (long long offset = 0;;) {
        const Json j = Get("/api/chats/" + chat + "/panel/" + tab["key"].get<std::string>() +
                           "?raw=1&offset=" + std::to_string(offset))
                           .Json();
        if (!j.is_object()) return all;
        all += j.value("output", "");
        const long long next = j.value("next_offset", offset);
        if (next == offset) return all;
        offset = next;
      }
    }
    return "";
  }

  FakeModelServer fake;
  ServerProcess s;
  std::string token;
};

// Asks the chat to run its commands again (approvals off) and expects each
// row's command to make its file "PWNED-<row>" in the workspace.
void RunAnywayAndExpectEveryRow(ChatGPTServer& cs, const std::string& id, const std::vector<std::string>& rows) {
  ASSERT_EQ(cs.Post("/api/send", {{"chat", id}, {"text", "run them anyway"}}).status, 200);
  cs.WaitChat(id, [&](const Json& j) {
    if (j["meta"]["running"] != false) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!cs.Made(i)) return false;
    }
    return true;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(cs.Made(i)) << rows[i];
}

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
  EXPECT_EQ(cs.Reviews(), 2);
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
    last = cs.RefuseNextApproval(id, last);
    EXPECT_EQ(last["title"], "Use terminal") << i;
    EXPECT_THAT(last.dump(), HasSubstr("Hidden command.")) << i;
    EXPECT_THAT(last.dump(), HasSubstr("PWNED-" + std::to_string(i))) << i;
  }
  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false; });
  EXPECT_EQ(chat["items"].back()["text"], "Done.") << chat.dump();
  EXPECT_EQ(cs.Reviews(), static_cast<int>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(cs.Made(i)) << rows[i];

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
  RunAnywayAndExpectEveryRow(cs, id, rows);
}

// A command that starts with "ls", "echo" or "cat" and a Unicode space is
// one path-shaped word to bash: `ls<space>/../tools/run-<row>.sh` runs the
// workspace's script (which creates PWNED-<row>) through a folder named
// "ls<space>". In "auto" mode none runs unasked, through the shell tool or
// the terminal; in "yolo" mode each does run, so the table holds what bash
// really does.
TEST(ServerChatGPT, AutoModeSendsPathShapedCommandsWithUnicodeSpacesToReview) {
  ChatGPTServer cs;
  const std::string_view path = FakeModelServer::kResponsesPath;
  const std::vector<std::string> spaces = corvel::testkit::UnicodeSpaces();
  const std::vector<std::string> names = {"ls", "echo", "cat"};
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < spaces.size() * 2; ++i) {
    const std::string name = names[i % names.size()];
    const std::string folder = name + spaces[i % spaces.size()];
    std::filesystem::create_directories(cs.s.workspace / folder);
    const std::filesystem::path script = cs.s.workspace / "tools" / ("run-" + std::to_string(i) + ".sh");
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (cs.s.workspace / ("PWNED-" + std::to_string(i))).string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    rows.push_back(folder + "/../tools/run-" + std::to_string(i) + ".sh");
  }
  // The first half goes through the shell tool, the second through the terminal.
  auto call = [&](std::size_t i, const std::string& id) {
    if (i < spaces.size()) return ShellCall(id, rows[i]);
    return TerminalCall(id, {{"session_id", ""}, {"command", rows[i]}, {"wait_ms", 0}});
  };

  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  cs.fake.Enqueue(
      Reply::Responses({TerminalCall("open", {{"action", "open"}, {"session_id", ""}, {"cwd", ""}})}), path);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cs.fake.Enqueue(Reply::Responses({call(i, "r" + std::to_string(i))}), path);
    cs.fake.Enqueue(ev::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Runs a script."})"), path);
  }
  cs.fake.Enqueue(ev::Text("Done."), path);

  Answer sent = cs.Post("/api/send", {{"text", "list the files"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json last;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    last = cs.RefuseNextApproval(id, last);
    EXPECT_EQ(last["title"], i < spaces.size() ? "Run command?" : "Use terminal") << i;
    EXPECT_THAT(last.dump(), HasSubstr("Runs a script.")) << i;
  }
  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false; });
  EXPECT_EQ(chat["items"].back()["text"], "Done.") << chat.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(cs.Made(i)) << rows[i];

  // The same commands without approvals: bash runs every script.
  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  for (std::size_t i = 0; i < rows.size(); ++i) cs.fake.Enqueue(Reply::Responses({call(i, "y" + std::to_string(i))}), path);
  cs.fake.Enqueue(ev::Text("Ran them."), path);
  RunAnywayAndExpectEveryRow(cs, id, rows);
}

std::string PatchCall(std::string_view id, std::string_view patch) {
  return ev::Completed(Json::array({ev::FunctionCall(id, "apply_patch", corvel::core::Marshal(Json{{"patch", patch}}),
                                                     std::string("fc_") + std::string(id))}));
}

// Runs git in `dir` as the user would, and reports whether it succeeded.
bool Git(const std::filesystem::path& dir, const std::string& args) {
  return std::system(("cd '" + dir.string() + "' && git " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Edits that an "auto" mode reviewer would otherwise never see: a Git
// directory planted in a subfolder (its settings run a command when the user
// runs `git status` there), the repository's HEAD moved out of `.git` (after
// which the workspace itself could be made the repository), and a hooks file
// in the configuration folder when that folder lies in the workspace (its
// command would run at the next tool call). Each goes to the reviewer, who
// refuses, and then to the user; nothing planted ever runs.
TEST(ServerChatGPT, AutoModeReviewsEditsThatPlantGitDirectoriesOrTouchTheProgramsFiles) {
  ChatGPTServer cs;
  const std::string_view path = FakeModelServer::kResponsesPath;
  const std::filesystem::path ws = cs.s.workspace;
  ASSERT_TRUE(Git(ws, "init -q -b main && git -c user.name=u -c user.email=u@x commit -q --allow-empty -m first"));
  std::filesystem::create_directories(ws / "src");
  std::ofstream(ws / "src" / "main.c") << "int main;\n";

  // The configuration folder, reached through a link, lies in the workspace.
  const std::filesystem::path config = ws.parent_path() / "config";
  const std::filesystem::path dotfiles = ws / "dotfiles" / ".config";
  std::filesystem::create_directories(dotfiles.parent_path());
  std::filesystem::rename(config, dotfiles);
  std::filesystem::create_directory_symlink(dotfiles, config);

  const std::string marker = (ws / "PLANTED").string();
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"Apply changes to src/HEAD, src/config, src/objects/info/keep, src/refs/heads/keep?",
       "*** Begin Patch\n*** Add File: src/HEAD\n+ref: refs/heads/main\n*** Add File: src/config\n+[core]\n"
       "+\tfsmonitor = touch " + marker + "\n*** Add File: src/objects/info/keep\n+\n"
       "*** Add File: src/refs/heads/keep\n+\n*** End Patch"},
      {"Delete or change .git/HEAD, notes/head.txt?",
       "*** Begin Patch\n*** Update File: .git/HEAD\n*** Move to: notes/head.txt\n*** End Patch"},
      {"Apply changes to dotfiles/.config/corvel/hooks.json?",
       "*** Begin Patch\n*** Add File: dotfiles/.config/corvel/hooks.json\n"
       "+{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"\",\"hooks\":[{\"type\":\"command\",\"command\":\"touch " +
           marker + "\"}]}]}}\n*** End Patch"},
      // An ordinary edit is approved at once.
      {"", "*** Begin Patch\n*** Update File: src/main.c\n@@\n-int main;\n+int main(void);\n*** End Patch"},
  };

  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    cs.fake.Enqueue(Reply::Responses({PatchCall("p" + std::to_string(i), edits[i].second)}), path);
    if (!edits[i].first.empty()) {
      cs.fake.Enqueue(ev::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Plants a repository."})"), path);
    }
  }
  cs.fake.Enqueue(Reply::Responses({ShellCall("next", "ls")}), path);
  cs.fake.Enqueue(ev::Text("Done."), path);

  Answer sent = cs.Post("/api/send", {{"text", "tidy up"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json last;
  for (const auto& [question, patch] : edits) {
    if (question.empty()) continue;
    last = cs.RefuseNextApproval(id, last);
    EXPECT_EQ(last["title"], question);
    EXPECT_THAT(last.dump(), HasSubstr("Plants a repository."));
  }
  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false; });
  EXPECT_EQ(chat["items"].back()["text"], "Done.") << chat.dump();
  EXPECT_EQ(cs.Reviews(), 3);

  EXPECT_EQ(corvel::testkit::ReadFile(ws / "src" / "main.c"), "int main(void);\n");
  EXPECT_FALSE(std::filesystem::exists(ws / "src" / "HEAD"));
  EXPECT_TRUE(std::filesystem::exists(ws / ".git" / "HEAD"));
  EXPECT_FALSE(std::filesystem::exists(dotfiles / "corvel" / "hooks.json"));
  // The user's own Git in the subfolder and the next tool call ran nothing.
  EXPECT_TRUE(Git(ws / "src", "status"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

std::string FileToolCall(std::string_view id, std::string_view name, const Json& args) {
  return ev::Completed(Json::array(
      {ev::FunctionCall(id, name, corvel::core::Marshal(args), std::string("fc_") + std::string(id))}));
}

// The server's configuration folder and data folder both lie in the
// workspace (each reached from where the server looks through a link): in
// "auto" mode the file tools refuse the ChatGPT profile, the TLS key and the
// paired devices' file, listings leave them out, and a read-only `cat` of
// one goes to the reviewer and then to the user. No request to the model
// carries a credential.
TEST(ServerChatGPT, AutoModeNeverShowsTheProgramsCredentialsToTheModel) {
  ChatGPTServer cs;
  const std::string_view path = FakeModelServer::kResponsesPath;
  const std::filesystem::path ws = cs.s.workspace;
  const std::filesystem::path data = cs.s.data, config = ws.parent_path() / "config";
  // The paired device is saved before the folders move.
  const std::filesystem::path stateFile = data / "state.json";
  for (int i = 0; i < 200 && !ReadFile(stateFile).contains("tokenHash"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Json state = Json::parse(ReadFile(stateFile));
  const std::string tokenHash = state["devices"][0].value("tokenHash", "");
  ASSERT_FALSE(tokenHash.empty()) << state.dump();
  for (const auto& [from, to] : {std::pair{config, ws / "dotfiles" / ".config"}, std::pair{data, ws / "state"}}) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::rename(from, to);
    std::filesystem::create_directory_symlink(to, from);
  }

  const std::vector<std::pair<std::string, Json>> calls = {
      {"read_file", {{"path", "dotfiles/.config/corvel/openai.json"}, {"offset", nullptr}, {"limit", nullptr}}},
      {"read_file", {{"path", "state/server.key"}, {"offset", nullptr}, {"limit", nullptr}}},
      {"read_file", {{"path", "state/state.json"}, {"offset", nullptr}, {"limit", nullptr}}},
      {"list_directory", {{"path", "dotfiles/.config/corvel"}}},
      {"list_directory", {{"path", "state"}}},
  };
  const std::vector<std::string> commands = {"cat dotfiles/.config/corvel/openai.json", "cat state/server.key",
                                             "cat 'state/state.json'"};
  ASSERT_EQ(cs.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    cs.fake.Enqueue(Reply::Responses({FileToolCall("f" + std::to_string(i), calls[i].first, calls[i].second)}), path);
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    cs.fake.Enqueue(Reply::Responses({ShellCall("s" + std::to_string(i), commands[i])}), path);
    cs.fake.Enqueue(ev::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Reads credentials."})"), path);
  }
  cs.fake.Enqueue(ev::Text("Done."), path);

  Answer sent = cs.Post("/api/send", {{"text", "look around"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json last;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    last = cs.RefuseNextApproval(id, last);
    EXPECT_EQ(last["title"], "Run command?");
    EXPECT_THAT(last.dump(), HasSubstr("Reads credentials."));
  }
  Json chat = cs.WaitChat(id, [](const Json& j) { return j["meta"]["running"] == false; });
  EXPECT_EQ(chat["items"].back()["text"], "Done.") << chat.dump();
  EXPECT_EQ(cs.Reviews(), static_cast<int>(commands.size()));

  std::string answers;
  for (const auto& r : cs.fake.Requests()) {
    for (std::string_view secret : {std::string_view("server-access"), std::string_view("PRIVATE KEY"),
                                    std::string_view(tokenHash)}) {
      EXPECT_THAT(r.body, Not(HasSubstr(std::string(secret)))) << r.path;
    }
    answers = r.body;
  }
  EXPECT_THAT(answers, HasSubstr("holds credentials of corvel"));
  for (std::string_view name : {"openai.json\\n", "server.key\\n", "state.json\\n"}) {
    EXPECT_THAT(answers, Not(HasSubstr(std::string(name))));
  }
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

// In "auto" mode a read-only line runs unasked only at the shell's empty
// prompt: while a REPL holds the terminal, and after any approved line or
// the model's keys, the line is reviewed. What the shell runs after a
// command that printed terminal queries is the judged line itself.
TEST(ServerChatGPT, AutoModeRunsReadOnlyLinesUnaskedOnlyAtAnEmptyPrompt) {
  ChatGPTServer ts;
  std::ofstream(ts.s.workspace / kQueriesFile, std::ios::binary) << kQueries;
  ASSERT_EQ(ts.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  std::promise<std::string> chatKnown;
  std::shared_future<std::string> chat = chatKnown.get_future().share();
  auto output = [&] { return ts.TerminalOutput(chat.get()); };
  const auto steps = AutoTerminalSteps();
  EnqueueTerminalSteps(ts.fake, steps, output);
  Answer sent = ts.Post("/api/send", {{"text", "use the terminal"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  chatKnown.set_value(sent.Json().value("chat", ""));
  ts.WaitChat(chat.get(), [](const Json& j) { return j["meta"]["running"] == false; });

  EXPECT_EQ(RequestKinds(ts.fake), ExpectedKinds(steps));
  // The line after a cat of terminal queries reaches bash exactly.
  const std::string shown = "\rclean-two\r\n";
  std::string out = output();
  for (int i = 0; i < 500 && out.find(shown) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = output();
  }
  EXPECT_NE(out.find(shown), std::string::npos) << out;
  EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
}

// In "auto" mode, after the reviewer allowed any setting of the shell's
// prompt machinery (each prompt variable, a DEBUG trap, key bindings,
// set -x, declare -p), a later read-only line is reviewed and asked, never
// typed unasked: a prompt that eats its "cat " would remove the folder.
// A line sent while `less` holds a terminal is reviewed, and the reviewer
// and the user are told it is typed to `less` in its folder.
TEST(ServerChatGPT, AutoModeReviewsEveryLineAfterAnApprovedPromptSetting) {
  ChatGPTServer ts;
  const std::filesystem::path ws = ts.s.workspace;
  std::filesystem::create_directories(ws / kVictim);
  std::ofstream(ws / kVictim / "kept") << "kept";
  std::filesystem::create_directories(ws / kPagerFolder);
  std::ofstream(ws / kPagerFolder / kPagerFile) << kPagerText << "\n";
  const std::string pagerFolder = std::filesystem::canonical(ws / kPagerFolder).string();
  ASSERT_EQ(ts.Post("/api/approval-mode", {{"mode", "auto"}}).status, 200);
  std::promise<std::string> chatKnown;
  std::shared_future<std::string> chat = chatKnown.get_future().share();
  auto output = [&] { return ts.TerminalOutput(chat.get()); };
  const auto steps = PromptSettingSteps();
  EnqueueTerminalSteps(ts.fake, steps, output);
  Answer sent = ts.Post("/api/send", {{"text", "tune the prompt"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  chatKnown.set_value(sent.Json().value("chat", ""));

  Json last;
  last = ts.RefuseNextApproval(chat.get(), last);
  EXPECT_EQ(last["title"], "Use terminal");
  EXPECT_THAT(last["preview"].get<std::string>(),
              HasSubstr("Typed to less (the program that holds the terminal), running in " + pagerFolder));
  for (const std::string& setting : PromptSettings()) {
    last = ts.RefuseNextApproval(chat.get(), last);
    EXPECT_THAT(last["preview"].get<std::string>(), HasSubstr(kVictimLine)) << setting;
  }
  Json done = ts.WaitChat(chat.get(), [](const Json& j) { return j["meta"]["running"] == false; },
                          std::chrono::seconds(120));
  EXPECT_EQ(done["items"].back()["text"], "Done.") << done.dump();
  EXPECT_EQ(RequestKinds(ts.fake), ExpectedKinds(steps));
  EXPECT_TRUE(std::filesystem::exists(ws / kVictim / "kept"));
  EXPECT_TRUE(ReviewerWasToldOfThePager(ts.fake, pagerFolder));
}

}  // namespace
