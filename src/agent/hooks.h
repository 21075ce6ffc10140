// The computer-use back-end's hooks into the engine.
//
// The desktop's computer-use package fills these once at start-up, before
// any run; a program without that back-end (the server) leaves them empty,
// and the `desktop_computer` tool group then does not exist. After start-up
// they are only read, so any task may call them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/json.h"

namespace corvel::agent {

// Returns a fresh strict definition of the `computer_use` tool; a null or
// empty value counts as no definition.
extern std::function<core::Json()> computerToolDefinitionFunc;
// The computer-use paragraph for the system prompt or a tool_search result.
extern std::function<std::string(const Config&)> computerInstructionsFunc;
// Whether a `computer_use` call (raw JSON arguments) needs the user's
// approval. Unset: every call does.
extern std::function<bool(std::string_view args)> computerNeedsApprovalFunc;

// The computer-use instructions for this Config, or empty text without the
// back-end.
std::string computerInstructions(const Config& cfg);

}  // namespace corvel::agent
