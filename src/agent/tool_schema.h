// How a tool definition is written: every tool is a strict function
// definition (a sorted-key JSON dictionary):
//   {"type":"function","function":{"name":…,"description":…,"parameters":{
//     "type":"object","properties":{…},"required":[every property, in order],
//     "additionalProperties":false}}}
// A parameter the model may leave unset is typed [base, "null"] rather than
// left out of "required".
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

}  // namespace corvel::agent
