/*
 * Defines the hook variables, which start out empty; calling an empty std::function throws, so
 * computerInstructions tests its hook before the call.
 */
#include "agent/hooks.h"

namespace corvel::agent {

std::function<core::Json()> computerToolDefinitionFunc;
std::function<std::string(const Config&)> computerInstructionsFunc;
std::function<bool(std::string_view args)> computerNeedsApprovalFunc;

std::string computerInstructions(const Config& cfg) {
  if (!computerInstructionsFunc) return {};
  return computerInstructionsFunc(cfg);
}

}  // namespace corvel::agent
