/*
 * Builds the table of optional tool groups and answers from it which group holds a tool, which
 * tools a Config may use, which groups a conversation has loaded and what a tool_search call
 * returns. The fixed groups are built once, on first use, and shared; the computer-use definition
 * is asked for anew at each call, since its back-end may not supply one. Availability is decided
 * in toolAvailableIn. availableToolGroups applies it tool by tool, and both toolSearchInstructions
 * and searchTools start from that narrowed list, so a group is announced and loaded under the same
 * rules.
 */
#include "agent/tool_groups.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/browser_tools.h"
#include "agent/hooks.h"
#include "agent/package_tools.h"
#include "agent/phone_tools.h"
#include "agent/terminal_tools.h"
#include "agent/tool_schema.h"

#include <memory>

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

}  // namespace

core::Error errUnknownGroup(std::string_view name) {
  return core::Error("No tool group named " + std::string(name), core::ErrorKind::NotFound);
}

namespace {

// The groups that always exist, with their definitions and the index of
// their tool names: built once, never changed.
struct FixedGroups {
  std::vector<toolGroup> groups;
  GroupIndex index;
};

const FixedGroups& fixedGroups() {
  // The lambda runs on the first call alone; if threads race here, the language lets one build the
  // table while the others wait.
  static const FixedGroups fixed = [] {
    struct Source {
      const char* name;
      const char* summary;
      // Kept as a function because the text depends on the Config; the tool definitions do not, so
      // they are fetched once below.
      std::string (*instructions)(const Config&);
      std::vector<Json> (*tools)();
    };
    const Source sources[] = {
        {"panel_browser",
         "Web browser tabs in this chat's side panel: open pages, read or screenshot them, click, type, run "
         "JavaScript, resize.",
         browserInstructions, browserToolDefinitions},
        {"panel_terminal",
         "Persistent terminals in this chat's side panel: run commands, type into programs, send keys, read "
         "output, capture the screen.",
         terminalInstructions, terminalToolDefinitions},
        {"local_phone",
         "Control the local Android phone through the user-authorized ADB connection: inspect the screen, take "
         "screenshots, tap, swipe, type, send keys or run Android shell commands.",
         phoneInstructions, phoneToolDefinitions},
        {"local_debian",
         "Install Debian packages needed for work in the phone's project, through the trusted installer.",
         packageInstructions, packageToolDefinitions},
    };
    FixedGroups out;
    for (const Source& src : sources) {
      // Copies of a toolGroup share this one vector through the closure. tools() hands out a fresh
      // copy of it, so a caller may move definitions out without touching the table.
      auto defs = std::make_shared<const std::vector<Json>>(src.tools());
      // The first group holding a name keeps it.
      for (const Json& def : *defs) out.index.emplace(toolName(def), src.name);
      out.groups.push_back({src.name, src.summary, src.instructions, [defs] { return *defs; }});
    }
    return out;
  }();
  return fixed;
}

// The computer-use tool's definition, or null without the back-end.
Json computerDefinition() {
  // An unset function, a null answer and an empty object all count as having no computer-use tool.
  if (!computerToolDefinitionFunc) return nullptr;
  Json def = computerToolDefinitionFunc();
  if (def.is_null() || def.empty()) return nullptr;
  return def;
}

constexpr const char* kComputerGroup = "desktop_computer";

}  // namespace

std::vector<toolGroup> toolGroups() {
  std::vector<toolGroup> groups = fixedGroups().groups;
  if (Json def = computerDefinition(); !def.is_null()) {
    groups.push_back({kComputerGroup,
                      "Control the user's real desktop (screen, mouse, keyboard, windows) once the user shares it.",
                      computerInstructions, [def] { return std::vector<Json>{def}; }});
  }
  return groups;
}

