// The local_phone tool group: the Android phone that the server runs on,
// reached through the user-authorized ADB connection (Config::Phone).
#pragma once

#include <string>
#include <vector>

#include "agent/records.h"
#include "core/json.h"

namespace corvel::agent {

// phone_use, then adb_shell.
std::vector<core::Json> phoneToolDefinitions();
// The group's instructions; tool names carry the Claude Code prefix under
// provider "claudecode".
std::string phoneInstructions(const Config& cfg);

}  // namespace corvel::agent
