// The tool catalogue: the full list of tools the model of a chat may call,
// and the tool list of a request in each provider's wire form. How one
// definition is written is agent/tool_schema.h; which group holds a tool and
// whether it is available, agent/tool_groups.h.
//
// Everything here is a pure function of its arguments (and of the
// computer-use hooks, which are written once before any run), rebuilt on
// each call so that a handler added or removed between two requests counts
// at the next one. Identical state gives byte-identical lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "agent/tool_groups.h"
#include "agent/tool_schema.h"
#include "core/json.h"

namespace corvel::agent {

// The eleven core tools in catalogue order: shell, read_file,
// list_directory, edit_file, apply_patch, background_task, update_todo,
// recall, checkpoint, request_user_input, request_permissions.
std::vector<core::Json> coreToolDefinitions();
// The core tools that pass toolAvailable, in catalogue order.
std::vector<core::Json> availableCoreTools(const Config& cfg);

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
