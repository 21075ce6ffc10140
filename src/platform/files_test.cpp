#include "platform/files.h"
#include "platform/partial_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/temp_dir.h"
#include "platform/process.h"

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

// Pieces from the descriptor's offset on, up to the limit; a read that
// fails names the path.
TEST_F(FilesTest, ReadPiecesStopsAtTheLimitOrTheEnd) {
  const fs::path target = dir_ / "data";
  const std::string content = std::string(70 * 1024, 'a') + "tail";
  ASSERT_TRUE(WriteFileAtomic(target, content));
  struct Case {
    std::uint64_t limit;
    off_t from;
    std::string want;
  };
  for (const Case& c : {Case{UINT64_MAX, 0, content}, Case{5, 0, "aaaaa"}, Case{UINT64_MAX, 70 * 1024, "tail"},
                        Case{0, 0, ""}}) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.from, SEEK_SET), c.from);
    std::string got;
    std::size_t pieces = 0;
    EXPECT_TRUE(ReadPieces(fd, target, c.limit, [&](std::string_view p) {
      got += p;
      ++pieces;
    }));
    ::close(fd);
    EXPECT_EQ(got, c.want) << c.limit << " from " << c.from;
    EXPECT_LE(pieces, 2u);
  }
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto failed = ReadPieces(folder, dir_, UINT64_MAX, [](std::string_view) {});
  ::close(folder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("read " + dir_.string() + ": ", 0), 0u) << failed.error().Message();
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

// Whether a desktop program that started at or before `t` runs on this
// machine (the developer's own, say): the sweep keeps a recent partial file
// that such a program may still be writing.
bool DesktopRunningSince(std::time_t t) {
  std::ifstream stat("/proc/stat");
  std::time_t boot = 0;
  for (std::string key; stat >> key;) {
    if (key == "btime") {
      stat >> boot;
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& p : ProcessTable()) {
    if (!p.Live() || p.pid == ::getpid()) continue;
    const std::string proc = "/proc/" + std::to_string(p.pid);
    std::error_code ec;
    std::string exe = fs::read_symlink(proc + "/exe", ec).filename();
    if (ec) continue;
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    if (exe != "corvel" || name == "corvel-guardian") continue;
    if (boot == 0 || ticks <= 0 || boot + std::time_t(p.start / static_cast<unsigned long long>(ticks)) <= t) {
      return true;
    }
  }
  return false;
}

TEST_F(FilesTest, TheStartSweepRemovesOnlyPartialFilesThatNoWriterHolds) {
  using namespace std::chrono_literals;
  // Ages from now; a file this process changed is younger than it.
  const std::chrono::minutes hours2 = -2h, minutes50 = -50min, now = 0min;
  struct Case {
    std::string path;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      {"a/b/.corvel-upload-1", hours2, true},
      // Its writer ended: no program that may write here was running then.
      {".corvel-sync-aB3xYz", minutes50, true},
      {"tmp/.corvel-attach-0123456789ab", hours2, true},
      // Changed since this process started: a writer of this process.
      {"tmp/.corvel-attach-ba9876543210", now, false},
      {"old.txt", hours2, false},
      {".git/.corvel-upload-2", hours2, false},
  };
  std::size_t removable = 0;
  for (auto& c : cases) {
    const fs::path p = dir_ / c.path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "part";
    fs::last_write_time(p, fs::file_time_type::clock::now() + c.age);
    // A desktop that runs on this machine since before a recent file keeps it.
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (c.removed && c.age > -1h && DesktopRunningSince(st.st_mtime)) c.removed = false;
    removable += c.removed;
  }
  // A link and a folder of a partial file's name are not files to remove.
  fs::create_symlink(dir_ / "old.txt", dir_ / ".corvel-upload-link");
  fs::create_directories(dir_ / ".corvel-sync-folder");

  EXPECT_EQ(SweepPartialFiles(dir_.string()), removable);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".corvel-upload-link"));
  EXPECT_TRUE(fs::is_directory(dir_ / ".corvel-sync-folder"));

  // A stop requested before the walk leaves everything.
  std::ofstream(dir_ / ".corvel-upload-3") << "part";
  fs::last_write_time(dir_ / ".corvel-upload-3", fs::file_time_type::clock::now() + hours2);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(SweepPartialFiles(dir_.string(), stop.get_token()), 0u);
  EXPECT_TRUE(fs::exists(dir_ / ".corvel-upload-3"));
}

TEST_F(FilesTest, APartialFileNamingItsWriterGoesOnceThatWriterIsGone) {
  using namespace std::chrono_literals;
  // A writer that has ended, killed as a copy may be.
  Command child("sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(child.Run());
  const std::string gone = std::to_string(child.Pid());
  const std::string self = PartialFilePrefix("sync");
  ASSERT_EQ(self, ".corvel-sync-" + std::to_string(::getpid()) + "-");
  struct Case {
    std::string name;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      // However young, and whatever else runs: its writer has ended.
      {".corvel-sync-" + gone + "-aB3xYz", 0min, true},
      {".corvel-upload-" + gone + "-123", 0min, true},
      // This process writes it.
      {self + "aB3xYz", 0min, false},
      {PartialFilePrefix("attach") + "0123456789ab", 0min, false},
      // Changed before this process started: an earlier writer with the
      // same id.
      {self + "old", -2h, true},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / "a" / c.name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "part";
    fs::last_write_time(p, fs::file_time_type::clock::now() + c.age);
  }
  EXPECT_EQ(SweepPartialFiles(dir_.string()), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / "a" / c.name), !c.removed) << c.name;
  // The scan's own check decides alike.
  EXPECT_FALSE(RemoveStalePartial((dir_ / "a" / (self + "aB3xYz")).string()));
  fs::create_directories(dir_ / "b");
  std::ofstream(dir_ / "b" / (".corvel-sync-" + gone + "-x")) << "part";
  EXPECT_TRUE(RemoveStalePartial((dir_ / "b" / (".corvel-sync-" + gone + "-x")).string()));
}

}  // namespace
}  // namespace corvel::platform
