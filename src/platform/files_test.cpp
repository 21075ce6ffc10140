#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/temp_dir.h"

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

using testkit::FileMode;
using testkit::ReadFile;

class FilesTest : public ::testing::Test {
 protected:
  // Only the named files: no temporary file is left behind.
  void ExpectOnly(std::size_t count) {
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())), count);
  }
  testkit::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(FilesTest, WriteReplacesWithTheExactModeWhateverTheUmask) {
  const fs::path target = dir_ / "state.json";
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(WriteFileAtomic(target, "first"));
  EXPECT_EQ(FileMode(target), 0600u);
  ASSERT_TRUE(WriteFileAtomic(target, std::string("sec\0ond", 7), 0644));
  ::umask(old);
  EXPECT_EQ(ReadFile(target), std::string("sec\0ond", 7));
  EXPECT_EQ(FileMode(target), 0644u);
  ASSERT_TRUE(WriteFileAtomic(target, ""));
  EXPECT_EQ(ReadFile(target), "");
  ExpectOnly(1);
}

TEST_F(FilesTest, CreateKeepsWhatIsAlreadyThere) {
  const fs::path target = dir_ / "secret.key";
  ASSERT_TRUE(CreateFileAtomic(target, "winner"));
  ASSERT_TRUE(CreateFileAtomic(target, "loser"));
  EXPECT_EQ(ReadFile(target), "winner");
  EXPECT_EQ(FileMode(target), 0600u);
  ExpectOnly(1);
}

TEST_F(FilesTest, FailuresNameTheTargetAndLeaveNothing) {
  auto missing = WriteFileAtomic(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no/such"), std::string::npos) << missing.error().Message();
  fs::create_directory(dir_ / "folder");
  auto onFolder = WriteFileAtomic(dir_ / "folder", "x");
  ASSERT_FALSE(onFolder);
  EXPECT_NE(onFolder.error().Message().find("Unable to write"), std::string::npos) << onFolder.error().Message();
  ExpectOnly(1);
}

TEST_F(FilesTest, MakeFoldersCreatesMissingParentsAndRefusesAFile) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeFolders(deep));
  ASSERT_TRUE(MakeFolders(deep));  // already there
  EXPECT_EQ(FileMode(dir_ / "a"), 0700u);
  EXPECT_EQ(FileMode(deep), 0700u);
  // A relative path makes its first element too.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto relative = MakeFolders("x/y");
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "plain", "x"));
  auto onFile = MakeFolders(dir_ / "plain");
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Message(), "mkdir " + (dir_ / "plain").string() + ": not a directory");
  auto under = MakeFolders(dir_ / "plain" / "sub");
  ASSERT_FALSE(under);
  EXPECT_NE(under.error().Message().find("not a directory"), std::string::npos) << under.error().Message();
}

}  // namespace
}  // namespace corvel::platform
