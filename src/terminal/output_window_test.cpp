#include "terminal/output_window.h"

#include <gtest/gtest.h>

namespace corvel::terminal {
namespace {

TEST(OutputWindow, ReadsByAbsoluteOffsets) {
  OutputWindow w(16);
  w.Append("hello ");
  w.Append("world");
  auto s = w.Read(0, 8192);
  EXPECT_EQ(s.bytes, "hello world");
  EXPECT_EQ(s.next, 11);
  // Past the end: empty, next is total.
  s = w.Read(99, 8192);
  EXPECT_EQ(s.bytes, "");
  EXPECT_EQ(s.next, 11);
  // Polling from next_offset continues without gaps or repeats.
  s = w.Read(0, 4);
  EXPECT_EQ(s.bytes, "hell");
  s = w.Read(s.next, 4);
  EXPECT_EQ(s.bytes, "o wo");
}

TEST(OutputWindow, OverflowKeepsTheLastBytesFromACharacterStart) {
  OutputWindow w(8);
  w.Append("abc\xC3\xA9");  // é is two bytes
  w.Append("defghij");
  EXPECT_EQ(w.Total(), 12);
  // The cut falls on "\xA9": the window starts after it.
  EXPECT_EQ(w.First(), 5);
  EXPECT_EQ(w.Bytes(), "defghij");
  auto s = w.Read(0, 100);  // older than the window: starts at First
  EXPECT_EQ(s.start, 5);
  EXPECT_EQ(s.bytes, "defghij");
  // More than the whole capacity at once.
  w.Append(std::string(20, 'q') + "END");
  EXPECT_EQ(w.Total(), 35);
  EXPECT_EQ(w.Bytes(), "qqqqqEND");
}

TEST(OutputWindow, NeverSplitsACharacter) {
  OutputWindow w;
  w.Append("a\xE2\x82\xAC" "b");  // a € b
  struct Case {
    std::int64_t offset, limit;
    std::string bytes;
    std::int64_t next;
  } cases[] = {
      {2, 100, "b", 5},           // inside € : starts at the next character
      {0, 2, "a", 1},             // a limit inside € ends before it
      {0, 4, "a\xE2\x82\xAC", 4},
  };
  for (const auto& c : cases) {
    auto s = w.Read(c.offset, c.limit);
    EXPECT_EQ(s.bytes, c.bytes) << c.offset << "," << c.limit;
    EXPECT_EQ(s.next, c.next) << c.offset << "," << c.limit;
  }
}

TEST(OutputWindow, HoldsBackAHalfWrittenCharacter) {
  OutputWindow w;
  w.Append("ok\xF0\x9F");  // first half of a four-byte emoji
  auto s = w.Read(0, 100);
  EXPECT_EQ(s.bytes, "ok");
  EXPECT_EQ(s.next, 2);
  w.Append("\x98\x80");
  s = w.Read(s.next, 100);
  EXPECT_EQ(s.bytes, "\xF0\x9F\x98\x80");
  // Invalid bytes pass through as they are.
  w.Append("\xFF");
  EXPECT_EQ(w.Read(6, 100).bytes, "\xFF");
  // A lead byte whose second byte is out of range is not held back.
  w.Append("\xE0\x80");
  EXPECT_EQ(w.Read(7, 100).bytes, "\xE0\x80");
}

}  // namespace
}  // namespace corvel::terminal
