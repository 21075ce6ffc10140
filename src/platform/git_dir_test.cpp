/*
 * Checks the judgement of Git directories against Git itself rather than against expected values
 * written by hand. Each table case sets up a folder on disk, lays a plan over it in a
 * `PlannedTree` and takes the verdict, then makes the same plan on disk and asks a real `git`
 * process. The same `Op` list drives both `plan` and `applyOnDisk`, so the two must give each
 * operation the same meaning, or a mismatch says nothing about the code under test. A second test
 * covers what needs no Git run: names, `.git` file content, and files planned without content.
 */
#include "platform/git_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "platform/process.h"

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

// One change to a tree: a file (with its content and whether it is
// executable), a folder, a link or a removal.
struct Op {
  enum Kind { File, Exec, Folder, Link, Remove } kind;
  std::string rel;
  // For a Link this is the target, written as it stands and so relative to the link's own folder;
  // Folder and Remove ignore it.
  std::string content = {};
};

// Errors land in `ec` and are not reported, so a step that fails shows only as a verdict that
// differs later.
void applyOnDisk(const std::string& root, const Op& op) {
  const fs::path p = fs::path(root) / op.rel;
  std::error_code ec;
  if (op.kind == Op::Remove) {
    fs::remove_all(p, ec);
    return;
  }
  // A folder already there keeps its content, as a planned folder does. `symlink_status` does not
  // follow links, so a link to a folder is not taken for one and gets replaced.
  if (op.kind == Op::Folder && fs::is_directory(fs::symlink_status(p, ec))) return;
  // Clears the way for any other kind: without this, writing a file would go through a link to its
  // target, and would fail where a folder stands.
  fs::remove_all(p, ec);
  fs::create_directories(p.parent_path(), ec);
  switch (op.kind) {
    case Op::Folder: fs::create_directory(p, ec); break;
    case Op::Link: fs::create_symlink(op.content, p, ec); break;
    default: {
      // The unnamed stream closes at the end of this statement, so the content is written before
      // the mode is set. The explicit mode keeps the umask from deciding whether the file is
      // executable.
      std::ofstream(p, std::ios::binary) << op.content;
      ::chmod(p.c_str(), op.kind == Op::Exec ? 0755 : 0644);
    }
  }
}

void plan(PlannedTree& tree, const Op& op) {
  switch (op.kind) {
    case Op::File: tree.AddFile(op.rel, false, op.content); break;
    case Op::Exec: tree.AddFile(op.rel, true, op.content); break;
    case Op::Folder: tree.AddFolder(op.rel); break;
    case Op::Remove: tree.Remove(op.rel); break;
    // `FAIL` returns from this function only; the caller's loop goes on with the next operation.
    case Op::Link: FAIL() << "links are set up on disk only";
  }
}

// Whether Git itself, started in `dir` and looking no higher, takes `dir`
// for its repository.
bool gitTakes(const std::string& dir) {
  // Without the ceiling, Git would go on to the folders above when `dir` fails the test, and could
  // find an unrelated repository. The HOME and NOSYSTEM entries keep the settings of the user and
  // the machine from swaying the answer.
  Command git("git", {"git", "rev-parse", "--absolute-git-dir"});
  git.dir = dir;
  git.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
             "GIT_CEILING_DIRECTORIES=" + fs::path(dir).parent_path().string()};
  git.capture_stdout = true;
  auto st = git.Run();
  std::string out = git.Stdout();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Success alone is not enough: the folder Git reports must be `dir` itself. The comparison is
  // textual, so `dir` must be spelled as Git prints it, with links resolved.
  return st && st->Success() && out == dir;
}

constexpr const char* kRef = "ref: refs/heads/main\n";
// Exactly 40 hexadecimal digits (16 + 16 + 8) before the line end, in both letter cases.
constexpr const char* kOid = "0123456789abcdef0123456789ABCDEF01234567\n";

struct Case {
  const char* name;
  // Order counts in both lists: "folder made anew" removes `docs` first and then adds HEAD, so the
  // `objects` and `refs` on disk must no longer count and the verdict is no.
  std::vector<Op> disk, planned;
};

