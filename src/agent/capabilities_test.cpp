// Model catalogues read into model choices: efforts from catalogue
// entries, chat templates and Claude Code, service tiers, learned
// windows, the vLLM probe and its cache, and OpenRouter's providers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/app.h"
#include "agent/capabilities.h"
#include "agent/context_windows.h"
#include "agent/test_support.h"
#include "core/core.h"
#include "kit/chatgpt_account.h"
#include "kit/fake_issuer.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

using core::Json;
using ::testing::ElementsAre;
using testkit::FakeModelServer;
using testkit::Reply;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Compares the whole result for each entry, so a case also proves that Source stays empty. The
// table walks the sources in their order of precedence and covers null lists, mandatory reasoning,
// unknown and repeated names, and defaults that the list does not contain.
TEST(ModelCapabilities, CatalogueEntries) {
  // In the last case "reasoning" is a text and the effort list is a text too, so both are ignored
  // and nothing is left to report. The case with default "max" and levels low, medium, high shows
  // the fall back to "medium".
  struct Case {
    const char* entry;
    Capabilities want;
  } cases[] = {
      {R"({"reasoning":{"supported_efforts":null}})",
       {{"none", "minimal", "low", "medium", "high", "xhigh", "max"}, "medium", "effort"}},
      {R"({"reasoning":{"supported_efforts":null,"mandatory":true,"default_effort":"max"}})",
       {{"minimal", "low", "medium", "high", "xhigh", "max"}, "max", "effort"}},
      {R"({"supported_reasoning_efforts":["high","low","turbo","low"]})", {{"low", "high"}, "low", "effort"}},
      {R"({"supported_reasoning_levels":[{"effort":"low"},{"reasoning_effort":"medium"},"high",3],
           "default_reasoning_level":"max"})",
       {{"low", "medium", "high"}, "medium", "effort"}},
      {R"({"reasoning":{"supported_efforts":["low","high"]},"default_reasoning_effort":"high"})",
       {{"low", "high"}, "high", "effort"}},
      {R"({"default_reasoning_effort":"high"})", {{}, "high", ""}},
      {R"({"supported_parameters":["tools","reasoning"]})", {{"none", "enabled"}, "enabled", "effort"}},
      {R"({"supported_parameters":["reasoning_effort"],"reasoning":{"default_enabled":false}})",
       {{"none", "enabled"}, "none", "effort"}},
      {R"({"reasoning":"yes","supported_reasoning_efforts":"low"})", {}},
  };
  for (const Case& c : cases) {
    // Names the failing entry in the output, since all cases share one expectation.
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(modelCapabilities(Json::parse(c.entry)), c.want);
  }
}

TEST(ModelCapabilities, ChatTemplates) {
  // Mixes both quote styles and adds the unknown name 'turbo', which the quoted-name pattern skips
  // without ending the search.
  const std::string check = "{% if reasoning_effort not in ('low', \"medium\", 'high', 'turbo') %}{{ raise }}{% endif %}";
  EXPECT_EQ(templateCapabilities(check), (Capabilities{{"low", "medium", "high"}, "high", "template"}));
  // The word enable_thinking adds "none" at the front, and the named default "medium" takes the
  // place of the strongest effort.
  EXPECT_EQ(templateCapabilities(check + "{% if enable_thinking %}{% endif %}{{ reasoning_effort|default('medium') }}"),
            (Capabilities{{"none", "low", "medium", "high"}, "medium", "template"}));
  // "max" is a known effort but not in this template's check, so the strongest accepted one stays
  // the default.
  EXPECT_EQ(templateCapabilities(check + "{{ reasoning_effort|default(\"max\") }}").DefaultEffort, "high");
  // Without the "not in" check there is no list to read, and neither the default filter nor
  // enable_thinking is enough alone.
  EXPECT_EQ(templateCapabilities("{{ reasoning_effort|default('low') }} enable_thinking"), Capabilities{});
  // The check is found here, but none of its names is known, which also gives an empty result.
  EXPECT_EQ(templateCapabilities("reasoning_effort not in ('fast')"), Capabilities{});
  EXPECT_TRUE(modelRootPattern("Org/Model-7B.v2"));
  // A leading slash leaves no owner before it, so a local path is refused.
  EXPECT_FALSE(modelRootPattern("/models/local"));
  EXPECT_FALSE(modelRootPattern("model"));
}

