#include "terminal/prompt.h"

#include <gtest/gtest.h>

namespace corvel::terminal {
namespace {

// How marks and input move the prompt state; a step is a mark ("|"), other
// input ('!' + bytes) or a judged line (anything else).
TEST(PromptState, EmptyOnlyAfterAMarkWithOnlyJudgedLinesEverTyped) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool empty;
  };
  const Case cases[] = {
      {"start-up prompt", {"|"}, true},
      {"no mark yet", {}, false},
      {"a line runs", {"|", "ls\r"}, false},
      {"a line ran", {"|", "ls\r", "|"}, true},
      {"two lines ran", {"|", "ls\r", "|", "pwd\r", "|"}, true},
      // A judged line that is not one line of text, or is typed before the
      // shell prompts, may leave text in the line or run more.
      {"typed without Enter", {"|", "ls", "|"}, false},
      {"two lines in one write", {"|", "a\rb\r", "|"}, false},
      {"a control key", {"|", "\x0c\r", "|"}, false},
      {"typed while a line ran", {"|", "ls\r", "pwd\r", "|"}, false},
      // Any other input may have changed the shell's own settings: the
      // prompt is never taken for empty again.
      {"the user ran a line", {"|", "!ls\r", "|"}, false},
      {"keys to a program", {"|", "python3\r", "!print(1)\r", "|", "ls\r", "|"}, false},
      {"a key at the prompt", {"|", "!x", "|", "ls\r", "|"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptState s;
    for (const std::string& step : c.steps) {
      if (step == "|") s.Mark();
      else if (step[0] == '!') s.Input(step.substr(1), InputSource::Other);
      else s.Input(step, InputSource::Judged);
    }
    EXPECT_EQ(s.Empty(), c.empty);
  }
}

}  // namespace
}  // namespace corvel::terminal