// Each case is judged from disk plus plan, then the plan is made on disk
// and Git, started in "docs", gives the answer.
TEST(GitDirTest, JudgesTheTreeAsItWillStandAsGitDoes) {
  const std::vector<Case> cases = {
      {"folders", {}, {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}}},
      {"executable files", {}, {{Op::File, "docs/HEAD", kRef}, {Op::Exec, "docs/objects"}, {Op::Exec, "docs/refs"}}},
      {"plain files", {}, {{Op::File, "docs/HEAD", kRef}, {Op::File, "docs/objects"}, {Op::File, "docs/refs"}}},
      {"one plain file", {}, {{Op::File, "docs/HEAD", kRef}, {Op::Exec, "docs/objects"}, {Op::File, "docs/refs"}}},
      {"no refs", {}, {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects"}}},
      {"detached", {}, {{Op::File, "docs/HEAD", kOid}, {Op::Exec, "docs/objects"}, {Op::Exec, "docs/refs"}}},
      {"spaced ref", {}, {{Op::File, "docs/HEAD", "ref:\t  refs/x"}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs/heads"}}},
      {"bad ref", {}, {{Op::File, "docs/HEAD", "ref: heads/main"}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}}},
      {"empty HEAD", {}, {{Op::File, "docs/HEAD", ""}, {Op::Exec, "docs/objects"}, {Op::Exec, "docs/refs"}}},
      {"short id", {}, {{Op::File, "docs/HEAD", "0123456789abcdef"}, {Op::Exec, "docs/objects"}, {Op::Exec, "docs/refs"}}},
      {"HEAD folder", {}, {{Op::Folder, "docs/HEAD"}, {Op::Exec, "docs/objects"}, {Op::Exec, "docs/refs"}}},
      {"HEAD link into refs", {{Op::Link, "docs/HEAD", "refs/heads/main"}}, {{Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}}},
      {"HEAD link elsewhere", {{Op::File, "head.txt", kRef}, {Op::Link, "docs/HEAD", "../head.txt"}},
       {{Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}}},
      {"objects link", {{Op::Folder, "store"}, {Op::Link, "docs/objects", "../store"}},
       {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/refs"}}},
      {"commondir", {{Op::File, "main/HEAD", kRef}, {Op::Folder, "main/objects"}, {Op::Folder, "main/refs"}},
       {{Op::File, "docs/HEAD", kOid}, {Op::File, "docs/commondir", "../main\n"}}},
      {"split over disk and plan", {{Op::File, "docs/HEAD", kRef}, {Op::File, "docs/config", "[core]\n"}},
       {{Op::Exec, "docs/objects"}, {Op::Folder, "docs/refs/heads"}}},
      {"completed by a new HEAD", {{Op::File, "docs/HEAD", "notes"}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}},
       {{Op::File, "docs/HEAD", kRef}}},
      {"refs removed", {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs/heads"}},
       {{Op::Remove, "docs/refs"}}},
      {"HEAD removed", {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}},
       {{Op::Remove, "docs/HEAD"}}},
      {"folder made anew", {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs"}},
       {{Op::Remove, "docs"}, {Op::File, "docs/HEAD", kRef}}},
      {"folder made anew then filled", {{Op::Folder, "docs/objects"}},
       {{Op::Remove, "docs"}, {Op::File, "docs/HEAD", kRef}, {Op::File, "docs/refs/x", "x"}, {Op::Folder, "docs/objects"}}},
      {"refs replaced by a plain file", {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects"}, {Op::Folder, "docs/refs/heads"}},
       {{Op::File, "docs/refs", ""}}},
      {"objects folder replaced by a file", {{Op::File, "docs/HEAD", kRef}, {Op::Folder, "docs/objects/info"}, {Op::Folder, "docs/refs"}},
       {{Op::Exec, "docs/objects", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    // Git is started in `docs`, so it must exist even when a case puts nothing on disk.
    fs::create_directories(tmp / "docs");
    for (const auto& op : c.disk) applyOnDisk(tmp.path(), op);
    PlannedTree tree(tmp.path());
    for (const auto& op : c.planned) plan(tree, op);
    // Taken before the plan reaches the disk; afterwards the disk alone would give the answer and
    // the overlay would go untested.
    const bool judged = tree.IsGitDirectory("docs");
    // Holds because neither the root nor `notes.txt` is a Git directory in any case, which leaves
    // `docs` to decide. A new case must keep it so.
    EXPECT_EQ(judged, tree.InGitDirectory("docs/notes.txt"));
    for (const auto& op : c.planned) applyOnDisk(tmp.path(), op);
    const bool git = gitTakes(tmp / "docs");
    EXPECT_EQ(judged, git);
    EXPECT_EQ(IsGitDirectory(tmp / "docs"), git);
  }
}

TEST(GitDirTest, NamesAndLinks) {
  for (const char* name : {".git", ".GIT", ".Git", ".gIt"}) EXPECT_TRUE(IsGitDirName(name)) << name;
  for (const char* name : {"git", ".gitx", ".git ", "..git", ""}) EXPECT_FALSE(IsGitDirName(name)) << name;

  EXPECT_EQ(GitFileTarget("gitdir: ../.git/modules/a\r\n"), "../.git/modules/a");
  EXPECT_EQ(GitFileTarget("gitdir: /abs/path\n\n"), "/abs/path");
  // The explicit length, 8 for the prefix plus 3, carries the NUL into the string; the target ends
  // there.
  EXPECT_EQ(GitFileTarget(std::string("gitdir: a\0b", 11)), "a");
  EXPECT_EQ(GitFileTarget("gitdir: \n"), std::nullopt);
  EXPECT_EQ(GitFileTarget("gitdir:x"), std::nullopt);
  EXPECT_EQ(GitFileTarget("GITDIR: x"), std::nullopt);

  // A name counts without Git's test; a file of unknown content named HEAD
  // counts as a valid one.
  testkit::TempDir tmp;
  PlannedTree tree(tmp.path());
  EXPECT_TRUE(tree.IsGitDirectory("sub/.GIT"));
  EXPECT_TRUE(tree.InGitDirectory(".git/hooks/pre-commit"));
  EXPECT_TRUE(tree.InGitDirectory("a/.Git"));
  // The same path turns true below, once the planned files make the root a Git directory.
  EXPECT_FALSE(tree.InGitDirectory("src/main.c"));
  tree.AddFile("HEAD", false);
  // The file itself is not executable; what counts is the `objects` folder that planning it brings
  // along.
  tree.AddFile("objects/info/keep", false);
  tree.AddFile("refs/heads/keep", false);
  EXPECT_TRUE(tree.IsGitDirectory(""));
  EXPECT_TRUE(tree.InGitDirectory("src/main.c"));
}

}  // namespace
}  // namespace corvel::platform
