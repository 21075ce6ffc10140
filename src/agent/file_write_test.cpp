#include "agent/file_write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A write through a path the fence resolved, after a folder on it was
// swapped for a link to a folder outside: the write fails, and nothing
// lands in the outside folder or is left there.
TEST(FileWriteTest, AFolderSwappedForALinkAfterTheCheckTakesNothingOutside) {
  struct Case {
    std::string name;
    std::string file;  // under the swapped folder "d"
    std::function<core::Status(const std::string&)> write;
  };
  const std::vector<Case> cases = {
      {"create", "f", [](const std::string& p) { return createFileExclusive(p, "new\n"); }},
      {"create with folders", "deeper/f", [](const std::string& p) { return createFileWithFolders(p, "new\n"); }},
      {"replace", "f", [](const std::string& p) { return replaceFileContent(p, "new\n"); }},
      {"remove", "f", [](const std::string& p) { return removeFile(p); }},
  };
  for (const Case& c : cases) {
    testkit::TempDir ws, outside;
    ws.Write("d/f", "inside\n");
    outside.Write("f", "outside\n");
    const std::string path = ws / ("d/" + c.file);
    fs::rename(ws / "d", ws / "d.real");
    fs::create_directory_symlink(outside.path(), ws / "d");

    EXPECT_FALSE(c.write(path)) << c.name;
    EXPECT_EQ(entries(outside.path()), std::vector<std::string>{"f"}) << c.name;
    EXPECT_EQ(outside.Read("f"), "outside\n") << c.name;
  }
}

// The same with another process's swap racing the writes: a folder and a
// link to a folder outside trade names as fast as they can while 200 files
// are created through the folder's name.
TEST(FileWriteTest, NewFilesNeverLandOutsideWhileAFolderAndALinkTradePlaces) {
  testkit::TempDir ws, outside;
  fs::create_directories(ws / "d");
  fs::create_directory_symlink(outside.path(), ws / "swap");
  std::atomic<bool> done{false};
  std::jthread swapper([&] {
    const std::string a = ws / "d", b = ws / "swap";
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 200; ++i) (void)createFileExclusive(ws / ("d/f" + std::to_string(i)), "x\n");
  done = true;
  swapper.join();
  EXPECT_TRUE(entries(outside.path()).empty());
}

// Any name the folder takes can be created and replaced, up to the longest
// one, and no temporary file is left beside it.
TEST(FileWriteTest, NamesUpToTheLongestTheFolderTakesAreWritten) {
  testkit::TempDir ws;
  const long longest = ::pathconf(ws.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, 30);
  for (const long size : {longest - 30, longest - 21, longest - 1, longest}) {
    SCOPED_TRACE(size);
    const std::string path = ws / std::string(std::size_t(size), 'n');
    ASSERT_TRUE(createFileExclusive(path, "one\n").has_value()) << path;
    auto replaced = replaceFileContent(path, "two\n");
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
    fs::remove(path);
  }
  EXPECT_TRUE(entries(ws.path()).empty());
}

}  // namespace
}  // namespace corvel::agent
