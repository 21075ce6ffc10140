// Tool groups across a real turn: the requests a run sends to a model
// server on loopback.
#include "agent/tool_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app.h"
#include "agent/browser_tools.h"
#include "agent/terminal_tools.h"
#include "agent/tools_catalogue.h"
#include "kit/fake_model_server.h"
#include "kit/fake_page.h"

namespace corvel::agent {
namespace {

using testkit::FakeModelServer;
using testkit::Reply;
namespace chunk = testkit::chunk;

// A body without a "tools" member gives an empty list, so the expectations report a mismatch
// instead of throwing on a missing key.
std::vector<std::string> toolNames(const core::Json& body) {
  std::vector<std::string> out;
  for (const core::Json& t : body.value("tools", core::Json::array())) out.push_back(toolName(t));
  return out;
}

// Null when the request offers no tool_search, which equals none of the arrays the tests expect.
core::Json groupEnum(const core::Json& body) {
  for (const core::Json& t : body.value("tools", core::Json::array())) {
    if (toolName(t) == "tool_search") return t["function"]["parameters"]["properties"]["group"]["enum"];
  }
  return nullptr;
}

// No panel handler is set here: a test gets a group by adding that group's handler to the result.
Config runConfig(const FakeModelServer& server) {
  Config cfg;
  cfg.Provider = "compatible";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "test-model";
  cfg.Workspace = "/tmp";
  cfg.ApprovalMode = "yolo";
  return cfg;
}

// The content of the tool message answering `call_id` in a request.
std::string toolAnswer(const core::Json& body, std::string_view call_id) {
  for (const core::Json& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m.value("content", "");
  }
  // A text no tool returns, so a missing answer shows up by itself in the failure message.
  return "<no answer>";
}

// One user turn makes two requests: the model answers the first by calling tool_search, and the
// second carries that call's result, which the scripted "done" ends. The test compares the tool
// lists of the two.
TEST(ToolGroupsInARun, ToolSearchLoadsTheGroupIntoTheNextRequest) {
  FakeModelServer server;
  server.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "tool_search", R"({"group":"panel_browser"})"),
                                chunk::Finish("tool_calls")}));
  server.Enqueue(Reply::Text("done"));

  Config cfg = runConfig(server);
  // The script calls neither panel, so what this handler returns plays no part; that it is set is
  // what makes both panel groups available.
  auto panel = [](const core::Context&, std::string_view, std::string_view) -> core::Result<PanelToolResult> {
    return PanelToolResult{.Text = "ok"};
  };
  cfg.Browser = panel;
  cfg.Terminal = panel;

  App app;
  auto status = app.Run(core::Context().WithCancel(), cfg,
                        {Message{.Role = "user", .Content = "open example.com"}}, {},
                        [](std::string_view, const EventValue&) {});
  ASSERT_TRUE(status) << status.error().Message();

  const auto requests = server.Requests();
  // The indexing below needs exactly these two requests, so the test stops here on another count.
  ASSERT_EQ(requests.size(), 2u);
  const core::Json& first = requests[0].json;
  const core::Json& second = requests[1].json;

  // Just the groups whose handlers are set, in the order of the group table; the phone, package
  // and desktop groups have none and stay out.
  EXPECT_EQ(groupEnum(first), core::Json::array({"panel_browser", "panel_terminal"}));
  EXPECT_THAT(toolNames(first), ::testing::Not(::testing::Contains("browser_navigate")));

  // Once loaded, a group is no longer offered by tool_search, but the group not yet loaded still
  // is.
  EXPECT_EQ(groupEnum(second), core::Json::array({"panel_terminal"}));
  const std::vector<std::string> names = toolNames(second);
  // The tools of the loaded group come at the very end of the list, in the order of their
  // definitions, so the last six names are compared.
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"browser_tabs", "browser_navigate", "browser_read", "browser_interact",
                                      "browser_evaluate", "browser_resize"}));
  // The core tools lead both lists byte for byte, so the provider's prompt
  // cache still covers them.
  const std::size_t core_count = coreToolDefinitions().size();
  // Guards the loop's indexes, and shows that something follows the core tools in the first
  // request, namely tool_search.
  ASSERT_GT(first["tools"].size(), core_count);
  for (std::size_t i = 0; i < core_count; ++i) {
    EXPECT_EQ(core::Marshal(first["tools"][i]), core::Marshal(second["tools"][i])) << i;
  }
}