TEST(ModelCapabilities, LabelsAndStrings) {
  EXPECT_EQ(EffortLabel(""), "Default");
  EXPECT_EQ(EffortLabel("none"), "Off");
  EXPECT_EQ(EffortLabel("enabled"), "On");
  EXPECT_EQ(EffortLabel("xhigh"), "Extra high");
  EXPECT_EQ(EffortLabel("max"), "Max");
  // The third element shows that "reasoning_effort" beats "effort" in the same object; the number
  // under "effort" and the bare 2 are skipped without stopping the walk.
  EXPECT_EQ(StringsFrom(Json::parse(R"(["a",{"effort":"b"},{"reasoning_effort":"c","effort":"x"},{"effort":1},2])")),
            (Strings{"a", "b", "c"}));
  // An object at the top is not searched for effort keys; only an array is read.
  EXPECT_TRUE(StringsFrom(Json::parse(R"({"a":"b"})")).empty());
}

std::vector<std::string> ids(const std::vector<ModelChoice>& list) {
  std::vector<std::string> out;
  for (const ModelChoice& m : list) out.push_back(m.ID);
  return out;
}

// Runs an App against two local fake servers. One plays the provider of every connection made by
// conn as well as OpenRouter, the other plays the model hub, so requests to each can be counted
// separately.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() : app(services()) {}
  AccountServices services() {
    AccountServices s;
    s.openRouterBase = server.BaseURL();
    s.modelHubBase = hub.Origin();
    return s;
  }
  Connection conn(std::string provider) {
    // Learned windows are looked up by connection ID without going through an App, so each
    // connection gets an ID of its own to keep the tests apart.
    return Connection{.ID = "c-" + core::Identifier().substr(0, 12),
                      .Name = "Conn",
                      .Provider = std::move(provider),
                      .BaseURL = server.BaseURL(),
                      .Enabled = true,
                      .AllModels = true};
  }
  std::size_t gets(const FakeModelServer& s, std::string_view path) {
    std::size_t n = 0;
    // The comparison adds 1 for a GET with exactly this path and 0 for any other request.
    for (const auto& r : s.Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }

  // The servers must stay declared before app: members are built in this order, and the
  // constructor passes app the addresses that services() reads from them.
  FakeModelServer server, hub;
  App app;
  core::Context ctx;
};

