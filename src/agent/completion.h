// The engine's one way to call a model: a streamed call to the
// configuration's provider (Responses for the ChatGPT backend,
// chat-completions otherwise), run again while its stream broke before
// anything was shown.
#pragma once

#include <vector>

#include "agent/records.h"
#include "agent/retry.h"
#include "core/context.h"

namespace corvel::agent {

// One streamed model call, run again by withStreamRetries while its stream
// broke before anything was shown. The messages are sent as given.
Completion completion(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                      const Emitter& emit, const Config& cfg);
// One attempt of `completion`.
Completion completionOnce(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                          const Emitter& emit, const Config& cfg);

}  // namespace corvel::agent