// A single model reply holds three calls for two panels. The test follows each one to its handler
// and then finds its answer, by call id, in the next request.
TEST(ToolGroupsInARun, PanelToolCallsReachTheirHandlersAndAnswerTheModel) {
  FakeModelServer server;
  // Kept in a variable because the handler must receive this very text, character for character,
  // as is checked after the run.
  const std::string keys_args = R"({"session_id":"","keys":["Ctrl+C","Enter"]})";
  const std::string navigate_args = R"({"tab_id":"","action":"navigate","url":"http://127.0.0.1:9/"})";
  server.Enqueue(Reply::Stream({chunk::ToolCall(0, "k1", "terminal_keys", keys_args),
                                chunk::ToolCall(1, "n1", "browser_navigate", navigate_args),
                                chunk::ToolCall(2, "r1", "browser_read", R"({"tab_id":"","action":"screenshot"})"),
                                chunk::Finish("tool_calls")}));
  server.Enqueue(Reply::Text("done"));

  // The terminal panel turns the named keys into bytes; the browser panel
  // decodes the arguments and runs the tool on its tab, as the hosts do.
  std::vector<std::pair<std::string, std::string>> terminal_calls;
  std::string sent;
  testkit::FakePage page;
  Config cfg = runConfig(server);
  cfg.Terminal = [&](const core::Context&, std::string_view tool,
                     std::string_view args) -> core::Result<PanelToolResult> {
    // Recorded before decoding, so a call whose arguments fail to parse would still be counted.
    terminal_calls.emplace_back(tool, args);
    auto parsed = core::Parse(args);
    if (!parsed) return core::Unexpected(parsed.error());
    for (const core::Json& k : (*parsed)["keys"]) {
      // An unknown key name turns the whole call into an error; bytes of the keys before it are
      // already in `sent` by then.
      auto bytes = TerminalKey(k.get<std::string>());
      if (!bytes) return core::Unexpected(bytes.error());
      sent += *bytes;
    }
    return PanelToolResult{.Text = "sent 2 keys"};
  };
  cfg.Browser = [&](const core::Context& ctx, std::string_view tool,
                    std::string_view args) -> core::Result<PanelToolResult> {
    auto decoded = DecodeBrowserToolArgs(args);
    if (!decoded) return core::Unexpected(decoded.error());
    // The page is shared by both browser calls, so its call log shows them in the order they ran.
    BrowserToolResult r = ExecuteBrowserTool(ctx, page, tool, *decoded);
    if (r.Err) return core::Unexpected(*r.Err);
    return PanelToolResult{.Text = r.Text, .Images = r.Images};
  };

  App app;
  auto status = app.Run(core::Context().WithCancel(), cfg, {Message{.Role = "user", .Content = "stop it, then look"}},
                        {}, [](std::string_view, const EventValue&) {});
  ASSERT_TRUE(status) << status.error().Message();

  ASSERT_EQ(terminal_calls.size(), 1u);
  EXPECT_EQ(terminal_calls[0], (std::pair<std::string, std::string>{"terminal_keys", keys_args}));
  // Ctrl+C is the byte 3, as C is the third letter, and Enter is a carriage return; they arrive
  // joined in the order of the "keys" array.
  EXPECT_EQ(sent, "\x03\r");
  // The first entry comes from the navigation and the last from the screenshot, so the calls ran
  // in the order the model wrote them. Entries between them are not checked.
  EXPECT_EQ(page.calls.front(), "navigate navigate http://127.0.0.1:9/");
  EXPECT_EQ(page.calls.back(), "capture");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const core::Json& next = requests[1].json;
  EXPECT_EQ(toolAnswer(next, "k1"), "sent 2 keys");
  // The whole text is compared, so the order of the members counts as well as their values.
  EXPECT_EQ(toolAnswer(next, "n1"),
            R"({"id":"tab1","url":"http://127.0.0.1:9/","title":"Example","width":800,"height":600,"pixelRatio":2,)"
            R"("adaptive":false,"mobile":false})");
  // Only the lead-in is fixed here; the JSON that follows the opening brace is left unchecked.
  EXPECT_THAT(toolAnswer(next, "r1"), ::testing::StartsWith("Browser screenshot · {"));
}

}  // namespace
}  // namespace corvel::agent
