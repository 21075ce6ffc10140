// Usage windows of ChatGPT, Claude Code and OpenRouter accounts from fake
// usage endpoints and fixture credentials.
#include "agent/accounts.h"

#include <gtest/gtest.h>

#include "agent/app.h"
#include "kit/chatgpt_account.h"
#include "kit/fake_issuer.h"
#include "kit/fake_model_server.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

using core::Json;
using testkit::FakeIssuer;
using testkit::FakeModelServer;
using testkit::Reply;
using namespace std::chrono_literals;

// Days are tried before hours, so 86400 gives "1d" and not "24h". 90 is no whole number of minutes
// and stays in seconds; zero and negative lengths fall back to "Window".
TEST(LimitPeriod, LargestWholeUnit) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {18000, "5h"}, {604800, "7d"}, {90, "90s"}, {120, "2min"}, {0, "Window"}, {-5, "Window"}, {86400, "1d"}};
  for (const auto& [seconds, label] : cases) EXPECT_EQ(limitPeriod(seconds), label) << seconds;
  // Remaining() clamps at both ends: 100 - 120 = -20 becomes 0, and 100 - (-5) = 105 becomes 100.
  EXPECT_EQ((AccountLimitWindow{"x", 120, {}}.Remaining()), 0);
  EXPECT_EQ((AccountLimitWindow{"x", -5, {}}.Remaining()), 100);
  EXPECT_EQ((AccountLimitWindow{"x", 30, {}}.Remaining()), 70);
}

TEST(AccountServicesFromTheEnvironment, OnlyHttpsOrLoopbackAddressesReplaceTheBuilt) {
  // The baseline is built inside a lambda so that its two guards end before the cases below set
  // the same variables.
  const AccountServices built = [] {
    testkit::ScopedEnv auth("CORVEL_OPENAI_AUTH_URL", nullptr);
    testkit::ScopedEnv root("CORVEL_CHATGPT_API_ROOT", nullptr);
    return BuildAccountServices();
  }();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8123", true},        {"http://[::1]:8123", true},
      {"http://localhost:8123/", true},       {"https://auth.example.com", true},
      {"http://auth.example.com", false},     {"http://10.0.0.5:8123", false},
      {"https://user:pw@auth.example.com", false}, {"ftp://127.0.0.1", false},
      {"https://auth.example.com/?x=1", false},    {"not an address", false},
  };
  for (const auto& [address, taken] : cases) {
    testkit::ScopedEnv auth("CORVEL_OPENAI_AUTH_URL", address.c_str());
    testkit::ScopedEnv root("CORVEL_CHATGPT_API_ROOT", address.c_str());
    const AccountServices s = BuildAccountServices();
    std::string want = taken ? address : built.authBase;
    if (taken && want.ends_with('/')) want.pop_back();
    EXPECT_EQ(s.authBase, want) << address;
    EXPECT_EQ(s.chatGPTRoot, taken ? want : built.chatGPTRoot) << address;
  }

  testkit::ScopedEnv id("CORVEL_OPENAI_CLIENT_ID", "app_test");
  // 0 is a valid port and must not be taken for "unset". 70000 and -1 parse as integers but fail
  // the range check, and "x" does not parse; all three keep the default 1455.
  for (const auto& [port, want] : std::vector<std::pair<const char*, int>>{{"0", 0}, {"8123", 8123}, {"x", 1455},
                                                                            {"70000", 1455}, {"-1", 1455}}) {
    testkit::ScopedEnv callback("CORVEL_OPENAI_CALLBACK_PORT", port);
    EXPECT_EQ(BuildAccountServices().callbackPort, want) << port;
    EXPECT_EQ(BuildAccountServices().clientID, "app_test");
  }
}

// Keeps the order of the windows, so the comparisons below check order as well as content.
std::vector<std::string> labels(const AccountLimits& l) {
  std::vector<std::string> out;
  for (const auto& w : l.Windows) out.push_back(w.Label);
  return out;
}

