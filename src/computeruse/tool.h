// The computer_use tool as the model sees it: definition, group
// instructions, approval rule and guide, and their registration in the
// engine.
#pragma once

#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/json.h"

namespace corvel::computeruse {

// A fresh strict definition of the computer_use tool.
core::Json computerUseToolDefinition();
// The group paragraph for the system prompt; names the tool as Claude Code
// sees it through the local MCP server when the provider is "claudecode".
std::string computerUseInstructions(const agent::Config& cfg);
// Only "setup_accessibility" needs the user's approval; arguments that do
// not decode need none.
bool computerUseNeedsApproval(std::string_view args);
// The guide returned for action "instructions".
std::string ComputerGuideText();

// Fills the engine's three computer-use hooks. The desktop program calls it
// once at start-up, before any run.
void Install();

}  // namespace corvel::computeruse