TEST_F(CatalogueTest, EntriesBecomeChoicesAndTheirWindowsAreLearned) {
  // Six entries cover the accepted spellings of id, name and window next to ones that must be
  // dropped: a hidden model, one without an id, and a plain number.
  server.SetModels(Json::parse(R"({"data":[
      {"id":"a","displayName":"Model A","supported_reasoning_efforts":["low","high"],"max_model_len":32768},
      {"model":"b","name":"Model B","context_length":0,"top_provider":{"context_length":64000.7}},
      {"id":"hidden","hidden":true},
      {"name":"no id"},
      5,
      {"id":"c","supported_parameters":["reasoning"],"service_tiers":[{"id":"flex"}]}]})"));
  Connection c = conn("compatible");
  auto got = app.ConnectionModels(ctx, c, "k");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_THAT(ids(*got), ElementsAre("a", "b", "c"));
  const ModelChoice& a = (*got)[0];
  EXPECT_EQ(a.Connection, c);
  EXPECT_EQ(a.Name, "Model A");
  EXPECT_EQ(a.Efforts, (Strings{"low", "high"}));
  // The entry names no default and does not offer "medium", so the first effort is preselected.
  EXPECT_EQ(a.DefaultEffort, "low");
  EXPECT_EQ(a.ReasoningMode, "effort");
  EXPECT_EQ(a.Source, "Provider model catalog");
  EXPECT_EQ((*got)[1].Name, "Model B");
  // The on/off reasoning switch is for OpenRouter only; tiers for ChatGPT.
  EXPECT_TRUE((*got)[2].Efforts.empty());
  EXPECT_EQ((*got)[2].ReasoningMode, "");
  // With no name in the entry the id is shown in its place.
  EXPECT_EQ((*got)[2].Name, "c");
  EXPECT_TRUE((*got)[2].ServiceTiers.empty());
  EXPECT_EQ(learnedContextWindow(c.ID, "a"), 32768);
  // A context_length of 0 does not count as a window, so the top provider's 64000.7 is used with
  // its fraction cut off.
  EXPECT_EQ(learnedContextWindow(c.ID, "b"), 64000);
  // Zero is the answer for a model whose entry gave no window.
  EXPECT_EQ(learnedContextWindow(c.ID, "c"), 0);
  EXPECT_EQ(server.LastRequest(FakeModelServer::kModelsPath)->headers.Get("Authorization"), "Bearer k");

  // An answer without a "data" list is an empty catalogue, not an error.
  server.SetModels(Json::parse(R"({"object":"list"})"));
  auto empty = app.ConnectionModels(ctx, c, "k");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(CatalogueTest, OpenRouterKeepsTheReasoningSwitchAndListsUpstreamProviders) {
  // The reasoning parameter alone gave the "compatible" connection no efforts; here the on/off
  // pair is kept, and default_enabled false preselects "none".
  server.SetModels(Json::parse(R"({"data":[{"id":"org/m","supported_parameters":["reasoning"],
                                            "reasoning":{"default_enabled":false}}]})"));
  Connection c = conn("openrouter");
  auto got = app.ConnectionModels(ctx, c, "or-key");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Efforts, (Strings{"none", "enabled"}));
  EXPECT_EQ((*got)[0].DefaultEffort, "none");

  server.SetGetReply(Reply::Json(Json::parse(R"({"data":{"endpoints":[
      {"tag":"deepinfra/fp8","provider_name":"DeepInfra"},{"provider_name":"Google Vertex"},
      {"tag":"deepinfra/fp8"},{"tag":"","provider_name":""},{"provider_name":"Alpha"}]}})")),
                     "/v1/models/org/m/endpoints");
  auto providers = app.UpstreamProviders(ctx, c, "or-key", "org/m");
  ASSERT_TRUE(providers) << providers.error().Message();
  // Five endpoints give three names: a tag is used as it is, a provider name is put in lower case
  // with hyphens for spaces, the repeated tag appears once, and the endpoint with two empty texts
  // is dropped. The result is sorted.
  EXPECT_THAT(*providers, ElementsAre("alpha", "deepinfra/fp8", "google-vertex"));
  EXPECT_EQ(server.LastRequest("/v1/models/org/m/endpoints")->headers.Get("Authorization"), "Bearer or-key");

  // Here "data" is a list where an object with endpoints was expected, which counts as no
  // providers.
  server.SetGetReply(Reply::Json(Json::parse(R"({"data":[]})")), "/v1/models/org/m/endpoints");
  providers = app.UpstreamProviders(ctx, c, "or-key", "org/m");
  ASSERT_TRUE(providers);
  EXPECT_TRUE(providers->empty());
  // No reply was set for this model's path, and that must surface as an error rather than as an
  // empty list.
  EXPECT_FALSE(app.UpstreamProviders(ctx, c, "or-key", "org/missing"));
}

