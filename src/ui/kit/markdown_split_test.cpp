/*
 * Checks the splitter in two layers: whole inputs against the exact block lists they should give,
 * and the single-line matchers on accepted and rejected lines. The block cases run from a table
 * through splitMarkdown, and the small builders spell out the expected blocks. No widgets are
 * involved.
 */
#include "ui/kit/markdown_split.h"

#include <gtest/gtest.h>

namespace corvel::ui::kit {
namespace {

using Blocks = std::vector<MdBlock>;

MdBlock Text(std::string t) { return {"text", "", std::move(t)}; }
MdBlock Code(std::string lang, std::string t) { return {"code", std::move(lang), std::move(t)}; }
// The text comes first here, unlike in Code, because most formulas leave lang empty and just an
// unclosed one passes "open".
MdBlock Math(std::string t, std::string lang = "") { return {"math", std::move(lang), std::move(t)}; }
MdBlock Table(std::string t) { return {"table", "", std::move(t)}; }


TEST(MarkdownSplit, BlocksOfTheParser) {
  struct Case {
    std::string in;
    Blocks want;
  };
  // Near misses sit beside the matches: single dashes under "a | b" leave plain text, and "$$" in
  // mid-sentence opens no formula. A trailing newline in an unclosed fence survives as an empty
  // last body line.
  const std::vector<Case> cases = {
      {"", {}},
      {"para one\nstill one\n\npara two", {Text("para one\nstill one"), Text("para two")}},
      {"```go\nfunc x() {}\n", {Code("go", "func x() {}\n")}},
      {"```go\nfunc x() {}", {Code("go", "func x() {}")}},
      {"````json\n{}\n```js\nafter", {Code("json", "{}"), Text("after")}},
      {"~~~ js\nx\n```\ny\n~~~", {Code("js", "x\n```\ny")}},
      {"- item\n  ```sh\n  ls\n    -l\n  ```", {Text("- item"), Code("sh", "ls\n  -l")}},
      {"$$x$$", {Math("x")}},
      {"$$ a\nb $$ tail\nnext", {Math("a\nb"), Text("next")}},
      {"\\[ y \\]", {Math("y")}},
      {"$$\nx", {Math("x", "open")}},
      {"The sum $$x$$ here", {Text("The sum $$x$$ here")}},
      {"a | b\n- | -\nc | d", {Text("a | b\n- | -\nc | d")}},
      {"a | b\n--- | ---\nc | d\n\nafter", {Table("a | b\nc | d"), Text("after")}},
      {"|a|b|\n|:--:|--|\n|c|d|\nplain", {Table("|a|b|\n|c|d|"), Text("plain")}},
      {"#hashtag\nmore", {Text("#hashtag"), Text("more")}},
      {"# Title\nbody", {Text("# Title"), Text("body")}},
      {"- a\n\n- b", {Text("- a\n\n- b")}},
      {"plain\n\n- b", {Text("plain"), Text("- b")}},
      {"- a\n\n  continued", {Text("- a\n\n  continued")}},
      {"text\r\n```\r\ncode\r\n```\r\n", {Text("text\r"), Code("", "code\r")}},
  };
  // The input is printed on failure, since the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(splitMarkdown(c.in), c.want) << c.in;
}

TEST(MarkdownSplit, LinePatterns) {
  ListItem item;
  ASSERT_TRUE(matchListItem("  12) twelve", &item));
  EXPECT_EQ(item.indent, "  ");
  EXPECT_EQ(item.marker, "12)");
  EXPECT_EQ(item.text, "twelve");
  // The item's text may be empty as long as whitespace follows the marker.
  EXPECT_TRUE(matchListItem("- "));
  EXPECT_FALSE(matchListItem("-x"));
  EXPECT_FALSE(matchListItem("1.5 x"));
  EXPECT_FALSE(matchListItem("a. x"));

  EXPECT_TRUE(matchTableDelimiterRow("--|--"));
  EXPECT_TRUE(matchTableDelimiterRow(" | :--: | ---: |"));
  EXPECT_FALSE(matchTableDelimiterRow("-|-"));
  EXPECT_FALSE(matchTableDelimiterRow("|"));
  // With the outer bar removed, "-- | " still holds a second, blank cell, and that fails the row.
  EXPECT_FALSE(matchTableDelimiterRow("-- | |"));

  std::string_view text;
  EXPECT_EQ(matchHeading("# Heading ##", &text), 1);
  EXPECT_EQ(text, "Heading");
  EXPECT_EQ(matchHeading("###### six", &text), 6);
  EXPECT_EQ(matchHeading("####### seven"), 0);
  EXPECT_EQ(matchHeading("#hashtag"), 0);

  EXPECT_TRUE(matchRule("---"));
  EXPECT_TRUE(matchRule(" * - _ "));
  EXPECT_FALSE(matchRule("--"));
  EXPECT_FALSE(matchRule("--a"));
}

}  // namespace
}  // namespace corvel::ui::kit
