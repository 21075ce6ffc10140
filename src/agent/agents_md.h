// The user's project rules: the AGENTS.md file at the top of a workspace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel::agent {

// The most of AGENTS.md that reaches the model.
inline constexpr std::size_t kAgentsMdLimit = 32 * 1024;

// The project-instructions block for the system message, or empty text when
// the workspace is empty or its AGENTS.md is missing, unreadable, blank, not
// a regular file, or (symbolic links resolved) lies outside the workspace.
// Longer files are cut at kAgentsMdLimit bytes with a note; invalid UTF-8 is
// dropped. Read afresh on every call.
std::string projectInstructions(std::string_view workspace);

}  // namespace corvel::agent
