/*
 * Checks the path rules, the folder scan and the manifest against real temporary folders. Two scan
 * tests make their folder a repository with the `git` command, which must be installed; the others
 * have no `.git` and so exercise the plain walk. Results are judged by what was listed and, in
 * places, by what is left on disk.
 */
#include "projectsync/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kit/temp_dir.h"

namespace corvel::projectsync {
namespace {

using testkit::TempDir;

TEST(Excluded, SecretsAndGeneratedFoldersStayOut) {
  for (const char* p : {"src/.env.production", "keys/Server.KEY", "a/id_rsa", "a/b/token", ".env", "x/.ssh/config",
                        "node_modules/x.js", "a/.venv/bin/python", "cert.P12", ".home/notes", ".git/index.lock",
                        ".git/refs/heads/main.lock", "a\\.aws\\credentials", ".git/hooks/pre-commit",
                        "vendor/lib/.git/hooks/post-checkout", "src/.corvel-sync-a1b2c3", ".corvel-upload-123"}) {
    EXPECT_TRUE(excluded(p)) << p;
  }
  // Near misses: `a/tokens` is not `token`, `keyboard.txt` does not end in `.key`, and a lock file
  // outside `.git` is ordinary.
  for (const char* p : {"src/.env.sample", "config/.ENV.Example", "a/tokens", "Node_Modules/x.js", ".git/HEAD",
                        "src/main.cpp", "a.lock", "keyboard.txt"}) {
    EXPECT_FALSE(excluded(p)) << p;
  }
}

TEST(ScanFiles, GitListsTrackedAndUntrackedButNotIgnored) {
  TempDir d;
  ASSERT_EQ(std::system(("git -C " + d.path() + " init -q").c_str()), 0);
  d.Write(".gitignore", "build/\n");
  d.Write("src/a.txt", "a");
  d.Write("build/out.o", "o");
  // No ignore rule names this file, so Git lists it and `excluded` has to drop it. `build/out.o`
  // is missing for another reason: Git leaves it out of its list.
  d.Write(".env.local", "SECRET=1");
  d.Write(".git/index.lock", "");
  const auto files = ScanFiles(d.path());
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_TRUE(files->contains("src/a.txt"));
  EXPECT_TRUE(files->contains(".gitignore"));
  EXPECT_TRUE(files->contains(".git/HEAD"));
  EXPECT_FALSE(files->contains("build/out.o"));
  EXPECT_FALSE(files->contains(".env.local"));
  EXPECT_FALSE(files->contains(".git/index.lock"));
  const FileState& a = files->at("src/a.txt");
  EXPECT_EQ(a.Size, 1);
  EXPECT_EQ(a.Hash, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

TEST(ScanFiles, RepositorySettingsRunNothing) {
  TempDir d;
  ASSERT_EQ(std::system(("git -C " + d.path() + " init -q").c_str()), 0);
  // A repository that arrived from elsewhere names a monitor program of
  // its own; listing its files must not start it.
  d.Write("monitor.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 1\n");
  ::chmod((d / "monitor.sh").c_str(), 0755);
  // Stored in the repository's own configuration, which `gitFiles` overrides with `-c`. The script
  // would create `ran` beside itself, so the absence of that file shows it did not start.
  ASSERT_EQ(std::system(("git -C " + d.path() + " config core.fsmonitor " + d.path() + "/monitor.sh").c_str()), 0);
  d.Write(".git/hooks/post-index-change", "#!/bin/sh\n");
  d.Write("src/a.txt", "a");
  const auto files = ScanFiles(d.path());
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_TRUE(files->contains("src/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(d / "ran"));
  EXPECT_FALSE(files->contains(".git/hooks/post-index-change"));
}

TEST(ScanFiles, PartialFilesStayOutAndStaleOnesGo) {
  TempDir d;
  d.Write("a.txt", "a");
  d.Write("sub/.corvel-sync-old", "cut short");
  d.Write("sub/.corvel-upload-new", "being written");
  // Written long before this process began: nobody is writing it.
  struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "sub/.corvel-sync-old").c_str(), old, 0), 0);
  const auto files = ScanFiles(d.path());
  ASSERT_TRUE(files) << files.error().Message();
  // Neither partial file is listed, whatever its age; age decides just which of them is deleted.
  EXPECT_EQ(files->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(d / "sub/.corvel-sync-old"));
  EXPECT_TRUE(std::filesystem::exists(d / "sub/.corvel-upload-new"));
}

TEST(ScanFiles, WalkSkipsExcludedFoldersAndLinks) {
  TempDir d;
  d.Write("keep.txt", "k");
  d.Write("node_modules/dep/index.js", "x");
  d.Write("sub/.ssh/id", "x");
  ASSERT_EQ(::symlink((d / "keep.txt").c_str(), (d / "link.txt").c_str()), 0);
  // An unreadable folder under node_modules would fail the walk if entered.
  ASSERT_EQ(::mkdir((d / "node_modules/locked").c_str(), 0), 0);
  // The result is examined after the mode is restored, because a failed `ASSERT` returns at once
  // and would leave the locked folder behind.
  auto files = ScanFiles(d.path());
  ::chmod((d / "node_modules/locked").c_str(), 0755);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->size(), 1u);
  EXPECT_TRUE(files->contains("keep.txt"));
  // The expected mode is read from disk, since the bits of a new file depend on the umask.
  struct stat st{};
  ASSERT_EQ(::stat((d / "keep.txt").c_str(), &st), 0);
  EXPECT_EQ(files->at("keep.txt").Mode, st.st_mode & 0777);
}

TEST(ScanFiles, SizeLimitIsInclusive) {
  TempDir d;
  const std::string big = d / "big.bin";
  // `truncate` sets the size without writing the content, so the test need not produce 512 MiB
  // itself. The first scan accepts 536870912 bytes, the second refuses 536870913.
  ASSERT_EQ(::truncate(d.Write("big.bin", "").c_str(), kMaxFileBytes), 0);
  auto ok = ScanFiles(d.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->at("big.bin").Size, kMaxFileBytes);
  ASSERT_EQ(::truncate(big.c_str(), kMaxFileBytes + 1), 0);
  auto over = ScanFiles(d.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "big.bin is larger than the 512 MB copy limit");
}

// An empty folder name returns before any scan and gives no path, whereas an existing folder
// without files still yields its path and its chats.
TEST(MakeManifest, EmptyFolderAndFolderWithoutFiles) {
  auto none = MakeManifest("", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Workspace, "");
  TempDir d;
  Chat c;
  c.ID = "c1";
  c.Title = "T";
  auto m = MakeManifest(d.path(), {c});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Workspace, d.path());
  EXPECT_TRUE(m->Files.empty());
  EXPECT_EQ(m->Chats.at("c1"), (ChatState{"T", c.Revision()}));
}

}  // namespace
}  // namespace corvel::projectsync
