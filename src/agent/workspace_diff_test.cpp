/*
 * Runs WorkspaceDiff against real Git repositories in temporary folders and checks the text or
 * error it returns. The fixture commits a few files for each test; a test then changes files or
 * settings and asks for the diff. The tests of repository commands first prove with plain git that
 * the command does run, using a marker file named "ran", and then that WorkspaceDiff leaves no
 * such file. The last test works without the fixture, in a folder that has no repository.
 */
#include "agent/workspace_diff.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kit/temp_dir.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

// A real Git repository in a temporary folder.
class WorkspaceDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Git({"init", "-q"});
    repo.Write("tracked.txt", "one\ntwo\nthree\n");
    repo.Write("staged.txt", "old\n");
    // The explicit length keeps the zero bytes, which make Git treat the file as binary; a plain
    // literal would end at the first one.
    repo.Write("picture.bin", std::string("\x89PNG\0\0\1", 7));
    repo.Write(".gitignore", "*.log\n");
    Git({"add", "."});
    // The identity is given on the command line because a commit fails on a machine where none is
    // configured.
    Git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "start"});
  }

  std::string Git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Command cmd("git", argv);
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto st = cmd.Run();
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(st && st->Success()) << args[0] << ": " << cmd.Stderr();
    return cmd.Stdout();
  }

  // With "tracked.txt" changed: plain git runs the command the repository
  // names (it touches "ran"), the workspace diff shows the change without
  // running it.
  void ExpectOnlyGitRunsIt(std::string_view what) {
    repo.Write("tracked.txt", "changed\n");
    Git({"diff"});
    ASSERT_TRUE(std::filesystem::exists(repo / "ran")) << "git did not run the " << what << "; the test proves nothing";
    // Clears the marker left by plain git, so that the last check speaks for WorkspaceDiff alone.
    std::filesystem::remove(repo / "ran");

    auto d = WorkspaceDiff(core::Context(), repo.path(), false);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    // The change must still show, or a diff that did nothing would pass too.
    EXPECT_NE(d->find("+changed\n"), std::string::npos) << *d;
    EXPECT_FALSE(std::filesystem::exists(repo / "ran"));
  }

  testkit::TempDir repo;
};

TEST_F(WorkspaceDiffTest, CleanRepositoryGivesNothing) {
  auto d = WorkspaceDiff(core::Context(), repo.path(), false);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(*d, "");
}

TEST_F(WorkspaceDiffTest, WorkingTreeAndStagedChanges) {
  repo.Write("tracked.txt", "one\nTWO\nthree\n");
  repo.Write("picture.bin", std::string("\x89PNG\0\0\2", 7));
  repo.Write("staged.txt", "new\n");
  // Once added, this file is the same in the index and the working tree, so only the staged diff
  // may list it.
  Git({"add", "staged.txt"});
  repo.Write("new.txt", "hello\nworld\n");
  // An empty new file has no lines to add, so only its header line is expected.
  repo.Write("empty.txt", "");
  // The zero byte makes this file one whose text cannot be previewed.
  repo.Write("blob.dat", std::string("a\0b", 3));
  repo.Write("debug.log", "ignored\n");

  auto work = WorkspaceDiff(core::Context(), repo.path(), false);
  ASSERT_TRUE(work.has_value()) << work.error().Message();
  const std::string& d = *work;
  EXPECT_NE(d.find("diff --git a/tracked.txt b/tracked.txt\n"), std::string::npos) << d;
  EXPECT_NE(d.find("-two\n+TWO\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Binary files a/picture.bin and b/picture.bin differ\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("staged.txt"), std::string::npos) << d;
  EXPECT_EQ(d.find("debug.log"), std::string::npos) << d;
  // Untracked files follow the diff, in Git's order.
  const std::string untracked = d.substr(d.find("diff --git a/blob.dat"));
  EXPECT_EQ(untracked,
            "diff --git a/blob.dat b/blob.dat\n"
            "New file \u00b7 preview unavailable\n"
            "diff --git a/empty.txt b/empty.txt\n"
            "diff --git a/new.txt b/new.txt\n"
            "--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+hello\n+world\n");

  auto staged = WorkspaceDiff(core::Context(), repo.path(), true);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_TRUE(staged->starts_with("diff --git a/staged.txt b/staged.txt\n")) << *staged;
  EXPECT_NE(staged->find("-old\n+new\n"), std::string::npos) << *staged;
  EXPECT_EQ(staged->find("tracked.txt"), std::string::npos) << *staged;
  // With `staged`, the function returns before it looks for untracked files.
  EXPECT_EQ(staged->find("new.txt"), std::string::npos) << *staged;
}

// A repository's own configuration cannot make the diff run its programs.
TEST_F(WorkspaceDiffTest, RepositoryFileSystemMonitorIsNotRun) {
  // The script finds its own folder through $0, so the marker lands in the repository whatever
  // folder git starts it in.
  repo.Write("monitor.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 1\n");
  ::chmod((repo / "monitor.sh").c_str(), 0755);
  Git({"config", "core.fsmonitor", repo / "monitor.sh"});
  // Plain git runs it: the repository is set up to attack.
  ExpectOnlyGitRunsIt("monitor");
}

// Nor can a content filter that the repository's own configuration names.
TEST_F(WorkspaceDiffTest, RepositoryContentFilterIsNotRun) {
  // The attribute only names the filter; the command comes from the configuration below, set after
  // the commit so that the setup does not run it.
  repo.Write(".gitattributes", "tracked.txt filter=mine\n");
  Git({"add", ".gitattributes"});
  Git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "attributes"});
  // The closing cat passes the content through, as a clean filter must write the file's content to
  // its output.
  Git({"config", "filter.mine.clean", "touch '" + (repo / "ran") + "'; cat"});
  ExpectOnlyGitRunsIt("filter");
}