TEST_F(CatalogueTest, VLLMReadsTheChatTemplateOnceAndFallsBackToTheHub) {
  // Yields low, medium and high from the check plus "none" from the trailing enable_thinking, with
  // "high" as the default for lack of a named one.
  const std::string tmpl = "{% if reasoning_effort not in ('low','medium','high') %}{% endif %}enable_thinking";
  // "q" offers no efforts, "r" lists its own, and "s" has only the reasoning parameter, whose
  // on/off pair must not keep a vLLM model from being probed.
  server.SetModels(Json::parse(R"({"data":[
      {"id":"q","root":"Org/Q-7B","max_model_len":8192},
      {"id":"r","root":"Org/R","supported_reasoning_efforts":["low"]},
      {"id":"s","root":"Org/S","supported_parameters":["reasoning"]}]})"));
  server.SetGetReply(Reply::Json({{"chat_template", tmpl}}), "/tokenizer_info");
  Connection c = conn("vllm");
  auto got = app.ConnectionModels(ctx, c, "vk");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // Index 1 is left out because "r" keeps the efforts of its catalogue entry.
  for (int i : {0, 2}) {
    EXPECT_EQ((*got)[i].Efforts, (Strings{"none", "low", "medium", "high"}));
    EXPECT_EQ((*got)[i].DefaultEffort, "high");
    EXPECT_EQ((*got)[i].ReasoningMode, "template");
    EXPECT_EQ((*got)[i].Source, "Server tokenizer template");
  }
  // A model whose catalogue entry lists efforts is not probed; the others
  // are probed once and then served from the cache.
  EXPECT_EQ((*got)[1].Source, "Provider model catalog");
  // One request each for "q" and "s".
  EXPECT_EQ(gets(server, "/tokenizer_info"), 2u);
  EXPECT_EQ(server.LastRequest("/tokenizer_info")->headers.Get("Authorization"), "Bearer vk");
  auto again = app.ConnectionModels(ctx, c, "vk");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].Efforts, (*got)[0].Efforts);
  // The count has not moved, so the second listing took both templates from the cache.
  EXPECT_EQ(gets(server, "/tokenizer_info"), 2u);
  // The server itself gave a template, so the hub must not have been asked.
  EXPECT_EQ(gets(hub, "/Org/Q-7B/raw/main/tokenizer_config.json"), 0u);

  // Another server without tokenizer information: the hub's published
  // template, asked without the key and only for owner/name roots.
  FakeModelServer other;
  // "t" has a local path as its root, which is not an owner/name pair, so only "q" may lead to a
  // hub request.
  other.SetModels(Json::parse(R"({"data":[{"id":"q","root":"Org/Q-7B"},{"id":"t","root":"/models/t"}]})"));
  hub.SetGetReply(Reply::Json({{"chat_template", tmpl}}), "/Org/Q-7B/raw/main/tokenizer_config.json");
  Connection d = conn("vllm");
  d.BaseURL = other.BaseURL();
  auto published = app.ConnectionModels(ctx, d, "vk");
  ASSERT_TRUE(published) << published.error().Message();
  ASSERT_EQ(published->size(), 2u);
  EXPECT_EQ((*published)[0].Source, "Published model template");
  EXPECT_EQ((*published)[0].DefaultEffort, "high");
  // The connection's key belongs to the vLLM server and must not reach the hub.
  EXPECT_FALSE(hub.LastRequest("/Org/Q-7B/raw/main/tokenizer_config.json")->headers.Has("Authorization"));
  EXPECT_TRUE((*published)[1].Efforts.empty());
  // Counts requests to any path, so this also proves that nothing was asked for "t".
  EXPECT_EQ(hub.RequestCount(), 1u);
  // What found nothing is asked again at the next listing.
  ASSERT_TRUE(app.ConnectionModels(ctx, d, "vk"));
  // The first listing asked for "q" and "t", two requests. The second takes "q" from the cache and
  // asks only for "t" again, which makes three.
  EXPECT_EQ(gets(other, "/tokenizer_info"), 3u);
}

TEST_F(CatalogueTest, AnUnreachableSourceLeavesTheOthersWorking) {
  // The vLLM server's template and the hub are both out of reach: the
  // models are still listed, without efforts.
  AccountServices s;
  // Nothing is expected to listen on port 1, so the hub lookup fails while connecting instead of
  // getting an error answer.
  s.modelHubBase = "http://127.0.0.1:1";
  App offline(s);
  server.SetModels(Json::parse(R"({"data":[{"id":"q","root":"Org/Q"}]})"));
  server.SetGetReply(Reply::Status(500, "{}"), "/tokenizer_info");
  auto got = offline.ConnectionModels(ctx, conn("vllm"), "");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].Efforts.empty());

  // A connection whose catalogue fails reports its error; the next one
  // still lists.
  server.SetGetReply(Reply::Status(401, R"({"error":{"message":"bad key"}})"), "/v1/broken/models");
  Connection broken = conn("compatible");
  // The listing adds "/models" to the base, which leads to the path that answers 401 above.
  broken.BaseURL = server.Origin() + "/v1/broken";
  EXPECT_FALSE(app.ConnectionModels(ctx, broken, "k"));
  auto fine = app.ConnectionModels(ctx, conn("compatible"), "k");
  ASSERT_TRUE(fine) << fine.error().Message();
  // The model list set at the start of the test is still in place, so the same server answers this
  // connection normally.
  EXPECT_THAT(ids(*fine), ElementsAre("q"));
}