// Members are built in declaration order: the folder exists before XDG_CONFIG_HOME names it, and
// both fake servers run before the App receives their addresses. Destruction runs backwards, so
// the App goes before the servers it talks to. Keep this order when adding members.
class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() : xdg("XDG_CONFIG_HOME", config.path().c_str()), app(testkit::FakeServices(usage, issuer)) {}

  testkit::TempDir config;
  testkit::ScopedEnv xdg;
  FakeModelServer usage;
  FakeIssuer issuer;
  App app;
};

TEST_F(LimitsTest, ChatGPTWindows) {
  // Shaped like a JWT, with only the middle part holding real content. The account ID appears
  // nowhere else in this test, so the ChatGPT-Account-Id header checked below has to come from
  // this token.
  const std::string idToken = "h." + testkit::Base64URL(R"({"chatgpt_account_id":"acct-9"})") + ".s";
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(FakeIssuer::kClientID, "access-9", "r", 1h, idToken));
  // Five windows go in and four come out: the "Review" secondary window has no used_percent and is
  // left out. The entry with an empty limit_name is labelled by its length alone, "90s".
  usage.SetGetReply(Reply::Json(Json::parse(R"({
    "rate_limit": {
      "primary_window": {"used_percent": 12.5, "limit_window_seconds": 18000, "reset_at": 1893456000},
      "secondary_window": {"used_percent": 40, "limit_window_seconds": 604800, "reset_at": 0}},
    "additional_rate_limits": [
      {"limit_name": "Review", "rate_limit": {"primary_window": {"used_percent": 5, "limit_window_seconds": 604800},
                                               "secondary_window": {"limit_window_seconds": 60}}},
      {"limit_name": "", "rate_limit": {"primary_window": {"used_percent": 1, "limit_window_seconds": 90}}}]
  })")),
                    "/backend-api/wham/usage");
  LimitsAnswer got = app.ConnectionLimits(core::Context(), Connection{.ID = "c", .Provider = "openai"}, "");
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(labels(got.limits), (std::vector<std::string>{"5h", "7d", "Review \u00b7 7d", "90s"}));
  EXPECT_EQ(got.limits.Windows[0].used, 12.5);
  // reset_at counts seconds since the Unix epoch; the 0 of the second window means that no reset
  // time was given, which is the zero time_point.
  EXPECT_EQ(got.limits.Windows[0].ResetAt, std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)));
  EXPECT_EQ(got.limits.Windows[1].ResetAt, std::chrono::system_clock::time_point{});
  // The note keeps its default text even when windows were found.
  EXPECT_EQ(got.limits.Note, "Limits not provided");
  auto req = usage.LastRequest("/backend-api/wham/usage");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer access-9");
  EXPECT_EQ(req->headers.Get("ChatGPT-Account-Id"), "acct-9");
  EXPECT_EQ(req->headers.Get("Originator"), "corvel");
  EXPECT_FALSE(req->headers.Has("x-openai-internal-codex-residency"));

  // A redirect is an answer of its own, not followed.
  usage.SetGetReply(Reply::Status(302, "", {{"Location", usage.Origin() + "/elsewhere"}}), "/backend-api/wham/usage");
  // The 302 has to come back as an error. The missing request to /elsewhere then proves that the
  // client did not go there by itself.
  LimitsAnswer moved = app.ConnectionLimits(core::Context(), Connection{.ID = "c", .Provider = "openai"}, "");
  ASSERT_TRUE(moved.err);
  EXPECT_EQ(moved.err->Message(), "HTTP 302");
  EXPECT_FALSE(usage.LastRequest("/elsewhere"));
}

