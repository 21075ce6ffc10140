// The tool catalogue: which tools the model of a chat may call, and the
// tool list of a request in each provider's wire form.
//
// Every tool is a strict function definition (a sorted-key JSON dictionary):
//   {"type":"function","function":{"name":…,"description":…,"parameters":{
//     "type":"object","properties":{…},"required":[every property, in order],
//     "additionalProperties":false}}}
// A parameter the model may leave unset is typed [base, "null"] rather than
// left out of "required".
//
// Everything here is a pure function of its arguments (and of the
// computer-use hooks, which are written once before any run), rebuilt on
// each call so that a handler added or removed between two requests counts
// at the next one. Identical state gives byte-identical lists.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "core/json.h"

namespace corvel::agent {

// One property of a tool's parameters: name and schema.
using ToolProperty = std::pair<std::string, core::Json>;

// A strict object schema: the properties in order, all of them required, no
// others allowed.
core::Json strictObject(const std::vector<ToolProperty>& properties);
// A strict function tool with the properties in order, all of them required.
core::Json functionTool(std::string_view name, std::string_view description,
                        const std::vector<ToolProperty>& properties);
// The `name` inside `function` of a definition; empty when there is none.
std::string toolName(const core::Json& definition);

// "mcp__corvel_todo__" when the Config's provider is "claudecode" (the
// Claude Code program sees the engine's tools under that prefix), else "".
std::string toolNamePrefix(const Config& cfg);

// The eleven core tools in catalogue order: shell, read_file,
// list_directory, edit_file, apply_patch, background_task, update_todo,
// recall, checkpoint, request_user_input, request_permissions.
std::vector<core::Json> coreToolDefinitions();
// The core tools that pass toolAvailable, in catalogue order.
std::vector<core::Json> availableCoreTools(const Config& cfg);

// Whether the tool may be offered and run for this Config: the Config's
// ToolAllowed filter must accept it, and a group tool needs the handler that
// serves its group. Core tools, tool_search and unknown names pass.
bool toolAvailable(const Config& cfg, std::string_view name);
// The same, with the group of the tool already known (empty: no group).
bool toolAvailableIn(const Config& cfg, std::string_view name, std::string_view group);

// Tool list of a chat-completions request: the available core tools, then
// tool_search while some available group is not loaded, then the tools of
// the loaded groups.
std::vector<core::Json> chatTools(const std::vector<Message>& history, const Config& cfg);
// Tool list of a Responses request: flat strict functions, one deferred
// namespace per available group, tool_search when there is a group, and
// web_search last.
std::vector<core::Json> responsesTools(const Config& cfg);
// Available core tools, then every available group's tools, loaded or not.
std::vector<core::Json> allToolDefinitions(const Config& cfg);

}  // namespace corvel::agent