// Covers the account route, where models come under "slug" and "display_name" and efforts as
// objects. Service tiers are read here because the provider is "openai".
TEST(ChatGPTCatalogue, ServiceTiersAndReasoningLevels) {
  testkit::TempDir config;
  // Points the configuration directory at the temporary one, where the profile is written below,
  // so the test neither reads nor changes a real account.
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  FakeModelServer backend;
  testkit::FakeIssuer issuer;
  App app(testkit::FakeServices(backend, issuer));
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(testkit::FakeIssuer::kClientID, "access", "refresh", 1h));
  backend.SetGetReply(Reply::Json(Json::parse(R"({"models":[{"slug":"gpt-x","display_name":"GPT X","visibility":"list",
      "supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}],"default_reasoning_level":"high",
      "service_tiers":[{"id":"flex","name":"Flex","description":"Slower, cheaper"},{"name":"no id"},"odd",{"id":"fast"}],
      "default_service_tier":"flex","context_window":272000}]})")),
                      "/backend-api/codex/models");
  const Connection conn{.ID = "chatgpt-" + core::Identifier().substr(0, 8), .Provider = "openai"};
  auto got = app.ConnectionModels(core::Context(), conn, "");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const ModelChoice& m = (*got)[0];
  EXPECT_EQ(m.Name, "GPT X");
  EXPECT_EQ(m.Efforts, (Strings{"low", "high"}));
  EXPECT_EQ(m.DefaultEffort, "high");
  // The tier without an id and the plain text are dropped, while "fast" stays with an empty name
  // and description because only the id is required.
  EXPECT_THAT(m.ServiceTiers, ElementsAre(ServiceTier{"flex", "Flex", "Slower, cheaper"}, ServiceTier{"fast", "", ""}));
  EXPECT_EQ(m.DefaultServiceTier, "flex");
  // The window comes from "context_window" in this catalogue.
  EXPECT_EQ(learnedContextWindow(conn.ID, "gpt-x"), 272000);
}

class ClaudeCatalogueTest : public ::testing::Test {
 protected:
  // claude is built from tmp, so tmp has to be declared first.
  testkit::TempDir tmp;
  FakeClaude claude{tmp};
  App app;
};

TEST_F(ClaudeCatalogueTest, ModelsComeFromTheProgram) {
  // The levels arrive out of order and with the unknown "odd", and they must come out as low,
  // medium, max. Neither model names a default.
  Json models = Json::array({
      {{"value", "default"}, {"displayName", "Default"}, {"description", "d"},
       {"supportedEffortLevels", {"max", "medium", "low", "odd"}}},
      {{"value", "haiku"}, {"displayName", "Haiku"}, {"supportedEffortLevels", {"high", "low"}}},
  });
  // The fake program waits for a control request and then writes one answer, with the models
  // inside a response nested in the outer response.
  claude.Scenario(Json::array(
      {Json{{"read", "control_request"}},
       Json{{"out", {{"type", "control_response"}, {"response", {{"response", {{"models", models}}}}}}}}}));
  const Connection conn{.ID = "cc", .Name = "Claude", .Provider = "claudecode"};
  auto got = app.ConnectionModels(core::Context(), conn, "");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_THAT(ids(*got), ElementsAre("default", "haiku"));
  EXPECT_EQ((*got)[0].Efforts, (Strings{"low", "medium", "max"}));
  EXPECT_EQ((*got)[0].DefaultEffort, "medium");
  EXPECT_EQ((*got)[0].Source, "Claude Code");
  EXPECT_EQ((*got)[0].ReasoningMode, "effort");
  EXPECT_EQ((*got)[0].Display(), "Default \u00b7 Claude Code");
  // Without "medium" the default stays empty here, whereas modelCapabilities would have chosen the
  // first effort, "low".
  EXPECT_EQ((*got)[1].DefaultEffort, "");  // only low and high

  // The program now reads the request and exits with status 1, so the listing ends without an
  // answer and has to fail with a message the user can act on.
  claude.Scenario(Json::array({Json{{"read", "control_request"}}, Json{{"exit", 1}}}));
  auto failed = app.ConnectionModels(core::Context(), conn, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Claude Code did not answer: run claude once in a terminal to check it works");
}

}  // namespace
}  // namespace corvel::agent
