/*
 * Builds a real folder tree with a link and a plain file in it, runs the walk over a table of
 * paths and compares the error texts, then creates a file through the descriptor that
 * OpenEntryNoLinks returns.
 */
#include "platform/no_links.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/temp_dir.h"

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenFolderNoLinks, WalksRealFoldersOnlyAndMakesWhatIsMissing) {
  testkit::TempDir root, outside;
  fs::create_directories(root / "a/b");
  // The link leads to a real folder, so a walk that followed it would succeed.
  fs::create_directory_symlink(outside.path(), root / "a/link");
  root.Write("a/file", "");

  struct Case {
    std::string path;
    bool make;
    std::string error;  // "" for success
  };
  // The rows with `make` on "a/link/x" and "a/file/x" check that the walk stops at the bad element
  // before making anything; the "-sibling" row shares the root's text as a prefix without lying
  // under it.
  const std::vector<Case> cases = {
      {root.path(), false, ""},
      {root / "a/b", false, ""},
      {root / "a/link", false, root / "a/link" + ": a link or a file stands where a folder was checked"},
      {root / "a/link/x", true, root / "a/link" + ": a link or a file stands where a folder was checked"},
      {root / "a/file/x", true, root / "a/file" + ": a link or a file stands where a folder was checked"},
      {root / "a/missing", false, "open " + root / "a/missing" + ": no such file or directory"},
      {root / "a/new/deeper", true, ""},
      {outside.path(), false, "The path is outside the folder"},
      {root.path() + "-sibling", false, "The path is outside the folder"},
  };
  for (const Case& c : cases) {
    auto got = OpenFolderNoLinks(root.path(), c.path, c.make);
    EXPECT_EQ(got ? std::string() : got.error().Message(), c.error) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(root / "a/new/deeper"));
  // Had "a/link/x" been followed, a folder "x" would now stand here.
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // What is done through the descriptor happens in that folder.
  auto entry = OpenEntryNoLinks("/", root / "a/b/made.txt");
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->name, "made.txt");
  Fd made(::openat(entry->folder.fd, entry->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_GE(made.fd, 0);
  EXPECT_TRUE(fs::exists(root / "a/b/made.txt"));
}

}  // namespace
}  // namespace corvel::platform
