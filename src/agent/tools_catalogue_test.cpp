/*
 * Checks the tool lists in each wire form and the group functions they rest on. Most tests build a
 * Config, set the handlers a case needs and compare names, schemas or the serialized text, the
 * last partly against golden files. Histories are made of recorded tool calls, since those are
 * what marks a group as loaded. The computer group also depends on two global hooks, which
 * ComputerBackend sets and clears, so its lifetime decides what a test sees.
 */
#include "agent/tools_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/chat_completions.h"
#include "agent/hooks.h"
#include "agent/package_tools.h"
#include "agent/phone_tools.h"
#include "agent/tool_groups.h"
#include "core/json.h"

namespace corvel::agent {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests use it only to have a handler set in the Config; none of them looks at its result.
PanelToolHandler handler() {
  return [](const core::Context&, std::string_view, std::string_view) -> core::Result<PanelToolResult> {
    return PanelToolResult{};
  };
}

Config allHandlers() {
  Config cfg;
  cfg.Provider = "compatible";
  cfg.Browser = handler();
  cfg.Terminal = handler();
  cfg.Phone = handler();
  cfg.Packages = handler();
  // A handler alone does not bring up the computer group: without a ComputerBackend this Config
  // still has four groups.
  cfg.Computer = handler();
  return cfg;
}

// Reduces the mixed entry shapes to one list: a nested function gives its inner name, a flat
// function or namespace its own name, and an entry such as {"type":"web_search"} its type.
std::vector<std::string> names(const std::vector<Json>& tools) {
  std::vector<std::string> out;
  for (const Json& t : tools) {
    // `contains` looks at keys, so a flat tool, which has "function" only as the value of `type`,
    // goes to the next branch.
    if (t.contains("function")) {
      out.push_back(toolName(t));
    } else if (t.contains("name")) {
      out.push_back(t["name"].get<std::string>());
    } else {
      out.push_back(t["type"].get<std::string>());
    }
  }
  return out;
}

// In catalogue order, because the comparisons are of whole lists. A core tool added, removed or
// moved must change here too.
const std::vector<std::string> kCore = {"shell",  "read_file",  "list_directory", "edit_file",
                                        "apply_patch", "background_task", "update_todo", "recall",
                                        "checkpoint", "request_user_input", "request_permissions"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Message callOf(std::string name, std::string args) {
  Message m;
  m.Role = "assistant";
  // Initializers in braces run from left to right, so the ID is built from name before name is
  // moved into Function.
  m.ToolCalls.push_back(ToolCall{.ID = "call_" + name, .Function = {std::move(name), std::move(args)}});
  return m;
}

// The pointer refers into `tools`, so callers keep the list in a variable while they use it. Only
// the chat form is found, as the Responses entry has a type but no `function` object.
const Json* toolSearchOf(const std::vector<Json>& tools) {
  for (const Json& t : tools) {
    if (toolName(t) == "tool_search") return &t;
  }
  return nullptr;
}

// Installs a computer-use back-end for the life of the object.
struct ComputerBackend {
  // The hooks are shared by the whole process, so two objects must not overlap: the first one
  // destroyed would clear the hooks for both.
  ComputerBackend() {
    computerToolDefinitionFunc = [] {
      return functionTool("computer_use", "Control the real desktop.",
                          {{"action", {{"type", "string"}, {"enum", Json::array({"start", "screenshot"})}}},
                           {"arguments", {{"type", "string"}}}});
    };
    computerInstructionsFunc = [](const Config& cfg) {
      return "\n\nComputer Use: " + toolNamePrefix(cfg) + "computer_use controls the desktop.";
    };
  }
  // Clearing both hooks makes the computer group vanish again for the tests that follow, whatever
  // order they run in.
  ~ComputerBackend() {
    computerToolDefinitionFunc = nullptr;
    computerInstructionsFunc = nullptr;
  }
};

// Compares `text` with tests/golden/tools/<name>; CORVEL_UPDATE_GOLDEN=1
// rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& text) {
  const char* root = std::getenv("CORVEL_SOURCE_DIR");
  // An ASSERT leaves only this helper, so after a failure the calling test goes on to its next
  // golden file.
  ASSERT_NE(root, nullptr) << "CORVEL_SOURCE_DIR is not set";
  const std::filesystem::path path = std::filesystem::path(root) / "tests/golden/tools" / name;
  // Being set is enough, even to an empty value. In this mode nothing is compared, so a run that
  // rewrites the files says nothing about whether they were right.
  if (std::getenv("CORVEL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  // Binary on reading as on writing, so line ends are compared as they stand.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "differs from " << path;
}

// The wire text of a tool list, one tool per line so that a change shows as
// the line of the tool it touches.
std::string wireLines(const std::vector<Json>& tools) {
  std::string out;
  // The last tool gets a line feed as well, so the golden files must end with one.
  for (const Json& t : tools) out += core::Marshal(t) + "\n";
  return out;
}

TEST(ToolCatalogue, WireFormsMatchTheGoldenFiles) {
  {
    SCOPED_TRACE("no handlers");
    Config cfg;
    cfg.Provider = "compatible";
    ExpectGolden("chat_core.jsonl", wireLines(chatTools({}, cfg)));
    ExpectGolden("responses_core.jsonl", wireLines(responsesTools(cfg)));
  }
  {
    SCOPED_TRACE("every group, nothing loaded");
    // Lives until this block closes, so both lists below include the computer group.
    ComputerBackend backend;
    Config cfg = allHandlers();
    ExpectGolden("chat_groups_unloaded.jsonl", wireLines(chatTools({}, cfg)));
    ExpectGolden("responses_groups.jsonl", wireLines(responsesTools(cfg)));
  }
  {
    SCOPED_TRACE("every group loaded");
    ComputerBackend backend;
    std::vector<Message> history;
    for (const char* g : {"panel_browser", "panel_terminal", "local_phone", "local_debian", "desktop_computer"}) {
      // The raw string stops after the opening quote of the value, and the last piece closes it:
      // {"group":"panel_browser"} for the first name.
      history.push_back(callOf("tool_search", std::string(R"({"group":")") + g + "\"}"));
    }
    ExpectGolden("chat_groups_loaded.jsonl", wireLines(chatTools(history, allHandlers())));
  }
}

TEST(ToolCatalogue, IdenticalStateGivesIdenticalRequestBytes) {
  // Two runs build their Config and history independently; the request
  // bodies must not differ by a byte.
  auto build = [] {
    // Everything is built anew inside the lambda, so equal output cannot come from a shared
    // object.
    Config cfg = allHandlers();
    cfg.Model = "m";
    // The text holds <, > and &, which JSON writers may write in different ways, so the comparison
    // covers them too.
    std::vector<Message> history = {Message{.Role = "user", .Content = "open the page <b> & go"},
                                    callOf("tool_search", R"({"group":"panel_terminal"})"),
                                    Message{.Role = "tool", .Content = "Loaded", .ToolCallID = "call_tool_search"}};
    return core::Marshal(chatRequestBody(history, true, cfg));
  };
  const std::string first = build();
  EXPECT_EQ(first, build());
  // Shows that the recorded call took effect; without this, two equal bodies that both lack the
  // group would pass.
  EXPECT_THAT(first, ::testing::HasSubstr(R"("name":"terminal_read")"));
  EXPECT_EQ(core::Marshal(Json(responsesTools(allHandlers()))), core::Marshal(Json(responsesTools(allHandlers()))));
}

TEST(ToolCatalogue, EveryDefinitionIsStrict) {
  // Needed so that computer_use is among the definitions checked.
  ComputerBackend backend;
  for (const Json& def : allToolDefinitions(allHandlers())) {
    SCOPED_TRACE(toolName(def));
    EXPECT_EQ(def["type"], "function");
    const Json& p = def["function"]["parameters"];
    EXPECT_EQ(p["type"], "object");
    EXPECT_EQ(p["additionalProperties"], false);
    // Sets ignore order and repeats, so their equality proves only that the names agree. The size
    // check catches a repeat: a list ["a","a"] makes a set of 1 but has 2 entries.
    std::set<std::string> required;
    for (const Json& r : p["required"]) required.insert(r.get<std::string>());
    std::set<std::string> properties;
    for (const auto& [k, v] : p["properties"].items()) properties.insert(k);
    EXPECT_EQ(required, properties);
    EXPECT_EQ(required.size(), p["required"].size()) << "a property is required twice";
  }
}

TEST(ToolCatalogue, CompactTableTypesOptionalParametersAsNullable) {
  const std::vector<Json> core = coreToolDefinitions();
  EXPECT_EQ(names(core), kCore);
  const Json& shell = core[0]["function"]["parameters"];
  // Nullable parameters are listed as well, in the order of the table: leaving one unset means
  // sending null, not omitting it.
  EXPECT_EQ(shell["required"], Json::array({"command", "max_output_tokens", "timeout_ms", "run_in_background",
                                            "escalate", "justification"}));
  EXPECT_EQ(shell["properties"]["command"], Json({{"type", "string"}}));
  EXPECT_EQ(shell["properties"]["timeout_ms"], Json({{"type", Json::array({"integer", "null"})}}));
  EXPECT_EQ(shell["properties"]["escalate"], Json({{"type", Json::array({"boolean", "null"})}}));
  EXPECT_EQ(shell["properties"]["justification"], Json({{"type", Json::array({"string", "null"})}}));
  // The shell's description names the shell commands really run in.
  EXPECT_THAT(core[0]["function"]["description"].get<std::string>(), ::testing::StartsWith("Run a bash command"));
}

TEST(ToolCatalogue, NoHandlersOffersTheCoreToolsOnly) {
  Config cfg;
  EXPECT_EQ(names(chatTools({}, cfg)), kCore);
  // web_search stays without any group, while tool_search and the namespaces are gone.
  EXPECT_EQ(names(responsesTools(cfg)), plus(kCore, {"web_search"}));
  EXPECT_THAT(toolSearchInstructions(cfg), IsEmpty());
  EXPECT_THAT(availableToolGroups(cfg), IsEmpty());
}

TEST(ToolCatalogue, ToolSearchOffersUnloadedGroupsUntilAllAreLoaded) {
  Config cfg;
  cfg.Browser = handler();
  cfg.Terminal = handler();
  std::vector<Message> history;

  // Rebuilds the list from the current history on each call. A null result means there is no
  // tool_search at all, which an empty enum could not tell apart. The value is returned as a copy,
  // because `search` points into the local list.
  auto enumOf = [&] {
    const std::vector<Json> tools = chatTools(history, cfg);
    const Json* search = toolSearchOf(tools);
    return search ? (*search)["function"]["parameters"]["properties"]["group"]["enum"] : Json();
  };
  EXPECT_EQ(enumOf(), Json::array({"panel_browser", "panel_terminal"}));

  // The recorded call is enough to load the group; no tool result follows it in this history.
  history.push_back(callOf("tool_search", R"({"group":"panel_terminal"})"));
  EXPECT_EQ(enumOf(), Json::array({"panel_browser"}));
  EXPECT_EQ(names(chatTools(history, cfg)),
            plus(kCore, {"tool_search", "terminal_tabs", "terminal_command", "terminal_write", "terminal_keys",
                         "terminal_read", "terminal_screen"}));

  history.push_back(callOf("tool_search", R"({"group":"panel_browser"})"));
  EXPECT_TRUE(enumOf().is_null()) << "tool_search stays once every group is loaded";
  // The browser group was loaded second but is listed first, as the groups keep their own order.
  EXPECT_EQ(names(chatTools(history, cfg)),
            plus(kCore, {"browser_tabs", "browser_navigate", "browser_read", "browser_interact", "browser_evaluate",
                         "browser_resize", "terminal_tabs", "terminal_command", "terminal_write", "terminal_keys",
                         "terminal_read", "terminal_screen"}));
}

TEST(ToolCatalogue, LoadedGroupsComeFromTheHistoryOnly) {
  const std::vector<Message> history = {
      callOf("browser_read", R"({"action":"snapshot"})"),  // a group tool used directly
      callOf("tool_search", R"({"GROUP":"local_phone"})"),  // key in another case
      callOf("tool_search", R"({"group":"no_such_group"})"),  // recorded as asked
      callOf("tool_search", "not json"),                      // ignored
      callOf("shell", R"({"command":"ls"})"),
  };
  // Of the five calls three count: direct use of a group's tool, a key in another case, and an
  // unknown name, kept as written. Broken arguments and a core tool add nothing. An unknown name
  // has no effect on chatTools, which walks the available groups.
  EXPECT_EQ(loadedGroups(history), (std::set<std::string>{"local_phone", "no_such_group", "panel_browser"}));
}

TEST(ToolCatalogue, ToolAllowedNarrowsEveryForm) {
  Config cfg;
  cfg.Browser = handler();
  cfg.Terminal = handler();
  // Refuses one core tool and all tools of the browser group. The browser handler is still set, so
  // the group can vanish only because none of its tools is left.
  cfg.ToolAllowed = [](std::string_view name) { return name != "shell" && !name.starts_with("browser_"); };

  EXPECT_FALSE(toolAvailable(cfg, "shell"));
  EXPECT_FALSE(toolAvailable(cfg, "browser_read"));
  EXPECT_TRUE(toolAvailable(cfg, "terminal_read"));
  for (const auto& tools : {chatTools({}, cfg), responsesTools(cfg), allToolDefinitions(cfg)}) {
    const std::string wire = core::Marshal(Json(tools));
    // Searching the serialized text finds a name wherever it appears, in enums and descriptions as
    // well as in tool names.
    EXPECT_THAT(wire, ::testing::Not(::testing::HasSubstr(R"("name":"shell")")));
    EXPECT_THAT(wire, ::testing::Not(::testing::HasSubstr("panel_browser")));
    EXPECT_THAT(wire, ::testing::Not(::testing::HasSubstr("browser_")));
  }
  // Kept in a variable because `search` points into it.
  const std::vector<Json> offered = chatTools({}, cfg);
  const Json* search = toolSearchOf(offered);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ((*search)["function"]["parameters"]["properties"]["group"]["enum"], Json::array({"panel_terminal"}));
  EXPECT_THAT(toolSearchInstructions(cfg), ::testing::Not(::testing::HasSubstr("panel_browser")));

  // One tool of a group may stay while another goes.
  cfg.ToolAllowed = [](std::string_view name) { return name != "terminal_keys"; };
  const auto groups = availableToolGroups(cfg);
  // An ASSERT, because groups[1] below would be out of range if a group were missing.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(names(groups[1].tools()),
            (std::vector<std::string>{"terminal_tabs", "terminal_command", "terminal_write", "terminal_read",
                                      "terminal_screen"}));
  // The reply must name the narrowed set too, or the model would be told of a tool it cannot call.
  auto loaded = searchTools(R"({"group":"panel_terminal"})", cfg);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(*loaded, ::testing::StartsWith(
                           "Loaded panel_terminal: terminal_tabs, terminal_command, terminal_write, terminal_read, "
                           "terminal_screen.\n\nIntegrated terminals: use terminal_tabs"));
}

TEST(ToolCatalogue, ResponsesFormDefersGroupsIntoNamespaces) {
  Config cfg;
  cfg.Packages = handler();
  cfg.Provider = "openai";
  const std::vector<Json> tools = responsesTools(cfg);
  EXPECT_EQ(names(tools), plus(kCore, {"local_debian", "tool_search", "web_search"}));
  // Flattening must carry the description and parameters over unchanged, so they are taken from
  // the nested definition rather than written out again.
  EXPECT_EQ(tools[0],
            Json({{"type", "function"},
                  {"name", "shell"},
                  {"description", coreToolDefinitions()[0]["function"]["description"]},
                  {"parameters", coreToolDefinitions()[0]["function"]["parameters"]},
                  {"strict", true}}));
  // The first entry after the eleven core tools, index 11, is the only namespace here.
  const Json& ns = tools[kCore.size()];
  EXPECT_EQ(ns["type"], "namespace");
  EXPECT_EQ(ns["description"].get<std::string>(),
            "Install Debian packages needed for work in the phone's project, through the trusted installer." +
                packageInstructions(cfg));
  ASSERT_EQ(ns["tools"].size(), 1u);
  EXPECT_EQ(ns["tools"][0]["name"], "install_packages");
  EXPECT_EQ(ns["tools"][0]["strict"], true);
  EXPECT_EQ(ns["tools"][0]["defer_loading"], true);
}

TEST(ToolCatalogue, SearchToolsLoadsOrNamesTheGroupAsWritten) {
  Config cfg;
  cfg.Browser = handler();
  cfg.Packages = handler();

  auto packages = searchTools(R"({"group":"local_debian"})", cfg);
  ASSERT_TRUE(packages);
  EXPECT_EQ(*packages,
            "Loaded local_debian: install_packages.\n\nUse install_packages to add necessary Debian programs; "
            "project commands should only modify the selected project. Package installation uses the trusted "
            "installer and the current approval policy. It does not authorize Android or ADB access.");

  // The key matches in any case but the group's name does not: "GROUP" works here, while
  // "Panel_Browser" is refused below.
  auto upper_key = searchTools(R"({"GROUP":"panel_browser"})", cfg);
  ASSERT_TRUE(upper_key);
  EXPECT_THAT(*upper_key, ::testing::StartsWith("Loaded panel_browser: browser_tabs, browser_navigate, "));

  struct Case {
    const char* args;
    const char* message;
  };
  // An existing group without a handler fails just like an unknown one, and the message repeats
  // the name as written. A JSON null is treated as an empty name.
  for (const Case& c : {Case{R"({"group":"Panel_Browser"})", "No tool group named Panel_Browser"},
                        Case{R"({"group":"local_phone"})", "No tool group named local_phone"},  // no handler
                        Case{R"({"group":""})", "No tool group named "},
                        Case{"null", "No tool group named "}}) {
    auto r = searchTools(c.args, cfg);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Broken JSON and a group that is not a string must fail as well; the wording of those errors is
  // left open.
  EXPECT_FALSE(searchTools("{", cfg));
  EXPECT_FALSE(searchTools(R"({"group":7})", cfg));
}

TEST(ToolCatalogue, ToolSearchParagraphListsAvailableGroups) {
  Config cfg;
  cfg.Terminal = handler();
  cfg.Packages = handler();
  // Compared in full, so the order of the groups, the separators and the leading blank line that
  // sets the paragraph off from preceding text are all fixed.
  EXPECT_EQ(toolSearchInstructions(cfg),
            "\n\nMore tools load on demand with tool_search: panel_terminal (Persistent terminals in this chat's side "
            "panel: run commands, type into programs, send keys, read output, capture the screen.); local_debian "
            "(Install Debian packages needed for work in the phone's project, through the trusted installer.). "
            "Load a group only when the task needs it; its instructions come with it.");
}

TEST(ToolCatalogue, ComputerGroupExistsOnlyWithTheBackend) {
  Config cfg = allHandlers();
  // The handler is set but the hooks are not, so no form may mention the group.
  EXPECT_EQ(groupOfTool("computer_use"), "");
  EXPECT_EQ(computerInstructions(cfg), "");
  EXPECT_THAT(core::Marshal(Json(responsesTools(cfg))), ::testing::Not(::testing::HasSubstr("computer")));
  EXPECT_EQ(toolGroups().size(), 4u);

  // Installed halfway through on purpose: the same cfg must now give the group, which shows that
  // groups are worked out on each call.
  ComputerBackend backend;
  EXPECT_EQ(groupOfTool("computer_use"), "desktop_computer");
  EXPECT_TRUE(toolAvailable(cfg, "computer_use"));
  cfg.Computer = nullptr;
  EXPECT_FALSE(toolAvailable(cfg, "computer_use"));
  // Five groups exist with the hooks in place; dropping the computer handler leaves four
  // available.
  EXPECT_EQ(availableToolGroups(cfg).size(), 4u);
  cfg.Provider = "claudecode";
  cfg.Computer = handler();
  EXPECT_EQ(computerInstructions(cfg), "\n\nComputer Use: mcp__corvel_todo__computer_use controls the desktop.");
}

TEST(ToolCatalogue, GroupToolsNeedTheirHandler) {
  struct Case {
    const char* tool;
    // A pointer to member lets each row name the one handler its tool depends on.
    PanelToolHandler Config::*field;
  };
  for (const Case& c : {Case{"phone_use", &Config::Phone}, Case{"adb_shell", &Config::Phone},
                        Case{"install_packages", &Config::Packages}, Case{"browser_tabs", &Config::Browser},
                        Case{"terminal_keys", &Config::Terminal}}) {
    // A new Config for each row, so a handler set by an earlier row cannot make a later tool
    // available.
    Config cfg;
    EXPECT_FALSE(toolAvailable(cfg, c.tool)) << c.tool;
    cfg.*c.field = handler();
    EXPECT_TRUE(toolAvailable(cfg, c.tool)) << c.tool;
  }
  // Names outside the catalogue pass; the dispatcher answers for them.
  EXPECT_TRUE(toolAvailable(Config{}, "tool_search"));
  // Unknown names count as available, so toolAvailable returning true does not prove that a tool
  // exists.
  EXPECT_TRUE(toolAvailable(Config{}, "no_such_tool"));
}

TEST(ToolGroupTexts, ProviderPrefixesTheToolNames) {
  Config cfg;
  cfg.Provider = "claudecode";
  const std::string claude = phoneInstructions(cfg);
  EXPECT_THAT(claude, ::testing::HasSubstr("Phone Use: mcp__corvel_todo__phone_use controls"));
  EXPECT_THAT(claude, ::testing::HasSubstr("Use mcp__corvel_todo__adb_shell only"));
  // A provider other than "claudecode" has an empty prefix, so the same text must show the bare
  // names.
  cfg.Provider = "openrouter";
  const std::string plain = phoneInstructions(cfg);
  EXPECT_THAT(plain, ::testing::HasSubstr("Phone Use: phone_use controls"));
  EXPECT_THAT(plain, ::testing::HasSubstr("Use adb_shell only"));
  // The package text does not vary with the provider: it names install_packages without the
  // prefix.
  EXPECT_EQ(packageInstructions(cfg), packageInstructions(Config{.Provider = "claudecode"}));
}

TEST(ToolGroupTexts, PackageToolKeepsItsLimitsInTheSchema) {
  // Copied rather than bound to a reference, since the vector that holds it is gone at the end of
  // this statement.
  const Json p = packageToolDefinitions()[0]["function"]["parameters"]["properties"]["packages"];
  // The exact match fixes the limits, 1 to 30 packages in a call, along with the item type.
  EXPECT_EQ(p, Json({{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"maxItems", 30}}));
  EXPECT_EQ(names(phoneToolDefinitions()), (std::vector<std::string>{"phone_use", "adb_shell"}));
}

}  // namespace
}  // namespace corvel::agent
