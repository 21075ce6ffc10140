// The panel_browser tool group: browser tabs in the chat's side panel
// (Config::Browser). The panels decode the arguments, pick the tab, answer
// browser_tabs themselves and call ExecuteBrowserTool for the other five.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::browser {
class Page;
}

namespace corvel::agent {

// The arguments of every browser tool.
struct BrowserToolArgs {
  std::string Action{};
  std::string TabID{};
  std::string URL{};
  std::string Selector{};
  std::string Text{};
  std::string Expression{};
  std::string Mode{};
  double X = 0;
  double Y = 0;
  double DeltaX = 0;
  double DeltaY = 0;
  int Width = 0;
  int Height = 0;
  long long After = 0;
  bool Mobile = false;
  bool FullPage = false;
  bool operator==(const BrowserToolArgs&) const = default;
};

// Decodes a call's raw arguments: keys in any letter case, unknown keys
// refused.
core::Result<BrowserToolArgs> DecodeBrowserToolArgs(std::string_view args);

// browser_tabs, browser_navigate, browser_read, browser_interact,
// browser_evaluate, browser_resize.
std::vector<core::Json> browserToolDefinitions();
// The group's instructions; tool names carry the Claude Code prefix under
// provider "claudecode".
std::string browserInstructions(const Config& cfg);

// What a browser tool returns: text and pictures; with an error, the text
// may still hold the tab's state.
struct BrowserToolResult {
  std::string Text{};
  std::vector<core::ImagePart> Images{};
  std::optional<core::Error> Err{};
};

// Runs browser_navigate, browser_read, browser_interact, browser_evaluate or
// browser_resize on the page; every page operation is bounded by `ctx`.
BrowserToolResult ExecuteBrowserTool(const core::Context& ctx, browser::Page& page, std::string_view tool,
                                     const BrowserToolArgs& args);

// Runs a tool on the tab a panel handler chose, once the handler has
// answered "browser_tabs" list and close itself: "browser_tabs" open and
// select wait for the tab to start and describe it; every other tool goes
// to ExecuteBrowserTool with no check of the tab before it (a reload is
// what brings a crashed page back).
core::Result<PanelToolResult> RunBrowserToolOnTab(const core::Context& ctx, browser::Page& page,
                                                  std::string_view tool, const BrowserToolArgs& args);

// A browser tool's result as a panel handler returns it: a failure keeps
// its text and pictures beside the error.
PanelToolResult BrowserToolPanelResult(BrowserToolResult result);

}  // namespace corvel::agent
