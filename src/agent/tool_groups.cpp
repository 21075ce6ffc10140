#include "agent/tool_groups.h"

#include "agent/browser_tools.h"
#include "agent/hooks.h"
#include "agent/package_tools.h"
#include "agent/phone_tools.h"
#include "agent/terminal_tools.h"
#include "agent/tools_catalogue.h"

namespace corvel::agent {

using core::Json;

namespace {

// The value of the `group` member of tool_search arguments (key in any
// letter case); the decoder's error otherwise.
core::Result<std::string> requestedGroup(std::string_view args) {
  auto parsed = core::Parse(args);
  if (!parsed) return core::Unexpected(parsed.error());
  std::string group;
  if (parsed->is_null()) return group;  // like an empty object
  if (!parsed->is_object()) {
    return core::Failure("json: cannot unmarshal the tool_search arguments: an object is needed");
  }
  if (auto st = core::ReadField(*parsed, "group", group); !st) return core::Unexpected(st.error());
  return group;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

core::Error errUnknownGroup(std::string_view name) {
  return core::Error("No tool group named " + std::string(name), core::ErrorKind::NotFound);
}

std::vector<toolGroup> toolGroups() {
  std::vector<toolGroup> groups = {
      {"panel_browser",
       "Web browser tabs in this chat's side panel: open pages, read or screenshot them, click, type, run "
       "JavaScript, resize.",
       browserInstructions, browserToolDefinitions},
      {"panel_terminal",
       "Persistent terminals in this chat's side panel: run commands, type into programs, send keys, read output, "
       "capture the screen.",
       terminalInstructions, terminalToolDefinitions},
      {"local_phone",
       "Control the local Android phone through the user-authorized ADB connection: inspect the screen, take "
       "screenshots, tap, swipe, type, send keys or run Android shell commands.",
       phoneInstructions, phoneToolDefinitions},
      {"local_debian", "Install Debian packages needed for work in the phone's project, through the trusted installer.",
       packageInstructions, packageToolDefinitions},
  };
  if (computerToolDefinitionFunc) {
    Json def = computerToolDefinitionFunc();
    if (!def.is_null() && !def.empty()) {
      groups.push_back({"desktop_computer",
                        "Control the user's real desktop (screen, mouse, keyboard, windows) once the user shares it.",
                        computerInstructions, [def] { return std::vector<Json>{def}; }});
    }
  }
  return groups;
}

GroupIndex groupIndex() {
  GroupIndex index;
  for (const toolGroup& g : toolGroups()) {
    // The first group holding a name keeps it.
    for (const Json& def : g.tools()) index.emplace(toolName(def), g.name);
  }
  return index;
}

std::string groupOfTool(std::string_view name) {
  const GroupIndex index = groupIndex();
  auto it = index.find(name);
  return it == index.end() ? std::string{} : it->second;
}

std::vector<toolGroup> availableToolGroups(const Config& cfg) {
  std::vector<toolGroup> groups = toolGroups();
  GroupIndex index;
  for (const toolGroup& g : groups) {
    for (const Json& def : g.tools()) index.emplace(toolName(def), g.name);
  }
  std::vector<toolGroup> out;
  for (toolGroup& g : groups) {
    std::vector<Json> kept;
    for (Json& def : g.tools()) {
      const std::string name = toolName(def);
      if (toolAvailableIn(cfg, name, index.at(name))) kept.push_back(std::move(def));
    }
    if (kept.empty()) continue;
    g.tools = [kept = std::move(kept)] { return kept; };
    out.push_back(std::move(g));
  }
  return out;
}

std::set<std::string> loadedGroups(const std::vector<Message>& history) {
  std::set<std::string> loaded;
  const GroupIndex index = groupIndex();
  for (const Message& m : history) {
    for (const ToolCall& call : m.ToolCalls) {
      if (call.Function.Name == "tool_search") {
        if (auto group = requestedGroup(call.Function.Arguments)) loaded.insert(*group);
        continue;
      }
      if (auto it = index.find(call.Function.Name); it != index.end()) loaded.insert(it->second);
    }
  }
  return loaded;
}

Json toolSearchDefinition(const std::vector<std::string>& groups) {
  return functionTool("tool_search", "Load a group of tools (and its instructions) for the rest of this chat.",
                      {{"group", {{"type", "string"}, {"enum", groups}}}});
}

std::string toolSearchInstructions(const Config& cfg) {
  std::vector<std::string> entries;
  for (const toolGroup& g : availableToolGroups(cfg)) entries.push_back(g.name + " (" + g.summary + ")");
  if (entries.empty()) return {};
  return "\n\nMore tools load on demand with tool_search: " + joined(entries, "; ") +
         ". Load a group only when the task needs it; its instructions come with it.";
}

core::Result<std::string> searchTools(std::string_view args, const Config& cfg) {
  auto name = requestedGroup(args);
  if (!name) return core::Unexpected(name.error());
  for (const toolGroup& g : availableToolGroups(cfg)) {
    if (g.name != *name) continue;
    std::vector<std::string> names;
    for (const Json& def : g.tools()) names.push_back(toolName(def));
    return "Loaded " + g.name + ": " + joined(names, ", ") + "." + g.instructions(cfg);
  }
  return core::Unexpected(errUnknownGroup(*name));
}

}  // namespace corvel::agent
