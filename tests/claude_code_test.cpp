// The real Claude Code program, when CORVEL_REAL_CLAUDE names the folder
// that holds its `claude` command, driven by the engine, offline: its model requests go to a
// fake Messages endpoint on 127.0.0.1, its sign-in is a fake subscription
// credential, and every other address it might try goes to a dead proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/claude_code.h"
#include "agent/todo_state.h"
#include "core/json.h"
#include "kit/event_log.h"
#include "kit/temp_dir.h"
#include "net/http_server.h"

namespace {

using namespace corvel;
using core::Json;
using ::testing::Contains;
using ::testing::HasSubstr;

// The folder of a Claude Code installation to test against, if any.
std::string claudeBinDir() {
  const char* dir = std::getenv("CORVEL_REAL_CLAUDE");
  return dir ? dir : "";
}

constexpr std::string_view kTool = "mcp__corvel_todo__update_todo";

// A fake Anthropic Messages endpoint: a request that offers the engine's
// TODO tool and has not had its result yet gets a call of that tool; every
// other request gets a short text.
class FakeMessages {
 public:
  FakeMessages() {
    net::Router router;
    router.Handle("/", [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); },
                  net::RouteOptions{.max_body_bytes = 64 * 1024 * 1024});
    server_ = std::make_unique<net::Server>(std::move(router), net::ServerOptions{});
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error();
  }
  ~FakeMessages() { server_->Shutdown(std::chrono::milliseconds(0)); }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  int ToolCallsSent() const {
    std::lock_guard lock(mu_);
    return toolCalls_;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(r.method + " " + r.path);
    }
    Json body = Json::parse(r.body, nullptr, false);
    w.Header().Set("Content-Type", "application/json");
    if (r.path == "/v1/messages/count_tokens") {
      w.Write(R"({"input_tokens":12})");
      return;
    }
    if (r.path != "/v1/messages" || !body.is_object()) {
      w.WriteHeader(404);
      w.Write(R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})");
      return;
    }
    bool offersTool = false;
    std::string names;
    for (const Json& t : body.value("tools", Json::array())) {
      if (t.value("name", "") == kTool) offersTool = true;
      names += t.value("name", "?") + (t.value("defer_loading", false) ? "(deferred) " : " ");
    }
    {
      std::lock_guard lock(mu_);
      paths_.back() += " tools: " + names;
    }
    bool answered = false;
    const Json& messages = body.value("messages", Json::array());
    if (!messages.empty() && messages.back()["content"].is_array()) {
      for (const Json& b : messages.back()["content"]) {
        if (b.value("type", "") == "tool_result") answered = true;
      }
    }
    Json content;
    std::string stop;
    if (offersTool && !answered) {
      content = Json{{"type", "tool_use"}, {"id", "toolu_fake_1"}, {"name", kTool}, {"input", {{"add", {"Ship it"}}}}};
      stop = "tool_use";
      std::lock_guard lock(mu_);
      ++toolCalls_;
    } else {
      content = Json{{"type", "text"}, {"text", "All done."}};
      stop = "end_turn";
    }
    const std::string model = body.value("model", "claude-fake");
    Json usage = {{"input_tokens", 20}, {"output_tokens", 5}, {"cache_creation_input_tokens", 0},
                  {"cache_read_input_tokens", 0}};
    if (!body.value("stream", false)) {
      w.Write(Json{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                   {"content", Json::array({content})}, {"stop_reason", stop}, {"stop_sequence", nullptr},
                   {"usage", usage}}
                  .dump());
      return;
    }
    net::EventStream events(w);
    auto send = [&](const Json& data) { events.Send(data["type"].get<std::string>(), data.dump()); };
    send({{"type", "message_start"},
          {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                       {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                       {"usage", usage}}}});
    if (content["type"] == "text") {
      send({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      send({{"type", "content_block_delta"}, {"index", 0},
            {"delta", {{"type", "text_delta"}, {"text", content["text"]}}}});
    } else {
      send({{"type", "content_block_start"}, {"index", 0},
            {"content_block", {{"type", "tool_use"}, {"id", content["id"]}, {"name", content["name"]},
                               {"input", Json::object()}}}});
      send({{"type", "content_block_delta"}, {"index", 0},
            {"delta", {{"type", "input_json_delta"}, {"partial_json", content["input"].dump()}}}});
    }
    send({{"type", "content_block_stop"}, {"index", 0}});
    send({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", 5}}}});
    send({{"type", "message_stop"}});
  }

  std::unique_ptr<net::Server> server_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  int toolCalls_ = 0;
};

class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RealClaudeCode, CompletesATurnThatCallsAnEngineToolThroughTheMCPServer) {
  if (claudeBinDir().empty() || !std::filesystem::exists(claudeBinDir() + "/claude")) {
    GTEST_SKIP() << "Set CORVEL_REAL_CLAUDE to the folder of a Claude Code installation to run this";
  }
  FakeMessages messages;
  testkit::TempDir home, ws;
  long long expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(2))
                          .count();
  home.Write(".claude/.credentials.json",
             Json{{"claudeAiOauth",
                   {{"accessToken", "sk-ant-oat01-fake-access"},
                    {"refreshToken", "sk-ant-ort01-fake-refresh"},
                    {"expiresAt", expires},
                    {"scopes", {"user:inference", "user:profile"}},
                    {"subscriptionType", "max"}}}}
                 .dump());

  ScopedEnv env;
  env.Set("PATH", claudeBinDir() + ":" + std::getenv("PATH"));
  env.Set("HOME", home.path());
  env.Set("CLAUDE_CONFIG_DIR", home / ".claude");
  env.Set("ANTHROPIC_BASE_URL", messages.Origin());
  // Nothing leaves the machine: every other address goes to a closed port.
  env.Set("HTTPS_PROXY", "http://127.0.0.1:9");
  env.Set("HTTP_PROXY", "http://127.0.0.1:9");
  env.Set("https_proxy", "http://127.0.0.1:9");
  env.Set("http_proxy", "http://127.0.0.1:9");
  env.Set("NO_PROXY", "127.0.0.1,localhost");
  env.Set("no_proxy", "127.0.0.1,localhost");
  env.Set("DISABLE_AUTOUPDATER", "1");
  env.Set("DISABLE_TELEMETRY", "1");
  env.Set("DISABLE_ERROR_REPORTING", "1");
  env.Set("CORVEL_PROJECT_LAUNCHER", "");
  // The engine's tools come in the first request rather than through
  // Claude Code's deferred tool search.
  env.Set("ENABLE_TOOL_SEARCH", "false");

  agent::App app;
  agent::Config cfg{.ApprovalMode = "approval", .Provider = "claudecode", .Model = "default", .Workspace = ws.path()};
  cfg.Todo = std::make_shared<agent::TodoState>();
  testkit::EventLog log;
  agent::Emitter rec = log.Emitter();
  agent::Emitter emit = [&](std::string_view kind, const agent::EventValue& v) {
    rec(kind, v);
    if (kind == "approval") app.Approve(std::get<agent::TextMap>(v).at("id"), true);
  };
  core::Context ctx = core::Context().WithTimeout(std::chrono::minutes(3));
  auto st = app.Run(ctx, cfg, {agent::Message{.Role = "user", .Content = "Add the step Ship it to the TODO list."}},
                    {}, emit);
  std::string seen;
  for (const std::string& p : messages.Paths()) seen += p + "\n";
  ASSERT_TRUE(st) << st.error().Message() << "\nrequests:\n" << seen;

  EXPECT_EQ(messages.ToolCallsSent(), 1) << seen;
  EXPECT_THAT(cfg.Todo->MarshalJSON(), HasSubstr("Ship it"));
  EXPECT_EQ(log.Texts("session").size(), 1u);
  std::vector<std::string> kinds = log.Kinds();
  EXPECT_THAT(kinds, Contains("todo"));
  EXPECT_THAT(kinds, Contains("tool_result"));
  EXPECT_EQ(kinds.back(), "session_synced");
  std::string text;
  for (const std::string& d : log.Texts("delta")) text += d;
  EXPECT_THAT(text, HasSubstr("All done."));
}

}  // namespace
