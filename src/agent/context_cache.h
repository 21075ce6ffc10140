// The engine's record of a chat's provider prompt cache: which
// configuration sent the last request and when, and from that whether the
// provider's cache is still warm.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

class ContextCache {
 public:
  using Clock = std::chrono::system_clock;
  struct Record {
    std::string identity;     // 64 hex digits; empty when never recorded
    Clock::time_point lastCall{};  // the zero value when never recorded
  };

  ContextCache() = default;
  explicit ContextCache(Record r) : record_(std::move(r)) {}

  // Notes a successful request at `now` by the configuration.
  void record(Clock::time_point now, const Config& cfg);
  Record snapshot() const;
  std::shared_ptr<ContextCache> Copy() const;

  // The persisted object {"identity": …, "lastCall": RFC 3339}.
  core::OrderedJson MarshalJSON() const;
  // Fills the record from the persisted object; for loading only.
  core::Status UnmarshalJSON(const core::Json& j);

 private:
  mutable std::mutex mu_;
  Record record_;
};

// SHA-256 (hex) over the chat key, provider, base URL, connection, auth
// profile, account and model, joined by NUL bytes.
std::string cacheIdentity(const Config& cfg);

// Why the provider's prompt cache must be assumed cold at `now`; empty
// when it is warm.
std::string cacheStale(ContextCache::Clock::time_point now, const Config& cfg);

// Whether an OpenAI model is newer than gpt-5.5 (gpt-5.6, gpt-6…).
bool newerOpenAIModel(std::string_view model);

}  // namespace corvel::agent
