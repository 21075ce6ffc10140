#include "agent/workspace_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutside = "The path is outside the workspace";

// A workspace "proj" beside a folder "Proj" and a folder "outside", with
// links pointing in and out.
class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.Write("proj/a.txt", "a\n");
    tmp.Write("proj/sub/b.txt", "b\n");
    tmp.Write("proj/..notes", "n\n");
    tmp.Write("Proj/a.txt", "other\n");
    tmp.Write("outside/secret.txt", "s\n");
    fs::create_directory_symlink(tmp / "proj/sub", tmp / "proj/in");
    fs::create_directory_symlink(tmp / "outside", tmp / "proj/out");
    fs::create_symlink(tmp / "outside/new.txt", tmp / "proj/dangling-out");
    fs::create_symlink("sub/new.txt", tmp / "proj/dangling-in");
    fs::create_symlink("loop", tmp / "proj/loop");
    root = tmp / "proj";
  }

  testkit::TempDir tmp;
  std::string root;
};

TEST_F(WorkspacePathTest, ResolvesInsideAndRefusesEscapes) {
  struct Case {
    std::string path;
    std::string want;  // resolved path, or the error message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a.txt", root + "/a.txt", true},
      {"./sub//../a.txt", root + "/a.txt", true},
      {root + "/sub/b.txt", root + "/sub/b.txt", true},
      {"new.txt", root + "/new.txt", true},  // not there yet: checked by its folder
      {"..notes", root + "/..notes", true},
      {"..\\x", root + "/..\\x", true},      // a backslash is part of a name here
      {".", root, true},
      {"in/b.txt", root + "/sub/b.txt", true},  // a link within the workspace
      {"dangling-in", root + "/sub/new.txt", true},
      {"../outside/secret.txt", kOutside, false},
      {"../x", kOutside, false},
      {"../nowhere/x", kOutside, false},  // outside even where nothing exists
      {"..", kOutside, false},
      {tmp / "outside/secret.txt", kOutside, false},
      {tmp / "Proj/a.txt", kOutside, false},  // names differ by letter case only
      {"out", kOutside, false},
      {"out/secret.txt", kOutside, false},
      {"out/new.txt", kOutside, false},
      {"dangling-out", kOutside, false},  // creating through it would land outside
      {"", "Missing path", false},
  };
  for (const auto& c : cases) {
    auto got = WorkspacePath(root, c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }
}

TEST_F(WorkspacePathTest, FileSystemErrorsPassThrough) {
  // A file in a folder that does not exist: the folder cannot be resolved.
  auto missing = WorkspacePath(root, "nowhere/x.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::NotFound)) << missing.error().Message();
  EXPECT_NE(missing.error().Message(), kOutside);

  auto loop = WorkspacePath(root, "loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Message().find("too many levels of symbolic links"), std::string::npos)
      << loop.error().Message();
}

TEST_F(WorkspacePathTest, RootGivenThroughALink) {
  fs::create_directory_symlink(root, tmp / "alias");
  auto got = WorkspacePath(tmp / "alias", "a.txt");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, root + "/a.txt");
  EXPECT_EQ(WorkspacePath(tmp / "alias", "../outside/secret.txt").error().Message(), kOutside);
}

TEST(CleanPath, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},        {"a//b/./c/", "a/b/c"}, {"/a/../..", "/"},
      {"../a/..", ".."},  {"a/../../b", "../b"}, {"/x/y/../z", "/x/z"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(FileText, AcceptsOnlySmallRegularUTF8Files) {
  testkit::TempDir tmp;
  const std::string exact(maxTextFile - 2, 'x');
  struct Case {
    std::string name;
    std::string content;
    const char* err;  // nullptr: readable
  };
  const std::vector<Case> cases = {
      {"empty", "", nullptr},
      {"exact", exact + "é", nullptr},  // 1 MiB with a two-byte character last
      {"over", std::string(maxTextFile + 1, 'x'), "File is binary or larger than 1 MiB"},
      {"zero", std::string("ab\0cd", 5), "File is binary or larger than 1 MiB"},
      {"latin1", "caf\xe9\n", "File is binary or larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto got = fileText(tmp.Write(c.name, c.content));
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }

  EXPECT_EQ(fileText(tmp.path()).error().Message(), "Expected a regular text file");
  // A pipe with no writer is refused at once instead of blocking the read.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fileText(tmp / "fifo").error().Message(), "Expected a regular text file");
  auto missing = fileText(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::NotFound));
}

TEST(ReadLines, Windows) {
  const std::string three = "one\ntwo\nthree\n";
  struct Case {
    std::string text;
    long long offset, limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {three, 1, 2000, three},
      {three, 0, -1, three},  // offset 0 and a negative limit mean the defaults
      {three, 2, 0, "[Lines 2-3 of 3.]\ntwo\nthree\n"},
      {three, 1, 2, "[Lines 1-2 of 3.]\none\ntwo\n"},
      {three, 3, 1, "[Lines 3-3 of 3.]\nthree\n"},
      {three, 4, 10, "[The file has 3 lines; offset 4 is past its end.]"},
      {"a\nb", 2, 5, "[Lines 2-2 of 2.]\nb"},  // a last line without a line feed
      {"", 1, 2000, ""},
      {"", 2, 2000, "[The file has 0 lines; offset 2 is past its end.]"},
      {three, 2, 9'223'372'036'854'775'807LL, "[Lines 2-3 of 3.]\ntwo\nthree\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.text, c.offset, c.limit), c.want) << c.offset << "/" << c.limit;
}

}  // namespace
}  // namespace corvel::agent
