/*
 * Runs the folder functions against a real directory tree that the fixture builds anew for each
 * test. The base holds ordinary folders, a hidden one, a file and two links, one staying inside
 * and one leading out, so listing and refusal are checked on the same layout. Expected paths are
 * built from the base path as it stands, while the functions return resolved ones, so the two
 * match only when the temporary directory's own path contains no links.
 */
#include "remoteapi/projects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/temp_dir.h"

namespace corvel::remoteapi {
namespace {

namespace fs = std::filesystem;

// base/ holding: b/ (with b/inner/), a/, .hidden/, file.txt, inside -> a,
// outside -> a folder beside the base.
class ProjectFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = top / "base";
    fs::create_directories(base / "b" / "inner");
    fs::create_directories(base / "a");
    fs::create_directories(base / ".hidden");
    fs::create_directories(top / "elsewhere");
    std::ofstream(base / "file.txt") << "x";
    fs::create_directory_symlink(base / "a", base / "inside");
    fs::create_directory_symlink(top / "elsewhere", base / "outside");
  }
  testkit::TempDir tmp;
  // Initialized from tmp, so it must stay declared after it.
  fs::path top{tmp.path()};
  fs::path base;
};

TEST_F(ProjectFoldersTest, ListsVisibleSubFoldersInsideTheBase) {
  auto listing = ProjectFolders(base.string(), "");
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(listing->Base, base.string());
  EXPECT_EQ(listing->Path, base.string());
  EXPECT_EQ(listing->Parent, "");
  EXPECT_EQ(listing->Separator, "/");
  // The link inside the base appears as its resolved folder; the link that
  // leads out, the hidden folder and the file do not.
  EXPECT_EQ(listing->Folders, (std::vector<std::string>{(base / "a").string(), (base / "a").string(),
                                                        (base / "b").string()}));

  auto sub = ProjectFolders(base.string(), "b");
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->Parent, base.string());
  EXPECT_EQ(sub->Folders, std::vector<std::string>{(base / "b" / "inner").string()});

  // An absolute path is accepted when it lies inside the base. The whole JSON text is compared,
  // which fixes the key order and shows that an empty list is written as [].
  auto empty = ProjectFolders(base.string(), (base / "b" / "inner").string());
  ASSERT_TRUE(empty);
  core::OrderedJson j = *empty;
  EXPECT_EQ(j.dump(), R"({"base":")" + base.string() + R"(","path":")" + (base / "b" / "inner").string() +
                          R"(","parent":")" + (base / "b").string() + R"(","separator":"/","folders":[]})");
}

TEST_F(ProjectFoldersTest, BaseReachedThroughALinkIsResolved) {
  fs::create_directory_symlink(base, top / "link");
  auto listing = ProjectFolders((top / "link").string(), "b");
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ(listing->Base, base.string());
  EXPECT_EQ(listing->Path, (base / "b").string());
}

TEST_F(ProjectFoldersTest, RefusesWhatIsNotAFolderInsideTheBase) {
  struct Case {
    std::string path;
    std::string error;  // "" for any platform error
  };
  // The first two climb out with "..", the third through a link, the fourth by an absolute path.
  // file.txt lies inside the base and fails only at the folder check. The text for a missing
  // folder comes from the platform, so it is not compared.
  for (const Case& c : {Case{"../elsewhere", "The path is outside the workspace"},
                        Case{"b/../../elsewhere", "The path is outside the workspace"},
                        Case{"outside", "The path is outside the workspace"},
                        Case{(top / "elsewhere").string(), "The path is outside the workspace"},
                        Case{"file.txt", "Choose a folder"}, Case{"missing", ""}}) {
    auto r = ProjectFolder(base.string(), c.path, false);
    ASSERT_FALSE(r) << c.path << " resolved to " << *r;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error) << c.path;
    }
  }
  // A base that does not exist fails while it is being resolved, before the path is looked at.
  EXPECT_FALSE(ProjectFolder((top / "no-base").string(), "", false));
}

TEST_F(ProjectFoldersTest, CreateMakesOneNewLevel) {
  auto made = ProjectFolder(base.string(), "new", true);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, (base / "new").string());
  EXPECT_TRUE(fs::is_directory(base / "new"));

  EXPECT_FALSE(ProjectFolder(base.string(), "new", true)) << "an existing folder is not made again";
  EXPECT_FALSE(ProjectFolder(base.string(), "absent/child", true)) << "parent missing";
  EXPECT_FALSE(fs::exists(base / "absent"));
  auto out = ProjectFolder(base.string(), "../escape", true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "The path is outside the workspace");
  // The refusal has to come before mkdir; an error raised after it would leave the folder behind.
  EXPECT_FALSE(fs::exists(top / "escape"));
}

}  // namespace
}  // namespace corvel::remoteapi