TEST_F(LimitsTest, ClaudeCodeWindowsFromItsOwnSignIn) {
  testkit::TempDir claude;
  testkit::ScopedEnv dir("CLAUDE_CONFIG_DIR", claude.path().c_str());
  // Milliseconds, the unit of expiresAt in the credentials file.
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Rewrites the same file, so a later call with another expiry replaces the earlier sign-in.
  // ConnectionLimits has to read the file again each time for the expired case to show.
  auto credentials = [&](long long expiresAt) {
    claude.Write(".credentials.json",
                 core::Marshal(Json{{"claudeAiOauth", {{"accessToken", "claude-tok"}, {"expiresAt", expiresAt}}}}));
  };
  // A null window, as for seven_day_opus, yields no entry instead of an empty one or an error.
  usage.SetGetReply(Reply::Json(Json::parse(R"({
    "five_hour": {"utilization": 30, "resets_at": "2030-01-01T10:00:00Z"},
    "seven_day": {"utilization": 55.5, "resets_at": "2030-01-05T00:00:00+02:00"},
    "seven_day_opus": null})")),
                    "/api/oauth/usage");
  const Connection conn{.ID = "cc", .Provider = "claudecode"};

  // One hour ahead, so the token still counts as valid.
  credentials(now + 3'600'000);
  LimitsAnswer got = app.ConnectionLimits(core::Context(), conn, "");
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(labels(got.limits), (std::vector<std::string>{"5h", "7d"}));
  EXPECT_EQ(got.limits.Windows[1].used, 55.5);
  auto req = usage.LastRequest("/api/oauth/usage");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer claude-tok");
  EXPECT_EQ(req->headers.Get("Anthropic-Beta"), "oauth-2025-04-20");

  // Expired a moment ago: the note says so, nothing is asked.
  credentials(now - 1);
  // Taken before the call and compared after it, to show that an expired session sends no request.
  // Expiry is reported through the note and not as an error.
  const std::size_t before = usage.RequestCount();
  LimitsAnswer expired = app.ConnectionLimits(core::Context(), conn, "");
  EXPECT_FALSE(expired.err);
  EXPECT_TRUE(expired.limits.Windows.empty());
  EXPECT_EQ(expired.limits.Note, "Claude session expired");
  EXPECT_EQ(usage.RequestCount(), before);

  // An empty CLAUDE_CONFIG_DIR counts as unset: the home folder's .claude.
  testkit::TempDir home;
  // This guard covers the same variable as `dir` above and ends before it, because locals are
  // destroyed in reverse order.
  testkit::ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
  // Points HOME at a fresh folder without credentials, so the lookup fails in a known place and
  // never reads the real home folder. The error has to name the full path that was tried.
  testkit::ScopedEnv homeEnv("HOME", home.path().c_str());
  LimitsAnswer missing = app.ConnectionLimits(core::Context(), conn, "");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err->Is(core::ErrorKind::NotFound)) << missing.err->Message();
  EXPECT_NE(missing.err->Message().find(home.path() + "/.claude/.credentials.json"), std::string::npos);
}

TEST_F(LimitsTest, OpenRouterFreeDailyRequests) {
  const Connection conn{.ID = "or", .Provider = "openrouter"};
  // The service reports counts, not percentages: 10 of 50 requests remain, so 40 / 50 = 80 percent
  // is used and Remaining() gives 20.
  usage.SetGetReply(Reply::Json({{"data", {{"free_model_daily_requests", {{"limit", 50}, {"remaining", 10}}}}}}), "/v1/key");
  LimitsAnswer got = app.ConnectionLimits(core::Context(), conn, "or-key");
  ASSERT_FALSE(got.err) << got.err->Message();
  ASSERT_EQ(labels(got.limits), std::vector<std::string>{"Free/day"});
  EXPECT_DOUBLE_EQ(got.limits.Windows[0].used, 80);
  EXPECT_DOUBLE_EQ(got.limits.Windows[0].Remaining(), 20);
  EXPECT_EQ(usage.LastRequest("/v1/key")->headers.Get("Authorization"), "Bearer or-key");

  // A valid key answer without free_model_daily_requests is no failure; it just gives no windows.
  usage.SetGetReply(Reply::Json({{"data", {{"label", "key"}}}}), "/v1/key");
  LimitsAnswer none = app.ConnectionLimits(core::Context(), conn, "or-key");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.limits.Windows.empty());

  // Other providers have no limits and ask nothing.
  const std::size_t before = usage.RequestCount();
  LimitsAnswer other = app.ConnectionLimits(core::Context(), Connection{.ID = "v", .Provider = "vllm"}, "");
  EXPECT_FALSE(other.err);
  EXPECT_EQ(other.limits.Note, "Limits not provided");
  EXPECT_EQ(usage.RequestCount(), before);
}

}  // namespace
}  // namespace corvel::agent
