/*
 * Turns a configuration into the checked base address and bearer token of its provider, gathers a
 * provider's answer under a byte limit, and picks a model's context window. Endpoint chooses base
 * and token by provider name, then passes the base through validBase before handing it out.
 * ModelContextWindow asks the learned windows first and falls back to the built-in table.
 */
#include "agent/endpoints.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <array>
#include <unordered_map>
#include <utility>

#include "agent/context_windows.h"
#include "core/text.h"

namespace corvel::agent {

using core::Json;

namespace {

// Rows are tried from the top and the first fragment found anywhere in the lower-cased name wins,
// so fragments must be lower case and their order matters.
constexpr std::array<std::pair<std::string_view, long long>, 15> kWindowTable = {{
    {"gpt-5", 400000},
    {"o4", 200000},
    {"o3", 200000},
    {"gpt-4.1", 1000000},
    {"gpt-4o", 128000},
    {"o1", 200000},
    {"claude", 200000},
    {"kimi", 256000},
    {"deepseek", 128000},
    {"qwen", 128000},
    {"llama", 128000},
    {"mistral", 128000},
    {"gemma", 128000},
    {"glm", 128000},
    {"phi", 128000},
}};

bool validBase(std::string_view base) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return false;
  const auto& u = *parsed;
  std::string scheme = core::ToLowerAscii(u.scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  // A path appended to a base with a query or fragment would land inside that part.
  return !u.has_userinfo() && !u.has_query() && !u.has_fragment();
}

// When each base address was last prewarmed; never pruned.

}  // namespace

core::Result<ProviderEndpoint> Endpoint(const Config& cfg) {
  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string token = cfg.APIKey;
  const std::string& p = cfg.Provider;
  if (p == "openai") {
    if (token.empty()) return core::Failure("Connect your OpenAI account");
    // cfg.BaseURL plays no part here; only BackendBase replaces the built-in address.
    base = cfg.BackendBase.empty() ? std::string(kChatGPTBaseURL) : cfg.BackendBase;
  } else if (p == "compatible") {
    if (base.empty()) return core::Failure("Set the API base URL in Settings");
  } else if (p == "openrouter") {
    if (token.empty()) {
      if (const char* env = std::getenv("OPENROUTER_API_KEY")) token = env;
    }
    base = cfg.BackendBase.empty() ? std::string(kOpenRouterBaseURL) : cfg.BackendBase;
  } else if (p == "vllm") {
    if (base.empty()) base = kLocalVLLMBaseURL;
  } else {
    return core::Failure(fmt::format("Unknown provider: {}", p));
  }
  if (base.ends_with("/models")) base.resize(base.size() - std::string_view("/models").size());
  if (!validBase(base)) return core::Failure("Invalid provider URL");
  if (p == "openrouter" && token.empty()) return core::Failure("Add an OpenRouter API key in Settings");
  return ProviderEndpoint{std::move(base), std::move(token)};
}

bool CappedAnswer::add(std::string_view data) {
  // With limit 10 and 8 bytes held, 5 more append 2 and set cut, while exactly 2 more fit and
  // leave it false.
  const std::size_t room = limit - text.size();
  text.append(data.substr(0, room));
  if (data.size() > room) cut = true;
  return !cut;
}

core::Result<Json> CappedAnswer::object(std::string_view not_object) const {
  // Checked before parsing, so a cut answer is not reported as a syntax error.
  if (cut) return core::Failure("unexpected EOF", core::ErrorKind::UnexpectedEOF);
  auto parsed = core::Parse(text);
  if (!parsed) return core::Unexpected(parsed.error());
  if (!parsed->is_object()) return core::Failure(std::string(not_object));
  return std::move(*parsed);
}

long long tableContextWindow(std::string_view model) {
  std::string lower = core::ToLowerAscii(model);
  for (const auto& [fragment, window] : kWindowTable) {
    if (lower.find(fragment) != std::string::npos) return window;
  }
  return kDefaultContextWindow;
}

long long ModelContextWindow(const Config& cfg) {
  if (long long learned = learnedContextWindow(cfg.ConnectionID, cfg.Model); learned > 0) return learned;
  return tableContextWindow(cfg.Model);
}

}  // namespace corvel::agent
