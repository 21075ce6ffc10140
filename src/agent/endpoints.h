// Where a provider is reached and with which key, the reading of a plain
// provider answer, and the context window of a model.
#pragma once

#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

inline constexpr std::string_view kChatGPTBaseURL = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kOpenRouterBaseURL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kLocalVLLMBaseURL = "http://localhost:8000/v1";
// Window of a model that no fragment of the table names.
inline constexpr long long kDefaultContextWindow = 200000;
// Most bytes of a plain provider answer that are read.
inline constexpr std::size_t kMaxAPIAnswer = 8 * 1024 * 1024;

// A provider's answer read whole, up to `limit` bytes.
struct CappedAnswer {
  std::size_t limit = kMaxAPIAnswer;
  std::string text{};
  bool cut = false;  // more came than `limit`
  // Appends what fits; false (stop reading) once the answer passed the limit.
  bool add(std::string_view data);
  // The answer as one JSON object: "unexpected EOF" when it was cut,
  // `not_object` when it parses to something else.
  core::Result<core::Json> object(std::string_view not_object) const;
};

struct ProviderEndpoint {
  std::string base;   // without a trailing "/"
  std::string token;  // bearer token; may be empty
};

// The checked base address and bearer token of a configuration.
core::Result<ProviderEndpoint> Endpoint(const Config& cfg);

// The context window of the configuration's connection and model: a learned
// window when there is one, otherwise the first matching fragment of the
// model name, otherwise 200000.
long long ModelContextWindow(const Config& cfg);
// The table part of ModelContextWindow.
long long tableContextWindow(std::string_view model);

}  // namespace corvel::agent
