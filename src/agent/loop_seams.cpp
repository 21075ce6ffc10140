// Stand-ins for the pieces the turn loop calls that are not written yet.
#include "agent/loop_seams.h"

#include <algorithm>
#include <cmath>

#include "agent/app.h"
#include "agent/endpoints.h"
#include "agent/tools_catalogue.h"
#include "core/core.h"

namespace corvel::agent {

long long tokenEstimate(const Message& m) {
  if (!m.Responses.empty()) {
    long long n = 0;
    for (const core::Json& r : m.Responses) n += static_cast<long long>(core::Marshal(r).size());
    return (n + 3) / 4 + 4;
  }
  long long n = static_cast<long long>(m.ReasoningContent.size() + m.Content.size());
  for (const ToolCall& c : m.ToolCalls) n += static_cast<long long>(c.Function.Name.size() + c.Function.Arguments.size());
  if (!m.ReasoningDetails.empty()) n += static_cast<long long>(core::Marshal(core::Json(m.ReasoningDetails)).size());
  return (n + 3) / 4 + 1024 * static_cast<long long>(m.Images.size()) + 4;
}

long long ContextOverhead(const Config& cfg) {
  const auto n = static_cast<long long>(core::Marshal(core::Json(allToolDefinitions(cfg))).size());
  return tokenEstimate(Message{.Role = "system", .Content = systemInstructions(cfg)}) + (n + 3) / 4;
}

long long contextThreshold(double x, const Config& cfg) {
  long long w = ModelContextWindow(cfg);
  long long reserve = std::min<long long>(std::max<long long>(w / 8, 1024), 8192);
  auto fraction = static_cast<long long>(static_cast<double>(w) * x);
  return std::min(w - reserve, fraction);
}

std::string inputToolOutput(const Config&, const ToolOutcome& outcome) { return outcome.modelText(); }

Lightened lightenHistory(const core::Context&, const std::vector<Message>& history, const Config&) {
  return Lightened{history, 0};
}

Compacted compactHistoryTo(const core::Context&, const std::vector<Message>&, long long, std::string_view, bool,
                           const Config&, bool, const Emitter&) {
  return {};
}

Compacted compactHistory(const core::Context& ctx, const std::vector<Message>& history, long long tokens,
                         std::string_view instructions, bool forced, const Config& cfg, const Emitter& emit) {
  return compactHistoryTo(ctx, history, tokens, instructions, forced, cfg, false, emit);
}

void learnWindow(std::string_view, std::string_view, long long) {}

void ContextCache::record(std::chrono::system_clock::time_point now, const Config&) {
  std::lock_guard lock(mu_);
  last_call_ = now;
}

std::string cacheStale(std::chrono::system_clock::time_point, const Config&) { return {}; }

HookResult runHooks(const core::Context&, std::string_view, std::string_view, const core::Json&) { return {}; }

core::ImagePart compactToolImage(const core::ImagePart& image) { return image; }

core::Status runClaudeCode(App&, const core::Context&, Config, std::vector<Message>, Inbox, const Emitter&) {
  return core::Failure("Claude Code connections are not available in this build yet");
}

core::Result<Config> App::openAIConfig(const core::Context&, Config) {
  return core::Failure("The ChatGPT connection is not available yet");
}

}  // namespace corvel::agent