GroupIndex groupIndex() {
  GroupIndex index = fixedGroups().index;
  // emplace leaves an existing entry alone, so a fixed group keeps a name that the computer tool
  // shares. groupOfTool agrees, as it asks the fixed index first.
  if (Json def = computerDefinition(); !def.is_null()) index.emplace(toolName(def), kComputerGroup);
  return index;
}

std::string groupOfTool(std::string_view name) {
  // Looks in the shared index by reference; groupIndex() would copy the whole map for a single
  // name.
  const GroupIndex& fixed = fixedGroups().index;
  if (auto it = fixed.find(name); it != fixed.end()) return it->second;
  if (Json def = computerDefinition(); !def.is_null() && toolName(def) == name) return kComputerGroup;
  return {};
}

std::vector<toolGroup> availableToolGroups(const Config& cfg) {
  std::vector<toolGroup> groups = toolGroups();
  const GroupIndex index = groupIndex();
  std::vector<toolGroup> out;
  for (toolGroup& g : groups) {
    std::vector<Json> kept;
    for (Json& def : g.tools()) {
      const std::string name = toolName(def);
      // The group comes from the index and not from g.name, so a name held by two groups is judged
      // by the group that keeps it, just as in toolAvailable.
      if (toolAvailableIn(cfg, name, index.at(name))) kept.push_back(std::move(def));
    }
    if (kept.empty()) continue;
    // The new closure owns the kept definitions and returns a copy each time, so tools() can be
    // called repeatedly.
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
        // Arguments that do not decode are passed over. The name is not compared with the table,
        // so the result may hold names that no group has.
        if (auto group = requestedGroup(call.Function.Arguments)) loaded.insert(*group);
        continue;
      }
      if (auto it = index.find(call.Function.Name); it != index.end()) loaded.insert(it->second);
    }
  }
  return loaded;
}

bool toolAvailable(const Config& cfg, std::string_view name) {
  return toolAvailableIn(cfg, name, groupOfTool(name));
}

bool toolAvailableIn(const Config& cfg, std::string_view name, std::string_view group) {
  // The filter comes before the group test, so it also governs tools that belong to no group. An
  // unset filter accepts every name.
  if (cfg.ToolAllowed && !cfg.ToolAllowed(name)) return false;
  if (group.empty()) return true;
  if (group == "local_phone") return static_cast<bool>(cfg.Phone);
  if (group == "local_debian") return static_cast<bool>(cfg.Packages);
  if (group == "panel_browser") return static_cast<bool>(cfg.Browser);
  if (group == "panel_terminal") return static_cast<bool>(cfg.Terminal);
  if (group == "desktop_computer") return static_cast<bool>(cfg.Computer);
  return true;
}

Json toolSearchDefinition(const std::vector<std::string>& groups) {
  return functionTool("tool_search", "Load a group of tools (and its instructions) for the rest of this chat.",
                      {{"group", {{"type", "string"}, {"enum", groups}}}});
}

std::string toolSearchInstructions(const Config& cfg) {
  std::vector<std::string> entries;
  for (const toolGroup& g : availableToolGroups(cfg)) entries.push_back(g.name + " (" + g.summary + ")");
  if (entries.empty()) return {};
  return fmt::format(
      "\n\nMore tools load on demand with tool_search: {}. Load a group only when the task needs it; its "
      "instructions come with it.",
      fmt::join(entries, "; "));
}

core::Result<std::string> searchTools(std::string_view args, const Config& cfg) {
  auto name = requestedGroup(args);
  if (!name) return core::Unexpected(name.error());
  // Searching the narrowed list means that a group without its handler gives the same NotFound
  // error as a name that does not exist.
  for (const toolGroup& g : availableToolGroups(cfg)) {
    if (g.name != *name) continue;
    std::vector<std::string> names;
    for (const Json& def : g.tools()) names.push_back(toolName(def));
    return fmt::format("Loaded {}: {}.{}", g.name, fmt::join(names, ", "), g.instructions(cfg));
  }
  return core::Unexpected(errUnknownGroup(*name));
}

}  // namespace corvel::agent
