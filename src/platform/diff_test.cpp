#include "platform/diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "platform/process.h"
#include "kit/temp_dir.h"

namespace corvel::platform {
namespace {


std::string withFinalNewline(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// GNU diff -u of the two texts, with the header lines in our form.
std::string gnuDiff(const testkit::TempDir& dir, const std::string& oldText, const std::string& newText) {
  Command cmd("diff", {"diff", "-u", dir.Write("old", withFinalNewline(oldText)), dir.Write("new", withFinalNewline(newText))});
  cmd.capture_stdout = true;
  auto st = cmd.Run();
  EXPECT_TRUE(st.has_value());
  std::string out = cmd.Stdout();
  if (out.empty()) return out;
  std::size_t second = out.find('\n', out.find('\n') + 1);
  return "--- a/f.txt\n+++ b/f.txt\n" + out.substr(second + 1);
}

std::string lines(std::initializer_list<int> numbers) {
  std::string s;
  for (int n : numbers) s += "line " + std::to_string(n) + "\n";
  return s;
}

std::string range(int from, int to) {
  std::string s;
  for (int n = from; n <= to; ++n) s += "line " + std::to_string(n) + "\n";
  return s;
}

// A rewritten source file: new statements, with braces and blank lines that
// both versions share in other places.
std::string rewrittenSource(int version, int statements) {
  std::string s;
  for (int i = 0; i < statements; ++i) {
    s += "  step(" + std::to_string(version) + ", " + std::to_string(i) + ");\n";
    if (i % 3 == 2) s += "}\n";
    if (i % 5 == 4) s += "\n";
  }
  return s;
}

TEST(UnifiedDiff, AgreesWithGnuDiff) {
  struct Case {
    const char* what;
    std::string oldText, newText;
  };
  const std::string twenty = range(1, 20);
  std::string middle = twenty;
  middle.replace(middle.find("line 10\n"), 8, "line ten\n");
  std::string farApart = range(1, 30);
  farApart.replace(farApart.find("line 2\n"), 7, "two\n");
  farApart.replace(farApart.find("line 25\n"), 8, "twenty-five\n");
  const std::vector<Case> cases = {
      {"insert at start", twenty, "new\n" + twenty},
      {"insert at end", twenty, twenty + "new\n"},
      {"delete all", twenty, ""},
      {"empty old", "", "a\nb\n"},
      {"change in middle", twenty, middle},
      {"two hunks far apart", range(1, 30), farApart},
      {"gap of 6 merges", range(1, 20), range(1, 4) + "x\n" + range(6, 11) + "y\n" + range(13, 20)},
      {"gap of 7 splits", range(1, 20), range(1, 4) + "x\n" + range(6, 12) + "y\n" + range(14, 20)},
      {"no final newline", "a\nb\nc", "a\nB\nc"},
      {"added line after one without newline", "a\nb", "a\nb\nc"},
      {"single lines", "a\n", "b\n"},
      {"block replaced", lines({1, 2, 3, 4, 5}), lines({1, 7, 8, 9, 5})},
      {"every line rewritten", range(1, 40), range(101, 140)},
      {"rewrite keeping shared lines", lines({1, 0, 2, 0, 3, 0, 4}), lines({5, 0, 6, 0, 7, 0, 8})},
      {"unique lines between moved ones", lines({1, 2, 3, 4, 5, 6}), lines({4, 9, 5, 6, 1, 2, 3})},
      {"shared first and last lines overlap", "a\na\na\n", "a\na\n"},
      {"the text again after itself", range(1, 5), range(1, 5) + range(1, 5)},
      {"shared ends around a middle rewrite", range(1, 10) + range(50, 60) + range(11, 20),
       range(1, 10) + range(70, 75) + range(11, 20)},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    auto got = UnifiedDiff(core::Context(), "f.txt", c.oldText, c.newText);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, gnuDiff(dir, c.oldText, c.newText)) << c.what;
  }
}

TEST(UnifiedDiff, EqualLinesGiveNothing) {
  EXPECT_EQ(UnifiedDiff(core::Context(), "f", "a\nb\n", "a\nb\n").value(), "");
  EXPECT_EQ(UnifiedDiff(core::Context(), "f", "", "").value(), "");
  // Only the final line feed differs: both are written with one.
  EXPECT_EQ(UnifiedDiff(core::Context(), "f", "a\nb", "a\nb\n").value(), "");
}

TEST(UnifiedDiff, EndedContextFails) {
  core::Context ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto got = UnifiedDiff(ctx, "f", "a\n", "b\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(core::ErrorKind::Canceled));

  // Large texts drawn from a few distinct lines keep the search busy for
  // long; the deadline stops it.
  std::mt19937 rng(7);
  std::string a, b;
  for (int i = 0; i < 200000; ++i) {
    a += static_cast<char>('a' + rng() % 4);
    a += '\n';
    b += static_cast<char>('a' + rng() % 4);
    b += '\n';
  }
  auto late = UnifiedDiff(core::Context().WithTimeout(std::chrono::milliseconds(20)), "f", a, b);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(core::ErrorKind::DeadlineExceeded));
}

int changedLines(const std::string& diff) {
  int count = 0;
  std::istringstream in(diff);
  std::string line;
  int header = 0;
  while (std::getline(in, line)) {
    if (header < 2) {
      ++header;
      continue;
    }
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) ++count;
  }
  return count;
}

// Applies the diff to oldText with `patch` and returns the result.
std::string patched(const testkit::TempDir& dir, const std::string& oldText, const std::string& diff) {
  std::string target = dir.Write("target", oldText);
  Command patch("patch", {"patch", "-s", "-i", dir.Write("p.diff", diff), target});
  patch.capture_stderr = true;
  auto st = patch.Run();
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st && st->Success()) << patch.Stderr() << diff;
  std::ifstream in(target, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string randomText(std::mt19937& rng, int n, int alphabet) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(1, static_cast<char>('a' + rng() % alphabet)) + "\n";
  return s;
}

// Random edits where several minimal diffs exist: the patch must apply with
// `patch` to give the new text, and change exactly as many lines as GNU
// diff does.
TEST(UnifiedDiff, RandomEditsApplyAndAreMinimal) {
  std::mt19937 rng(20261214);
  testkit::TempDir dir;
  for (int round = 0; round < 60; ++round) {
    std::string oldText = randomText(rng, static_cast<int>(rng() % 40), 4);
    std::string newText = randomText(rng, static_cast<int>(rng() % 40), 4);
    auto got = UnifiedDiff(core::Context(), "f.txt", oldText, newText);
    ASSERT_TRUE(got.has_value());
    std::string expected = gnuDiff(dir, oldText, newText);
    EXPECT_EQ(changedLines(*got), changedLines(expected)) << oldText << "----\n" << newText;
    if (got->empty()) {
      EXPECT_EQ(oldText, newText);
      continue;
    }
    EXPECT_EQ(patched(dir, oldText, *got), newText) << *got;
  }
}

// A rewrite that keeps braces and blank lines in other places: lines found
// many times on the other side are skipped inside rewritten stretches (as
// GNU diff does), which keeps the diff as small as GNU diff's.
TEST(UnifiedDiff, SourceRewrittenAroundSharedLines) {
  testkit::TempDir dir;
  for (int statements : {100, 2000}) {
    const std::string oldText = rewrittenSource(1, statements + statements / 5);
    const std::string newText = rewrittenSource(2, statements);
    auto got = UnifiedDiff(core::Context(), "f.txt", oldText, newText);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(changedLines(*got), changedLines(gnuDiff(dir, oldText, newText))) << statements;
    EXPECT_EQ(patched(dir, oldText, *got), newText);
  }
}

// Past its cost limit the search splits where it got to: the diff may
// change more lines than needed but still turns the old text into the new.
TEST(UnifiedDiff, CostLimitGivesAValidCoarserDiff) {
  std::mt19937 rng(99);
  testkit::TempDir dir;
  int coarser = 0;
  for (int round = 0; round < 12; ++round) {
    std::string oldText = randomText(rng, 150 + static_cast<int>(rng() % 100), 6);
    std::string newText = randomText(rng, 150 + static_cast<int>(rng() % 100), 6);
    auto got = UnifiedDiffWithCostLimit(core::Context(), "f.txt", oldText, newText, 3);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(patched(dir, oldText, *got), newText) << *got;
    const int minimal = changedLines(gnuDiff(dir, oldText, newText));
    EXPECT_GE(changedLines(*got), minimal);
    if (changedLines(*got) > minimal) ++coarser;
  }
  EXPECT_GT(coarser, 0) << "the cost limit never took effect";
}

}  // namespace
}  // namespace corvel::platform
