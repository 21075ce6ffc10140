/*
 * Picks the wire protocol by provider name and wraps that single attempt in the stream retry.
 */
#include "agent/completion.h"

#include "agent/chat_completions.h"
#include "agent/responses.h"
#include "agent/retry.h"

namespace corvel::agent {

Completion completionOnce(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                          const Emitter& emit, const Config& cfg) {
  if (cfg.Provider == "openai") return responsesCompletion(ctx, messages, tools, emit, cfg);
  return chatCompletion(ctx, messages, tools, emit, cfg);
}

Completion completion(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                      const Emitter& emit, const Config& cfg) {
  // The attempt has to use the context and emitter that withStreamRetries passes in, not the outer
  // pair, or its output would bypass the retry logic.
  return withStreamRetries(ctx, emit, [&](const core::Context& c, const Emitter& e) {
    return completionOnce(c, messages, tools, e, cfg);
  });
}

}  // namespace corvel::agent