// A folder laid out as a Git directory (HEAD, objects, refs) is what Git
// reads from inside it, before the project's own ".git": its changes are
// not shown as the project's, in a subfolder or at the top once the
// project's ".git" is gone.
TEST_F(WorkspaceDiffTest, APlantedRepositoryIsNotShownAsTheProjects) {
  // The order matters: the first pass needs the project's ".git" in place above "sub", and the
  // second moves it away.
  for (const std::string prefix : {"sub/", ""}) {
    repo.Write(prefix + "HEAD", "ref: refs/heads/main\n");
    // Written only to make the objects folder exist; the next line does the same for refs.
    repo.Write(prefix + "objects/info/keep", "");
    repo.Write(prefix + "refs/heads/keep", "");
    // While ".git" is there, the search stops at it and never considers the top folder itself.
    if (prefix.empty()) std::filesystem::rename(repo / ".git", repo / "git-moved");
    const std::string folder = prefix.empty() ? repo.path() : repo / "sub";
    auto d = WorkspaceDiff(core::Context(), folder, false);
    ASSERT_FALSE(d.has_value()) << prefix;
    // The message gives the folder with its links resolved, so the comparison needs a temporary
    // path without links.
    EXPECT_EQ(d.error().Message(), "Git takes " + folder +
                                       " for a repository of its own, not this project's; its changes are not shown");
  }
}

TEST_F(WorkspaceDiffTest, BrokenRepositoryReportsGitsError) {
  // Breaks the diff but not `rev-parse --git-dir`, which does not read the index, so Git's own
  // error is reported instead of "not a Git repository".
  repo.Write(".git/index", "garbage");
  auto d = WorkspaceDiff(core::Context(), repo.path(), false);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Message().starts_with("Unable to read Git changes: exit status 128\nfatal: "))
      << d.error().Message();
}

TEST(WorkspaceDiff, NotARepositoryOrNoGit) {
  testkit::TempDir plain;
  auto d = WorkspaceDiff(core::Context(), plain.path(), false);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "This folder is not a Git repository");

  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", plain.path().c_str(), 1);
  // The search path now holds only an empty folder, so git cannot start; the diff and the check
  // after it both fail, which gives the same message.
  d = WorkspaceDiff(core::Context(), plain.path(), true);
  ::setenv("PATH", path.c_str(), 1);
  // Checked only after the path is restored, since a failing ASSERT leaves the test at once.
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "This folder is not a Git repository");

  // A context that has already ended must be reported as canceled, although the folder is no
  // repository either.
  core::Context ended = core::Context().WithCancel();
  ended.Cancel();
  d = WorkspaceDiff(ended, plain.path(), false);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(core::ErrorKind::Canceled)) << d.error().Message();
}

}  // namespace
}  // namespace corvel::agent
