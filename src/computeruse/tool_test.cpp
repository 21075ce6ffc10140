/*
 * Checks the tool's schema, prompt paragraph, approval rule and guide as plain values, without
 * opening a desktop. Most tests call the functions directly; the last one goes through the
 * engine's hooks, which are process-wide, and clears them again at its end.
 */
#include "computeruse/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/hooks.h"
#include "agent/tool_groups.h"

namespace corvel::computeruse {
namespace {

TEST(ComputerTool, DefinitionIsStrictAndListsEveryActionInOrder) {
  core::Json def = computerUseToolDefinition();
  EXPECT_EQ(def["type"], "function");
  EXPECT_EQ(def["function"]["name"], "computer_use");
  EXPECT_EQ(def["function"]["description"],
            "Control the real desktop after reading instructions and obtaining the user's desktop sharing permission. "
            "Session persists between calls. Screenshot images reach your vision input. Use arguments=\"{}\" when no "
            "parameters are needed.");
  const core::Json& p = def["function"]["parameters"];
  // Both fields must stay required and extra ones refused; loosening either changes what the model
  // may send.
  EXPECT_EQ(p["required"], (core::Json{"action", "arguments"}));
  EXPECT_EQ(p["additionalProperties"], false);
  // The comparison covers the order as well as the names, so an action added to the definition has
  // to be added here at the same position.
  EXPECT_EQ(p["properties"]["action"]["enum"],
            (core::Json{"instructions", "start", "stop", "screenshot", "get_app_state", "describe", "doctor",
                        "list_windows", "focused_window", "activate_window", "click", "move", "scroll", "drag",
                        "press_key", "type_text", "perform_action", "set_value", "move_window", "resize_window",
                        "setup_accessibility"}));
  EXPECT_EQ(p["properties"]["arguments"]["description"],
            "JSON object for this action. Read instructions for coordinate/key actions; describe provides "
            "accessibility/window schemas.");
}

TEST(ComputerTool, InstructionsNameTheToolAsTheProviderSeesIt) {
  agent::Config cfg;
  cfg.Provider = "openai";
  std::string text = computerUseInstructions(cfg);
  EXPECT_TRUE(text.starts_with("\n\nComputer Use: computer_use controls the real linux desktop. First call "
                               "action=instructions with arguments=\"{}\""))
      << text;
  EXPECT_TRUE(text.ends_with("Tool arguments are a JSON object encoded as a string."));
  // The same Config object is reused with only the provider changed, so the difference in the name
  // can come from nothing else.
  cfg.Provider = "claudecode";
  EXPECT_TRUE(computerUseInstructions(cfg).starts_with("\n\nComputer Use: mcp__corvel_todo__computer_use controls"));
}

TEST(ComputerTool, OnlyAccessibilitySetupNeedsApproval) {
  // The second case shows that the field name is matched without regard to case. The last three
  // show input without a usable action: a number in place of the string, text that is not JSON,
  // and JSON that is not an object.
  struct Case {
    const char* args;
    bool wanted;
  } cases[] = {
      {R"({"action":"setup_accessibility","arguments":"{}"})", true},
      {R"({"ACTION":"setup_accessibility"})", true},
      {R"({"action":"click","arguments":"{\"x\":1}"})", false},
      {R"({"action":5})", false},
      {"not json", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(computerUseNeedsApproval(c.args), c.wanted) << c.args;
}

TEST(ComputerTool, GuideStartsWithItsTitle) {
  std::string guide = ComputerGuideText();
  // The newline is part of the check, so the title must stand alone on the first line.
  EXPECT_TRUE(guide.starts_with("Computer Use instructions\n"));
  EXPECT_THAT(guide, ::testing::HasSubstr("Coordinates are physical pixels"));
}

TEST(ComputerTool, InstallOffersTheDesktopGroup) {
  Install();
  // The group lookup is made after Install(), with the hooks filled.
  EXPECT_EQ(agent::groupOfTool("computer_use"), "desktop_computer");
  EXPECT_TRUE(agent::computerNeedsApprovalFunc(R"({"action":"setup_accessibility"})"));
  agent::Config cfg;
  EXPECT_THAT(agent::computerInstructions(cfg), ::testing::HasSubstr("computer_use controls the real linux desktop"));
  // The hooks outlive this test, so they are emptied here; otherwise later tests in the same
  // process would see the tool as installed.
  agent::computerToolDefinitionFunc = nullptr;
  agent::computerInstructionsFunc = nullptr;
  agent::computerNeedsApprovalFunc = nullptr;
}

}  // namespace
}  // namespace corvel::computeruse
