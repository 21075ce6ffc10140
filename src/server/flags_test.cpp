/*
 * Runs tables of argument lists through the parser and looks for fragments of the usage text,
 * using only the public functions. Accepted lists are compared by member, refused ones by their
 * exact message, so new wording in the core parser fails here too. The usage test also pins the
 * layout: indentation, type word and quoted default.
 */
#include "server/flags.h"

#include <gtest/gtest.h>

namespace corvel::server {
namespace {

TEST(Flags, ParsesTheFlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string workspace, listen, model;
    bool claude;
  };
  // Members a row does not set are expected at their defaults. A lone "-" counts as a non-flag, so
  // in {"-", "-model", "m"} the model stays empty.
  const std::vector<Case> cases = {
      {{}, ".", ":47101", "", false},
      {{"-workspace", "/w"}, "/w", ":47101", "", false},
      {{"--workspace=/w", "--listen", "127.0.0.1:0"}, "/w", "127.0.0.1:0", "", false},
      {{"-model="}, ".", ":47101", "", false},
      {{"-install-mobile-claude", "-model", "m"}, ".", ":47101", "m", true},
      {{"--install-mobile-claude=false"}, ".", ":47101", "", false},
      {{"-install-mobile-claude=T"}, ".", ":47101", "", true},
      // Parsing stops at the first non-flag and after "--".
      {{"-model", "m", "extra", "-listen", "x"}, ".", ":47101", "m", false},
      {{"--", "-model", "m"}, ".", ":47101", "", false},
      {{"-", "-model", "m"}, ".", ":47101", "", false},
      // A value that looks like a flag is still the value.
      {{"-model", "-listen"}, ".", ":47101", "-listen", false},
  };
  for (const auto& c : cases) {
    auto out = ParseFlags(c.args);
    // Ends the whole test at a failing row, since `std::get` below would throw on another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<Flags>(out)) << testing::PrintToString(c.args);
    const auto& f = std::get<Flags>(out);
    EXPECT_EQ(f.workspace, c.workspace) << testing::PrintToString(c.args);
    EXPECT_EQ(f.listen, c.listen) << testing::PrintToString(c.args);
    EXPECT_EQ(f.model, c.model) << testing::PrintToString(c.args);
    EXPECT_EQ(f.install_mobile_claude, c.claude) << testing::PrintToString(c.args);
  }
}

TEST(Flags, ReportsProblemsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // empty: help
  };
  // A third dash or an empty name is a syntax problem, not an unknown flag.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-model"}, "flag needs an argument: -model"},
      {{"---model"}, "bad flag syntax: ---model"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-install-mobile-claude=yes"}, "invalid boolean value \"yes\" for -install-mobile-claude: parse error"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    auto out = ParseFlags(c.args);
    // Help carries no message to compare, so its rows are done here.
    if (c.problem.empty()) {
      EXPECT_TRUE(std::holds_alternative<FlagsHelp>(out)) << c.args[0];
      continue;
    }
    auto* p = std::get_if<FlagsProblem>(&out);
    // Must stop the test, as the next line dereferences the pointer.
    ASSERT_NE(p, nullptr) << c.args[0];
    EXPECT_EQ(p->message, c.problem);
  }
}

TEST(Flags, UsageListsEveryFlagWithDefaults) {
  const std::string usage = FlagsUsage("corvel-server");
  EXPECT_TRUE(usage.starts_with("Usage of corvel-server:\n  -api-key-env string\n"));
  EXPECT_NE(usage.find("  -listen string\n    \tHTTPS listen address (default \":47101\")\n"), std::string::npos);
  // A boolean flag shows no type word after its name, unlike the string flags.
  EXPECT_NE(usage.find("  -install-mobile-claude\n    \tInstall Claude Code"), std::string::npos);
  EXPECT_NE(usage.find("-workspace string\n    \tWorkspace allowed for remote conversations (default \".\")"),
            std::string::npos);
}

}  // namespace
}  // namespace corvel::server
