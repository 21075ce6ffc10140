#include "agent/output_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel::agent {
namespace {

TEST(OutputBuffer, SmallOutputComesBackWhole) {
  outputBuffer b;
  EXPECT_EQ(b.Write("hello "), 6u);
  EXPECT_EQ(b.Write("wörld\xff"), 7u);  // nothing dropped: bytes kept as written
  EXPECT_EQ(b.String(), "hello wörld\xff");
}

TEST(OutputBuffer, ThreeMebibytesKeepHeadAndTail) {
  // 3 MiB in 64 KiB chunks, each chunk filled with its own letter.
  constexpr std::size_t chunk = 64 * 1024, total = 3 * 1024 * 1024;
  outputBuffer b;
  for (std::size_t i = 0; i < total / chunk; ++i) {
    EXPECT_EQ(b.Write(std::string(chunk, static_cast<char>('A' + i % 26))), chunk);
  }
  EXPECT_EQ(b.Total(), static_cast<long long>(total));
  const std::string marker = "\n…[2097152 bytes not kept]…\n";
  const std::string got = b.String();
  ASSERT_EQ(got.size(), 512 * 1024 + marker.size() + 512 * 1024);
  EXPECT_EQ(got.front(), 'A');
  EXPECT_EQ(got[512 * 1024 - 1], 'H');  // the eighth chunk ends the head
  EXPECT_EQ(got.substr(512 * 1024, marker.size()), marker);
  EXPECT_EQ(got[512 * 1024 + marker.size()], static_cast<char>('A' + 40 % 26));  // chunk 40 of 48 starts the tail
  EXPECT_EQ(got.back(), static_cast<char>('A' + 47 % 26));

  // What the model sees with the default budget of 10,000 tokens.
  const std::string shown = headAndTail(got, 10'000);
  const std::string cut = "\n…[" + std::to_string(got.size() - 40'000) +
                          " bytes omitted; filter the output or raise max_output_tokens]…\n";
  EXPECT_EQ(shown, got.substr(0, 20'000) + cut + got.substr(got.size() - 20'000));
}

TEST(OutputBuffer, CharactersCutByTheDropAreRemoved) {
  outputBuffer b;
  // "é" straddles the end of the head; "€" loses its first byte when the
  // tail is trimmed.
  b.Write(std::string(outputBuffer::headLimit - 1, 'h') + "é");
  b.Write(std::string(600 * 1024 - 2, 't'));
  b.Write("€" + std::string(512 * 1024 - 2, 'z'));
  const std::string got = b.String();
  EXPECT_EQ(got.substr(0, outputBuffer::headLimit - 1), std::string(outputBuffer::headLimit - 1, 'h'));
  EXPECT_EQ(got.substr(outputBuffer::headLimit - 1, 5), "\n…[");
  EXPECT_EQ(got.find('\xc3'), std::string::npos);
  EXPECT_EQ(got.find('\x82'), std::string::npos);
  EXPECT_NE(got.find("…[614400 bytes not kept]…\nzzz"), std::string::npos);
}

TEST(HeadAndTail, CutsAtTheBudget) {
  struct Case {
    std::string text;
    long long budget;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0123456789", 3, "0123456789"},  // 12 bytes of budget hold it
      {"01234567", 2, "01234567"},      // exactly full
      {"0123456789", 2, "0123\n…[2 bytes omitted; filter the output or raise max_output_tokens]…\n6789"},
      // "é" and "ü" cut at the edges of the two pieces are dropped.
      {"abcé" + std::string(20, '-') + "üxyz", 2, "abc\n…[22 bytes omitted; filter the output or raise max_output_tokens]…\nxyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(headAndTail(c.text, c.budget), c.want) << c.text;
}

}  // namespace
}  // namespace corvel::agent
