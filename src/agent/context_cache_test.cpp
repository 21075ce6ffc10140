/*
 * Checks when a recorded prompt cache counts as cold and whether the record survives being saved
 * and loaded. Times are passed in, so long pauses are tested without waiting. base gives each
 * configuration its own ContextCache, but copying a Config copies only the shared pointer, so a
 * copy still sees what the first one recorded.
 */
#include "agent/context_cache.h"

#include <gtest/gtest.h>

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;
using Clock = ContextCache::Clock;

Config base(std::string provider, std::string baseURL, std::string model) {
  Config cfg;
  cfg.Provider = std::move(provider);
  cfg.BaseURL = std::move(baseURL);
  cfg.Model = std::move(model);
  cfg.ContextKey = "chat1";
  cfg.Cache = std::make_shared<ContextCache>();
  return cfg;
}

TEST(ContextCache, StalenessByProviderModelAndPause) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    Config cfg;
    Clock::duration pause;
    std::string want;
  };
  Config retention = base("compatible", "https://api.openai.com/v1", "gpt-4.1");
  retention.Parameters = {{"prompt_cache_retention", "24h"}};
  // A number does not count as the "24h" setting, so the one-hour default applies.
  Config numeric = base("compatible", "https://api.openai.com/v1", "gpt-4.1");
  numeric.Parameters = {{"prompt_cache_retention", 24}};
  const std::string stale = "cache estimated stale after inactivity";
  // Several rows pair up around a lifetime, one inside it and one exactly at its end: 59 minutes
  // and 1 hour, 23 and 24 hours, 29 and 30 minutes. The vllm row has no lifetime, so even 1000
  // hours stay warm.
  const Case cases[] = {
      {base("vllm", "http://127.0.0.1:8000/v1", "m"), 1000h, ""},
      {base("compatible", "http://127.0.0.1/v1", "m"), 59min, ""},
      {base("compatible", "http://127.0.0.1/v1", "m"), 1h, stale},  // exactly the lifetime
      {base("compatible", "https://api.openai.com/v1", "gpt-5.5"), 23h, ""},
      {base("compatible", "https://api.openai.com/v1", "gpt-5.5-mini"), 24h, stale},
      {base("compatible", "https://api.openai.com/v1", "gpt-5.6"), 29min, ""},
      {base("compatible", "https://api.openai.com/v1", "gpt-5.6"), 30min, stale},
      {base("compatible", "https://api.openai.com/v1", "gpt-6"), 30min, stale},
      {base("compatible", "https://api.openai.com/v1", "openai/gpt-6"), 30min, ""},
      {base("compatible", "https://api.openai.com/v1", "gpt-4.1"), 2h, stale},
      {retention, 2h, ""},
      {numeric, 2h, stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg.Model + " " + c.cfg.BaseURL);
    // Recording with the row's own configuration makes the identities match, which leaves the
    // pause as the only possible cause of staleness.
    c.cfg.Cache->record(t0, c.cfg);
    EXPECT_EQ(cacheStale(t0 + c.pause, c.cfg), c.want);
  }
}

TEST(ContextCache, MissingRecordOrChangedIdentityIsCold) {
  const Clock::time_point t0 = Clock::now();
  // A vllm record does not expire with time, so a cold answer here can come only from a missing
  // record or a changed identity.
  Config cfg = base("vllm", "http://127.0.0.1:8000/v1", "m");
  EXPECT_EQ(cacheStale(t0, cfg), "no saved cache record");
  cfg.Cache.reset();
  EXPECT_EQ(cacheStale(t0, cfg), "no saved cache record");

  cfg.Cache = std::make_shared<ContextCache>();
  cfg.Cache->record(t0, cfg);
  // Shares the cache with cfg, so the stored identity is cfg's while the one computed for the
  // check has the new key.
  Config version = cfg;
  version.ContextKey = "chat1:v2";
  EXPECT_EQ(cacheStale(t0, version), "model, account or chat version changed");
  Config model = cfg;
  model.Model = "other";
  EXPECT_EQ(cacheStale(t0, model), "model, account or chat version changed");
}

TEST(ContextCache, IdentityHashAndPersistedForm) {
  Config cfg = base("compatible", "u", "m");
  // SHA-256 of "chat1\0compatible\0u\0\0\0\0m".
  EXPECT_EQ(cacheIdentity(cfg).size(), 64u);
  Config other = cfg;
  other.AuthProfile = "p";
  EXPECT_NE(cacheIdentity(cfg), cacheIdentity(other));

  ContextCache empty;
  EXPECT_EQ(core::Marshal(empty.MarshalJSON()), R"({"identity":"","lastCall":"0001-01-01T00:00:00Z"})");
  ContextCache loaded;
  ASSERT_TRUE(loaded.UnmarshalJSON(core::Json::parse(core::Marshal(empty.MarshalJSON()))));
  EXPECT_EQ(loaded.snapshot().lastCall, Clock::time_point{});

  // Nine fractional digits show that the text form keeps full nanoseconds. The sum converts to the
  // clock's time_point only where system_clock counts nanoseconds.
  const Clock::time_point when = Clock::time_point{} + 1'765'000'000'123'456'789ns;
  ContextCache recorded;
  recorded.record(when, cfg);
  ContextCache back;
  ASSERT_TRUE(back.UnmarshalJSON(core::Json::parse(core::Marshal(recorded.MarshalJSON()))));
  EXPECT_EQ(back.snapshot().identity, cacheIdentity(cfg));
  EXPECT_EQ(back.snapshot().lastCall, when);
  EXPECT_EQ(recorded.Copy()->snapshot().identity, cacheIdentity(cfg));
}

TEST(ContextCache, NewerOpenAIModel) {
  // The gpt-5.10 row is the one that fails if versions are compared as text or as decimals.
  for (auto [model, newer] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"gpt-5.6", true}, {"gpt-6.0", true}, {"openai/gpt-5.10", true}, {"gpt-5.5", false},
           {"gpt-5.5-mini", false}, {"gpt-4.1", false}, {"gpt-6", true}, {"openai/gpt-6", false}, {"o3", false}}) {
    EXPECT_EQ(newerOpenAIModel(model), newer) << model;
  }
}

}  // namespace
}  // namespace corvel::agent
