#include "terminal/prompt.h"

#include <gtest/gtest.h>

namespace corvel::terminal {
namespace {

// Marks are taken out wherever reads cut them; anything else passes whole.
TEST(PromptMarks, TakesWholeMarksOutOfTheOutput) {
  const std::string mark0 = "\x1b]7701;s3cr3t;0;0\a", mark1 = "\x1b]7701;s3cr3t;1;12\a";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string out;
    std::vector<PromptMark> marks;
  };
  const std::string stream = "a" + mark0 + "b\x1b[?2004h$ " + mark1;
  const std::vector<PromptMark> both = {{false, 0}, {true, 12}};
  std::vector<Case> cases = {
      {"in one read", {stream}, "ab\x1b[?2004h$ ", both},
      {"another secret passes", {"x\x1b]7701;other;0;0\ay"}, "x\x1b]7701;other;0;0\ay", {}},
      {"a bad flag passes", {"\x1b]7701;s3cr3t;2;0\a"}, "\x1b]7701;s3cr3t;2;0\a", {}},
      {"no count passes", {"\x1b]7701;s3cr3t;0;\a"}, "\x1b]7701;s3cr3t;0;\a", {}},
      {"an unended mark passes", {"\x1b]7701;s3cr3t;0;1x"}, "\x1b]7701;s3cr3t;0;1x", {}},
      {"a lone escape at the end waits", {"ab\x1b"}, "ab", {}},
  };
  // The same stream cut at every byte.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    cases.push_back({"cut", {stream.substr(0, cut), stream.substr(cut)}, "ab\x1b[?2004h$ ", both});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptMarks marks("s3cr3t", "/nowhere/answers");
    std::string out;
    std::vector<PromptMark> seen;
    for (const auto& r : c.reads) marks.Filter(r, out, seen);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(seen, c.marks);
  }
}

// How marks and input move the prompt state; a step is a mark ("0", "1"
// pending, "s" stale), an answer ('?' + bytes) or typed input (anything else).
TEST(PromptState, EmptyOnlyAfterACleanMarkWithNothingTypedSince) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool empty;
  };
  const Case cases[] = {
      {"start-up prompt", {"0"}, true},
      {"input was pending", {"1"}, false},
      {"answers not yet cleared", {"s"}, false},
      {"a command ran", {"0", "ls\r", "0"}, true},
      {"typed without Enter", {"0", "ls"}, false},
      {"typed, then entered", {"0", "l", "s", "\r", "0"}, true},
      {"typed while a command ran", {"0", "python3\r", "print(1)\r", "0"}, false},
      {"one more command after that", {"0", "cat\r", "x", "0", "ls\r", "0"}, true},
      {"two lines in one write", {"0", "a\rb\r", "0"}, false},
      {"a control key", {"0", "\x0c"}, false},
      {"answers the shell cleared", {"0", "cat q\r", "?\x1b[1;1R", "0"}, true},
      {"an answer at the prompt", {"0", "?\x1b[1;1R"}, false},
      {"no mark yet", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptState s;
    for (const std::string& step : c.steps) {
      if (step == "0" || step == "1" || step == "s") s.Mark(step == "1", step == "s");
      else if (step[0] == '?') s.Input(step.substr(1), /*answer=*/true);
      else s.Input(step);
    }
    EXPECT_EQ(s.Empty(), c.empty);
  }
}

}  // namespace
}  // namespace corvel::terminal
