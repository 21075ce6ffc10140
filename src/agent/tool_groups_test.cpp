// Tool groups across a real turn: the requests a run sends to a model
// server on loopback.
#include "agent/tool_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app.h"
#include "agent/tools_catalogue.h"
#include "kit/fake_model_server.h"

namespace corvel::agent {
namespace {

using testkit::FakeModelServer;
using testkit::Reply;
namespace chunk = testkit::chunk;

std::vector<std::string> toolNames(const core::Json& body) {
  std::vector<std::string> out;
  for (const core::Json& t : body.value("tools", core::Json::array())) out.push_back(toolName(t));
  return out;
}

core::Json groupEnum(const core::Json& body) {
  for (const core::Json& t : body.value("tools", core::Json::array())) {
    if (toolName(t) == "tool_search") return t["function"]["parameters"]["properties"]["group"]["enum"];
  }
  return nullptr;
}

TEST(ToolGroupsInARun, ToolSearchLoadsTheGroupIntoTheNextRequest) {
  FakeModelServer server;
  server.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "tool_search", R"({"group":"panel_browser"})"),
                                chunk::Finish("tool_calls")}));
  server.Enqueue(Reply::Text("done"));

  Config cfg;
  cfg.Provider = "compatible";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "test-model";
  cfg.Workspace = "/tmp";
  cfg.ApprovalMode = "yolo";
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
  ASSERT_EQ(requests.size(), 2u);
  const core::Json& first = requests[0].json;
  const core::Json& second = requests[1].json;

  EXPECT_EQ(groupEnum(first), core::Json::array({"panel_browser", "panel_terminal"}));
  EXPECT_THAT(toolNames(first), ::testing::Not(::testing::Contains("browser_navigate")));

  EXPECT_EQ(groupEnum(second), core::Json::array({"panel_terminal"}));
  const std::vector<std::string> names = toolNames(second);
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"browser_tabs", "browser_navigate", "browser_read", "browser_interact",
                                      "browser_evaluate", "browser_resize"}));
  // The core tools lead both lists byte for byte, so the provider's prompt
  // cache still covers them.
  const std::size_t core_count = coreToolDefinitions().size();
  ASSERT_GT(first["tools"].size(), core_count);
  for (std::size_t i = 0; i < core_count; ++i) {
    EXPECT_EQ(core::Marshal(first["tools"][i]), core::Marshal(second["tools"][i])) << i;
  }
}

}  // namespace
}  // namespace corvel::agent
