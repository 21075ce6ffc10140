/*
 * Checks how a configuration becomes a base address and token, which window a model name gets, and
 * what App and apiRequest send to a provider. The endpoint and window tests run tables of cases
 * without a server. The others start a FakeModelServer, point a configuration from conf at it, and
 * compare both the result and the requests the server recorded.
 */
#include "agent/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "agent/app.h"
#include "agent/chat_completions.h"
#include "kit/fake_model_server.h"
#include "kit/scoped_env.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testkit::FakeModelServer;
using testkit::Reply;

// ConnectionID, Model and BackendBase keep their defaults, so the openai and openrouter cases get
// the built-in addresses.
Config conf(std::string provider, std::string base, std::string key = "") {
  Config c;
  c.Provider = std::move(provider);
  c.BaseURL = std::move(base);
  c.APIKey = std::move(key);
  return c;
}

// Sets or clears an environment variable for one test.
using testkit::ScopedEnv;

TEST(Endpoint, Table) {
  // Endpoint falls back to this variable, so a key set on the developer's machine would turn the
  // missing-key case into a success.
  ScopedEnv no_key("OPENROUTER_API_KEY", nullptr);
  struct Case {
    Config cfg;
    std::string base;   // expected base, or empty when an error is expected
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {conf("compatible", "http://host:8080/v1/models/", "k"), "http://host:8080/v1", "k", ""},
      {conf("compatible", "https://host/v1///"), "https://host/v1", "", ""},
      {conf("compatible", "https://host/models/models"), "https://host/models", "", ""},
      {conf("compatible", ""), "", "", "Set the API base URL in Settings"},
      {conf("compatible", "https://host/v1?x=1"), "", "", "Invalid provider URL"},
      {conf("compatible", "https://user:pw@host/v1"), "", "", "Invalid provider URL"},
      {conf("compatible", "https://host/v1#frag"), "", "", "Invalid provider URL"},
      {conf("compatible", "ftp://host/v1"), "", "", "Invalid provider URL"},
      {conf("compatible", "host:8080/v1"), "", "", "Invalid provider URL"},
      {conf("vllm", ""), std::string(kLocalVLLMBaseURL), "", ""},
      {conf("openrouter", "http://ignored", "or-key"), std::string(kOpenRouterBaseURL), "or-key", ""},
      {conf("openrouter", "http://ignored"), "", "", "Add an OpenRouter API key in Settings"},
      {conf("openai", "http://ignored", "tok"), std::string(kChatGPTBaseURL), "tok", ""},
      {conf("openai", ""), "", "", "Connect your OpenAI account"},
      {conf("claudecode", ""), "", "", "Unknown provider: claudecode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.Provider + " " + c.cfg.BaseURL);
    auto got = Endpoint(c.cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->base, c.base);
      EXPECT_EQ(got->token, c.token);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Endpoint, OpenRouterKeyFromEnvironment) {
  ScopedEnv key("OPENROUTER_API_KEY", "env-key");
  auto got = Endpoint(conf("openrouter", ""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "env-key");
  // The variable is read only when the configuration has no key, so its own key wins.
  EXPECT_EQ(Endpoint(conf("openrouter", "", "own"))->token, "own");
}

TEST(ModelContextWindow, Table) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"gpt-5.1-codex", 400000},  {"GPT-4o-2024-08-06", 128000}, {"o4-mini", 200000},
      {"gpt-4.1-mini", 1000000},  {"kimi-k2", 256000},           {"qwen3-coder-30b", 128000},
      {"o1-llama-merge", 200000},  // the earlier row wins
      {"my-own-model", 200000},   {"", 200000},
  };
  for (const auto& [model, window] : cases) {
    Config c;
    // A window learned for this connection and model would take precedence over the table, so
    // these expectations hold only while nothing has been learned for "conn".
    c.ConnectionID = "conn";
    c.Model = model;
    EXPECT_EQ(ModelContextWindow(c), window) << model;
  }
}

TEST(Models, ListFromTheProvider) {
  FakeModelServer server;
  Json list = {{"object", "list"}, {"data", {{{"id", "m1"}}, {{"id", "m2"}}}}};
  server.SetModels(list);
  App app;
  // The base already ends in "/models", yet the request must still arrive at the one models path,
  // not at a doubled one.
  auto got = app.models(core::Context(), conf("vllm", server.BaseURL() + "/models", "k"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, list);
  auto req = server.LastRequest(FakeModelServer::kModelsPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer k");
}

TEST(Models, AnswersThatAreNotOneObjectFail) {
  FakeModelServer server;
  // An array is valid JSON, so this reaches the check for an object and not the parse error.
  server.SetModels(Json::array({1, 2}));
  App app;
  auto got = app.models(core::Context(), conf("compatible", server.BaseURL()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "The provider's answer is not a JSON object");
}

// The message must hold the provider name, the HTTP status and the answer's body as it came. The
// count of one shows that a 401 is not tried again.
TEST(APIRequest, RefusedRequestCarriesTheProviderKey) {
  FakeModelServer server;
  server.Enqueue(Reply::Status(401, R"({"error":"bad key"})"), "/v1/things");
  Json body = {{"q", 1}};
  auto got = apiRequest(core::Context(), "POST", "/things", &body, conf("compatible", server.BaseURL()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(compatible : HTTP 401 · {"error":"bad key"})");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(Prewarm, OneHeadRequestPerBaseWithin30Seconds) {
  FakeModelServer server;
  App app;
  Config c = conf("vllm", server.BaseURL() + "/");
  // A key is set so that the missing Authorization header below proves that prewarming leaves it
  // out, not that there was none to send.
  c.APIKey = "secret";
  app.Prewarm(c);
  // Prewarm returns no result to check, so the test waits for the request to show up at the
  // server.
  ASSERT_TRUE(server.WaitForRequests(1));
  auto first = server.Requests().at(0);
  EXPECT_EQ(first.method, "HEAD");
  EXPECT_EQ(first.path, "/v1");
  EXPECT_FALSE(first.headers.Has("Authorization"));

  // Neither call may add a request: the first repeats a base just prewarmed, and the second names
  // a provider that Endpoint does not know.
  app.Prewarm(c);
  app.Prewarm(conf("claudecode", server.BaseURL()));
  // Absence can only be observed for a while, so the test gives a second request 300 ms to arrive.
  EXPECT_FALSE(server.WaitForRequests(2, 300ms));
}

}  // namespace
}  // namespace corvel::agent
