/*
 * Checks the desktop command line from arguments to outcome, along with part of the usage text and
 * the rule for the developer log. The parse cases sit in a table, and each row expects exactly one
 * of help, a problem or parsed flags.
 */
#include "ui/shell/flags.h"

#include <gtest/gtest.h>

namespace corvel::ui {
namespace {

TEST(DesktopFlags, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string workspace;
    bool dev;
    std::string problem;  // empty: parsed
    bool help = false;
  };
  const Case cases[] = {
      {{}, ".", false, ""},
      {{"-workspace", "/w", "-dev"}, "/w", true, ""},
      {{"--workspace=/x", "-dev=false"}, "/x", false, ""},
      {{"-dev", "stray", "-nope"}, ".", true, ""},  // parsing stops at a plain word
      {{"-h"}, "", false, "", true},
      {{"-help"}, "", false, "", true},
      {{"-nope"}, "", false, "flag provided but not defined: -nope"},
      {{"-workspace"}, "", false, "flag needs an argument: -workspace"},
      {{"-dev=maybe"}, "", false, "invalid boolean value \"maybe\" for -dev: parse error"},
      {{"---x"}, "", false, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    auto out = ParseDesktopFlags(c.args);
    // The order decides what a row means: help first, then a non-empty problem, else parsed flags.
    // The workspace and dev columns are compared only in the last case, so they are mere fillers
    // in the other rows.
    if (c.help) {
      EXPECT_TRUE(std::holds_alternative<DesktopFlagsHelp>(out));
    } else if (!c.problem.empty()) {
      // ASSERT rather than EXPECT, because std::get on the wrong alternative would throw; a
      // failure here ends the test and skips the remaining rows.
      ASSERT_TRUE(std::holds_alternative<DesktopFlagsProblem>(out));
      EXPECT_EQ(std::get<DesktopFlagsProblem>(out).message, c.problem);
    } else {
      ASSERT_TRUE(std::holds_alternative<DesktopFlags>(out));
      EXPECT_EQ(std::get<DesktopFlags>(out).workspace, c.workspace);
      EXPECT_EQ(std::get<DesktopFlags>(out).dev, c.dev);
    }
  }
  EXPECT_NE(DesktopUsage("corvel").find("-workspace string\n    \tWorkspace (default \".\")"), std::string::npos);
}

TEST(DesktopFlags, DeveloperLogSwitch) {
  EXPECT_TRUE(DevLogWanted(true, std::nullopt));
  EXPECT_TRUE(DevLogWanted(false, "1"));
  for (const char* v : {"true", "11", "", "0"}) EXPECT_FALSE(DevLogWanted(false, v)) << v;
}

}  // namespace
}  // namespace corvel::ui
