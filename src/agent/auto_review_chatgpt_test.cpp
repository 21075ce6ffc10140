// The auto-reviewer of a ChatGPT chat on the Responses stream: the review
// model first, the chat's own model once the account lacks it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app.h"
#include "agent/auto_review.h"
#include "agent/connections.h"
#include "agent/test_support.h"
#include "kit/chatgpt_account.h"
#include "kit/event_log.h"
#include "kit/fake_issuer.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

using core::Json;
using testkit::FakeIssuer;
using testkit::FakeModelServer;
using testkit::Reply;
namespace ev = testkit::responses;
using namespace std::chrono_literals;

class ChatGPTReviewTest : public ::testing::Test {
 protected:
  ChatGPTReviewTest() : xdg("XDG_CONFIG_HOME", config.path().c_str()), app(testkit::FakeServices(backend, issuer)) {
    testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "access", "refresh", 1h));
    cfg.Provider = "openai";
    autoReviewed(cfg, ws.path());
  }

  bool confirm(std::string_view command) {
    core::Context ctx = toolContext(core::Context(), cfg);
    approvalPolicy policy;
    policy.review = autoReviewer(app, cfg, [] { return std::vector<Message>{{.Role = "user", .Content = "build it"}}; });
    ctx = ctx.WithValue(approvalContextKey, std::move(policy));
    return app.confirm(ctx, answeringUser(app, log, false, &userShown), "Run command?",
                       ws.path() + "\n\n$ " + std::string(command));
  }

  std::vector<std::string> models() const {
    std::vector<std::string> out;
    for (const auto& r : backend.Requests()) out.push_back(r.json.value("model", ""));
    return out;
  }

  testkit::TempDir config, ws;
  testkit::ScopedEnv xdg;
  FakeModelServer backend;
  FakeIssuer issuer;
  App app;
  Config cfg;
  testkit::EventLog log;
  std::vector<std::string> userShown;
};

TEST_F(ChatGPTReviewTest, ReviewModelFirstThenTheChatsModelWhenTheAccountLacksIt) {
  backend.Enqueue(Reply::Status(400, R"({"error":{"message":"The model codex-auto-review does not exist"}})"),
                  FakeModelServer::kResponsesPath);
  backend.Enqueue(ev::Text(R"({"outcome":"allow","rationale":"Builds the project."})"), FakeModelServer::kResponsesPath);
  EXPECT_TRUE(confirm("make"));
  EXPECT_EQ(log.Texts("note"), std::vector<std::string>{"Auto-approved · $ make · Builds the project."});
  EXPECT_EQ(models(), (std::vector<std::string>{"codex-auto-review", "chat-model"}));

  auto req = backend.LastRequest(FakeModelServer::kResponsesPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->json["reasoning"]["effort"], "low");
  EXPECT_EQ(req->json["instructions"], autoReviewInstructions());
  ASSERT_EQ(req->json["tools"].size(), 3u);
  EXPECT_EQ(req->json["tools"][0]["type"], "function");
  EXPECT_EQ(req->json["tools"][0]["name"], "read_file");
  EXPECT_EQ(req->json["tools"][0]["strict"], true);
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer access");

  // Later reviews keep the chat's model; a refusal goes to the user.
  backend.Enqueue(ev::Text(R"({"outcome":"deny","risk_level":"high","rationale":"Wipes the disk."})"),
                  FakeModelServer::kResponsesPath);
  EXPECT_FALSE(confirm("dd if=/dev/zero of=/dev/sda"));
  EXPECT_EQ(models().back(), "chat-model");
  ASSERT_EQ(userShown.size(), 1u);
  EXPECT_THAT(userShown[0], ::testing::StartsWith("Auto-review asks you: High risk: Wipes the disk.\n\n"));
}

TEST_F(ChatGPTReviewTest, AnAccountWithTheReviewModelKeepsUsingIt) {
  backend.Enqueue(ev::Text(R"({"outcome":"allow"})"), FakeModelServer::kResponsesPath);
  backend.Enqueue(ev::Text(R"({"outcome":"allow"})"), FakeModelServer::kResponsesPath);
  EXPECT_TRUE(confirm("make"));
  EXPECT_TRUE(confirm("make install"));
  EXPECT_EQ(models(), (std::vector<std::string>{"codex-auto-review", "codex-auto-review"}));
}

}  // namespace
}  // namespace corvel::agent
