// Minimal body of the turn loop's call into the Claude Code runner.
#include "agent/loop_seams.h"

#include "agent/app.h"
#include "agent/endpoints.h"
#include "agent/tools_catalogue.h"
#include "core/core.h"

namespace corvel::agent {

core::Status runClaudeCode(App&, const core::Context&, Config, std::vector<Message>, Inbox, const Emitter&) {
  return core::Failure("Claude Code connections are not available in this build yet");
}

}  // namespace corvel::agent
