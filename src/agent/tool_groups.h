// Optional tool groups: tools that a chat gets only when the Config carries
// the handler that serves them, loaded into a conversation on demand through
// the tool_search tool.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

struct toolGroup {
  std::string name;     // also the namespace name in the Responses form
  std::string summary;  // shown to the model before the group is loaded
  // Model-facing rules; each text begins with "\n\n" or is empty.
  std::function<std::string(const Config&)> instructions;
  std::function<std::vector<core::Json>()> tools;
};

// "No tool group named <name>", the name as the model wrote it.
core::Error errUnknownGroup(std::string_view name);

// panel_browser, panel_terminal, local_phone, local_debian, and
// desktop_computer while the computer-use back-end supplies its tool.
std::vector<toolGroup> toolGroups();
// The group holding a tool of this exact name, or empty. Availability plays
// no part.
std::string groupOfTool(std::string_view name);
// Tool name to group name for every group tool (the lookup behind
// groupOfTool, built once for a whole walk).
using GroupIndex = std::map<std::string, std::string, std::less<>>;
GroupIndex groupIndex();

// The groups that keep at least one available tool, each narrowed to those.
std::vector<toolGroup> availableToolGroups(const Config& cfg);
// The groups the conversation has loaded: named by a tool_search call, or
// holding a tool the model called.
std::set<std::string> loadedGroups(const std::vector<Message>& history);

// Whether the tool may be offered and run for this Config: the Config's
// ToolAllowed filter must accept it, and a group tool needs the handler that
// serves its group. Core tools, tool_search and unknown names pass.
bool toolAvailable(const Config& cfg, std::string_view name);
// The same, with the group of the tool already known (empty: no group).
bool toolAvailableIn(const Config& cfg, std::string_view name, std::string_view group);

// The tool_search definition offering the given group names.
core::Json toolSearchDefinition(const std::vector<std::string>& groups);
// The system-prompt paragraph about tool groups, or empty text.
std::string toolSearchInstructions(const Config& cfg);
// Runs tool_search: "Loaded <group>: <tools>." and the group's
// instructions, or errUnknownGroup / the decoder's error.
core::Result<std::string> searchTools(std::string_view args, const Config& cfg);

}  // namespace corvel::agent
