/*
 * Checks the text helpers and LineSplitter against expected results, with inputs chosen at the
 * edges: empty text, the extremes of a duration, invalid and cut-short bytes. The table tests walk
 * their rows and compare, some adding the text to the message so that a failing row can be found.
 * The LineSplitter test instead takes one object through a sequence, so its steps depend on their
 * order.
 */
#include "core/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace corvel::core {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  // The NUL case passes its length because a C string would end at once. "\xff" is split from "a",
  // which would otherwise be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xed\xa0\x80", R"("\xffa\xed\xa0\x80")"},
      {"café ☺ 😀 \xEF\xBF\xBD", "\"café ☺ 😀 \xEF\xBF\xBD\""},
      {"\u00a0\u00ad\u2028\u200b\ufeff", R"("\u00a0\u00ad\u2028\u200b\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\u0085", R"("\u0085")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Text, Seconds) {
  // 59999ms and 999ms pin the cut towards zero; rounding would give 1m0s and 1s.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},     {45s, "45s"},           {65s, "1m5s"},  {2h + 7s, "2h0m7s"},
      {1h, "1h0m0s"}, {59999ms, "59s"},       {999ms, "0s"},  {25h + 1min, "25h1m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Seconds(d), want);
}

TEST(Text, DurationText) {
  using std::chrono::nanoseconds;
  // The last two rows differ by one nanosecond in magnitude, because the negative range reaches
  // one further. 8m0.000000001s shows that zeros inside a fraction stay.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {250300us, "250.3ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {2min + 3500ms, "2m3.5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want);
}

TEST(Text, RunesAndInvalidBytes) {
  // Both results are checked per input since they must agree: an invalid byte counts once and
  // yields one U+FFFD.
  struct Case {
    std::string in;
    std::size_t runes;
    std::string valid;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"é☺😀", 3, "é☺😀"},
      {"\xc0\xaf", 2, fffd + fffd},                  // overlong
      {"\xed\xa0\x80", 3, fffd + fffd + fffd},       // surrogate
      {"a\xe2\x82", 3, "a" + fffd + fffd},           // cut short
      {"\xf4\x90\x80\x80", 4, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", 1, "\xf4\x8f\xbf\xbf"},         // U+10FFFF itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountRunes(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
  }
  EXPECT_EQ(DecodeRune("😀x").rune, U'😀');
  EXPECT_EQ(DecodeRune("😀x").size, 4u);
  EXPECT_EQ(DecodeRune("").size, 0u);
}

// Unicode spaces go from both ends; an invalid or cut-short sequence at an
// end is not space and stays, as does everything between the ends.
TEST(Text, TrimSpace) {
  // "a\xE3\x80 " loses its blank only: the two bytes before it begin U+3000 but are not a whole
  // space.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\v\f ", ""},
      {"\xC2\xA0\xE3\x80\x80", ""},
      {"  a b  ", "a b"},
      {"\xE2\x80\x83word\xE2\x80\xA9\xC2\x85", "word"},
      {"a\xE3\x80 ", "a\xE3\x80"},
      {" \x80", "\x80"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"x\xA0 ", "x\xA0"},
      {"\xE3\x80\x80\xE3\x80\x80x\xE3\x80", "x\xE3\x80"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
  // A long text is trimmed at its ends only, in place.
  const std::string big = "  " + std::string(5u << 20, 'z') + "\n";
  const std::string_view trimmed = TrimSpace(big);
  // Same address, two bytes in: the result is a view of big, not a copy.
  EXPECT_EQ(trimmed.data(), big.data() + 2);
  EXPECT_EQ(trimmed.size(), 5u << 20);
}

TEST(Text, FormEscapeKeepsOnlyUnreservedASCII) {
  EXPECT_EQ(FormEscape("a-b_c.d~e é/"), "a-b_c.d~e+%C3%A9%2F");
  // A literal plus must be escaped, or it would read back as a blank.
  EXPECT_EQ(FormEscape("Z9+&=%\x7f"), "Z9%2B%26%3D%25%7F");
  EXPECT_EQ(FormEscape(""), "");
}

TEST(Text, AsciiCase) {
  // É is two bytes outside A to Z, so it keeps its case.
  EXPECT_EQ(ToLowerAscii("MiXed-É"), "mixed-É");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abd"));
  EXPECT_FALSE(EqualFoldAscii("abc", "ab"));
}

}  // namespace
}  // namespace corvel::core

namespace corvel::core {
namespace {

TEST(LineSplitter, CutsChunkedInputIntoLines) {
  LineSplitter lines(8);
  std::vector<std::string> seen;
  // Copies the line, because the view points into the splitter's buffer, which changes after the
  // call.
  auto keep = [&](std::string_view line) {
    seen.emplace_back(line);
    return true;
  };
  // Lines cut anywhere between chunks, "\r\n" and bare "\n", an empty line.
  for (std::string_view chunk : {"ab", "c\r", "\nde\n\nf", "gh\r\n", "tail\r"}) EXPECT_TRUE(lines.Feed(chunk, keep));
  EXPECT_THAT(seen, ::testing::ElementsAre("abc", "de", "", "fgh"));
  // The "\r" was held back in case a "\n" followed; taking the rest drops it and empties the
  // buffer.
  EXPECT_EQ(lines.TakeRest(), "tail");
  EXPECT_EQ(lines.TakeRest(), "");

  // The handler stops it: the rest of that chunk is dropped.
  seen.clear();
  EXPECT_FALSE(lines.Feed("x\ny\n", [&](std::string_view line) {
    seen.emplace_back(line);
    return false;
  }));
  EXPECT_FALSE(lines.overLimit());
  EXPECT_THAT(seen, ::testing::ElementsAre("x"));
  EXPECT_EQ(lines.TakeRest(), "");

  // Past the limit, finished or not.
  EXPECT_FALSE(lines.Feed("123456789\n", keep));
  EXPECT_TRUE(lines.overLimit());
  // A new splitter, since overLimit stays true on the first. Eight bytes fit the limit while
  // waiting; the ninth breaks it.
  LineSplitter unfinished(8);
  EXPECT_TRUE(unfinished.Feed("12345678", keep));
  EXPECT_FALSE(unfinished.Feed("9", keep));
  EXPECT_TRUE(unfinished.overLimit());
}

}  // namespace
}  // namespace corvel::core
