/*
 * Judges whether a provider still holds a chat's prompt cache, from a hash of the last sender's
 * configuration and the time of its call. record stores both under the mutex; cacheStale takes a
 * snapshot and compares it with the current configuration and time. Copy and MarshalJSON also work
 * from a snapshot, while UnmarshalJSON takes no lock and so must finish before the object is
 * shared.
 */
#include "agent/context_cache.h"

#include <array>
#include <charconv>

#include <openssl/sha.h>

#include "core/timefmt.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

// The host of OpenAI's public API platform.
constexpr std::string_view kOpenAIPlatformHost = "api.openai.com";
// How the zero time is written (and read back).
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Reads a decimal number at the front of `text`; advances past it.
bool readNumber(std::string_view& text, int& out) {
  // A number too large for int counts as no number, and on failure neither text nor out changes.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

void ContextCache::record(Clock::time_point now, const Config& cfg) {
  std::string identity = cacheIdentity(cfg);
  // The hash is computed before the lock is taken. Both fields then change together, so a snapshot
  // never pairs a new identity with an old time.
  std::lock_guard lock(mu_);
  record_.identity = std::move(identity);
  record_.lastCall = now;
}

ContextCache::Record ContextCache::snapshot() const {
  std::lock_guard lock(mu_);
  return record_;
}

std::shared_ptr<ContextCache> ContextCache::Copy() const { return std::make_shared<ContextCache>(snapshot()); }

core::OrderedJson ContextCache::MarshalJSON() const {
  Record r = snapshot();
  core::OrderedJson j = core::OrderedJson::object();
  j["identity"] = r.identity;
  j["lastCall"] = r.lastCall == Clock::time_point{} ? std::string(kZeroTime) : core::FormatTime(r.lastCall);
  return j;
}

core::Status ContextCache::UnmarshalJSON(const core::Json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return core::Failure("json: the context cache must be an object");
  Record r;
  if (auto st = core::ReadField(j, "identity", r.identity); !st) return st;
  std::string when;
  if (auto st = core::ReadField(j, "lastCall", when); !st) return st;
  // Matching only the prefix accepts the zero time with any fraction or offset after it. Such a
  // value, like an empty one, leaves lastCall unset.
  if (!when.empty() && !when.starts_with("0001-01-01T00:00:00")) {
    auto t = core::ParseTime(when);
    if (!t) return core::Unexpected(t.error());
    r.lastCall = *t;
  }
  // Assigned last, so a failed read leaves the old record whole.
  record_ = std::move(r);
  return {};
}

std::string cacheIdentity(const Config& cfg) {
  const std::array<const std::string*, 7> fields = {&cfg.ContextKey,  &cfg.Provider,  &cfg.BaseURL, &cfg.ConnectionID,
                                                    &cfg.AuthProfile, &cfg.AccountID, &cfg.Model};
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The separator keeps neighbouring fields apart: without it "ab" and "c" would hash like "a"
    // and "bc". Changing the list or its order makes saved identities mismatch.
    if (i > 0) joined.push_back('\0');
    joined += *fields[i];
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

bool newerOpenAIModel(std::string_view model) {
  std::string_view rest = model;
  if (rest.starts_with("openai/")) rest.remove_prefix(7);
  int major = 0, minor = 0;
  if (rest.starts_with("gpt-")) {
    std::string_view text = rest.substr(4);
    if (readNumber(text, major) && text.starts_with('.')) {
      text.remove_prefix(1);
      // Parts compare as integers, so 5.10 is newer than 5.5, and text after the minor number, as
      // in gpt-5.5-mini, is ignored.
      if (readNumber(text, minor)) return major > 5 || (major == 5 && minor > 5);
    }
  }
  return model.starts_with("gpt-6");
}

std::string cacheStale(ContextCache::Clock::time_point now, const Config& cfg) {
  const ContextCache::Record r = cfg.Cache ? cfg.Cache->snapshot() : ContextCache::Record{};
  // Tested before the identity, because an empty record would otherwise be reported as a changed
  // model.
  if (r.lastCall == ContextCache::Clock::time_point{}) return "no saved cache record";
  if (r.identity != cacheIdentity(cfg)) return "model, account or chat version changed";
  if (cfg.Provider == "vllm") return {};
  auto lifetime = std::chrono::duration_cast<ContextCache::Clock::duration>(1h);
  if (cfg.BaseURL.find(kOpenAIPlatformHost) != std::string::npos) {
    const core::Json* retention = nullptr;
    if (cfg.Parameters.is_object()) {
      if (auto it = cfg.Parameters.find("prompt_cache_retention"); it != cfg.Parameters.end()) retention = &*it;
    }
    // The model is tested first, so a "24h" retention does not lengthen the 30 minutes of a newer
    // model.
    if (newerOpenAIModel(cfg.Model)) {
      lifetime = std::chrono::duration_cast<ContextCache::Clock::duration>(30min);
    } else if ((retention != nullptr && retention->is_string() && retention->get<std::string>() == "24h") ||
               cfg.Model.starts_with("gpt-5.5")) {
      lifetime = std::chrono::duration_cast<ContextCache::Clock::duration>(24h);
    }
  }
  // A clock set back gives a negative pause, which counts as warm.
  if (now - r.lastCall >= lifetime) return "cache estimated stale after inactivity";
  return {};
}

}  // namespace corvel::agent
