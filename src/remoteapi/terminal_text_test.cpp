/*
 * Feeds raw terminal output to PlainTerminal and compares the text that remains.
 */
#include "remoteapi/terminal_text.h"

#include <gtest/gtest.h>

namespace corvel::remoteapi {
namespace {

TEST(PlainTerminal, RemovesSequencesAndKeepsWhatCarriageReturnsLeave) {
  // One literal is split after \x07 because the "a" of "after" would otherwise be read as part of
  // the hex escape.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"50%\r75%\r100%\r\n", "100%\n"},
      {"a\rb\r", "b"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]2;t\x1b\\x\x1b(Bq\x1b=", "xq"},
      {"abc\bd", "abcd"},
      {"one\r\ntwo\tcol\n\xFF", "one\ntwo\tcol\n\xEF\xBF\xBD"},
      {"\x1b[?2004h$ ls\x7f", "$ ls\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainTerminal(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace corvel::remoteapi
