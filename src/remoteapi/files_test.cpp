/*
 * Checks the project file helpers against real temporary folders, so links, pipes, name clashes
 * and long paths are the system's own. Most tests build a project folder, often with a second one
 * outside it as the target of escaping links, then compare paths and exact error texts. The tests
 * share no state: every folder belongs to the test that made it. Trimming and header formatting
 * are checked on plain strings at the end of their groups.
 */
#include "remoteapi/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/temp_dir.h"

namespace corvel::remoteapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Flattens a listing to names, with "/" after folders, so that one ElementsAre checks order and
// kind together.
std::vector<std::string> Names(const DirListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.Entries) out.push_back(e.Name + (e.Dir ? "/" : ""));
  return out;
}

// Files left in a folder whose names begin as a temporary upload's.
std::vector<std::string> Leftovers(const std::string& dir) {
  // Looks only at direct children, so a folder and its subfolder need one call each.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".corvel-upload-")) out.push_back(e.path().filename());
  }
  return out;
}

TEST(ProjectPath, StaysInsideTheProject) {
  testkit::TempDir project, outside;
  project.Write("src/a.txt", "a");
  outside.Write("secret.txt", "s");
  fs::create_symlink(outside.path(), project / "out");
  fs::create_symlink(project / "src", project / "in");

  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error
  };
  // "//etc/passwd" loses one leading "/" and is still absolute, hence "project" and not
  // "workspace" in its error. The NUL case passes its length, 18 (9 + 1 + 8), because a plain
  // literal would stop at the NUL and become the valid "src/a.txt".
  const Case cases[] = {
      {"", project.path()},
      {"/", project.path()},
      {".", project.path()},
      {"/src/a.txt", project / "src/a.txt"},
      {"in/a.txt", project / "src/a.txt"},
      {"src/../src/a.txt", project / "src/a.txt"},
      {"../x", "The path is outside the workspace"},
      {"src/../../x", "The path is outside the workspace"},
      {"//etc/passwd", "The path is outside the project"},
      {"out/secret.txt", "The path is outside the workspace"},
      {std::string("src/a.txt\0/../../x", 18), "The path is outside the project"},
  };
  for (const auto& c : cases) {
    auto got = projectPath(project.path(), c.path);
    // Path and error share one expected column; c.path in the output names the failing case.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.path;
  }
  EXPECT_EQ(relativePath(project.path(), project / "src/a.txt"), "src/a.txt");
  EXPECT_EQ(relativePath(project.path(), project.path()), "");
  // A path not under the project gives "", the same answer as the project folder itself, so ""
  // alone does not prove a path is inside.
  EXPECT_EQ(relativePath(project.path(), outside.path()), "");
}

TEST(ListDir, OrdersFoldersFirstAndHidesGitAndLinksLeadingOut) {
  testkit::TempDir project, outside;
  fs::create_directories(project / "b");
  fs::create_directories(project / "A");
  fs::create_directories(project / ".git");
  project.Write("a.txt", "aaa");
  project.Write("B.txt", "b");
  project.Write(".gitignore", "x");
  fs::create_symlink(project / "b", project / "linkdir");
  fs::create_symlink(outside.path(), project / "escape");
  fs::create_symlink(project / "missing", project / "dangling");

  auto l = ListDir(project.path(), "/");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, "");
  // Folders come first, and each group ignores letter case: by bytes "B.txt" would precede
  // "a.txt". The dangling link stays, as a plain entry, while ".git" and "escape" are missing.
  EXPECT_THAT(Names(*l), ElementsAre("A/", "b/", "linkdir/", ".gitignore", "a.txt", "B.txt", "dangling"));
  EXPECT_EQ(l->Entries[4].Path, "a.txt");
  EXPECT_EQ(l->Entries[4].Size, 3);
  // An entry keeps the link's own name; listing through that link answers with the resolved
  // folder, "b".
  EXPECT_EQ(l->Entries[2].Path, "linkdir");

  auto sub = ListDir(project.path(), "linkdir");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Path, "b");
  EXPECT_TRUE(sub->Entries.empty());
  EXPECT_EQ(ListDir(project.path(), "a.txt").error().Message(), "This folder cannot be read");
  EXPECT_EQ(ListDir(project.path(), "escape").error().Message(), "The path is outside the workspace");
}

// A folder whose entries' paths pass the system's limit says it cannot be
// listed, not that it is empty.
TEST(ListDir, AFolderWhoseEntriesPathsAreTooLongCannotBeListed) {
  testkit::TempDir project;
  // Names of 200 bytes fit the usual 255-byte limit for one name, so only the whole path grows too
  // long.
  const std::string part(200, 'd');
  std::string relative;
  int fd = ::open(project.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Folders made one inside the other by name, so that no call takes the
  // whole path: the deepest one's path stays under PATH_MAX, its entry's
  // passes it.
  while (project.path().size() + relative.size() + part.size() + 1 < PATH_MAX - 40) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0700), 0);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    // The parent was closed once its child was open, so a single descriptor is held at any depth.
    fd = next;
    // Mirrors the folders just made, without a leading "/", to give ListDir the deepest one as a
    // client path.
    relative += (relative.empty() ? "" : "/") + part;
  }
  ASSERT_EQ(::mkdirat(fd, std::string(100, 'e').c_str(), 0700), 0);
  ::close(fd);
  auto deep = ListDir(project.path(), relative);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "This folder cannot be listed: its path is too long");
}

TEST(ReadPreview, TellsTextBinaryAndImages) {
  testkit::TempDir project;
  // 1 MiB of text whose last character is cut at the limit.
  std::string big(kPreviewBytes - 1, 'x');
  // The two-byte character starts at offset 1,048,575, the last byte a preview reads. Only \xc3
  // falls inside the limit and must be dropped, leaving 1,048,575 bytes of text.
  big += "\xc3\xa9 and more after the limit";
  project.Write("big.txt", big);
  // The length keeps the NUL and what follows it; without it the file would hold just "ab" and
  // count as text.
  project.Write("nul.bin", std::string("ab\0cd", 5));
  project.Write("pic.png", "\x89PNG\r\n\x1a\nrest");
  project.Write("empty.txt", "");
  // There is no NUL here: \xff can never occur in UTF-8, so this reaches the binary verdict by the
  // other route.
  project.Write("bad.txt", "ok \xff\xfe here");
  fs::create_directories(project / "dir");

  auto p = ReadPreview(project.path(), "big.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text, std::string(kPreviewBytes - 1, 'x'));
  EXPECT_TRUE(p->Truncated);
  EXPECT_FALSE(p->Binary);
  // Size is that of the whole file, 1,048,602 bytes, not of the part read.
  EXPECT_EQ(p->Size, static_cast<std::int64_t>(big.size()));

  p = ReadPreview(project.path(), "nul.bin");
  EXPECT_TRUE(p && p->Binary && p->Text.empty());
  p = ReadPreview(project.path(), "bad.txt");
  EXPECT_TRUE(p && p->Binary);
  p = ReadPreview(project.path(), "pic.png");
  // The PNG signature starts with \x89, which is not valid UTF-8, so the image check has to win
  // over the binary one.
  EXPECT_TRUE(p && p->Image && !p->Binary && p->Text.empty());
  p = ReadPreview(project.path(), "empty.txt");
  EXPECT_TRUE(p && !p->Binary && !p->Image && p->Text.empty() && !p->Truncated);
  EXPECT_EQ(ReadPreview(project.path(), "dir").error().Message(), "This file cannot be read");
  EXPECT_EQ(ReadPreview(project.path(), "nothing").error().Message(), "This file cannot be read");
  ::mkfifo((project / "fifo").c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer comes, so a blocking open would hang
  // this test rather than fail it.
  EXPECT_EQ(ReadPreview(project.path(), "fifo").error().Message(), "This file cannot be read");
}

// A file or folder swapped for a link after its path was resolved: the
// open goes through the resolved folder and never follows the link.
TEST(OpenProjectFile, RefusesLinksSwappedInAfterTheCheck) {
  testkit::TempDir outside;
  outside.Write("secret.txt", "secret");
  outside.Write("d2/secret.txt", "secret");
  testkit::TempDir tmp;
  fs::create_directories(tmp / "p");
  // OpenProjectFile expects a resolved root, and the temporary folder may itself be reached
  // through a link.
  const std::string root = fs::canonical(tmp / "p").string();
  fs::create_directories(root + "/d1/d2");
  // The unnamed stream is destroyed at the end of the statement, which flushes the 4 bytes before
  // their size is checked.
  std::ofstream(root + "/d1/d2/ok.txt") << "fine";
  // These links are passed to OpenProjectFile unresolved, which puts it in the same position as a
  // swap made after resolving. Their targets exist, so following a link would open a real file and
  // fail the test.
  fs::create_symlink(outside / "secret.txt", root + "/file");
  fs::create_symlink(outside.path(), root + "/folder");
  fs::create_symlink(outside.path(), root + "/d1/inner");

  struct stat st {};
  const int ok = OpenProjectFile(root, root + "/d1/d2/ok.txt", st);
  ASSERT_GE(ok, 0);
  EXPECT_EQ(st.st_size, 4);
  ::close(ok);
  // In order: a link as the last part, as the first folder and in the middle of the path, then a
  // folder, a missing name and the root itself.
  for (const std::string& path : {root + "/file", root + "/folder/secret.txt", root + "/d1/inner/d2/secret.txt",
                                 root + "/d1/d2", root + "/missing", root}) {
    const int fd = OpenProjectFile(root, path, st);
    EXPECT_LT(fd, 0) << path;
    if (fd >= 0) ::close(fd);
  }
}

TEST(TrimRune, DropsOnlyACutSequence) {
  EXPECT_EQ(trimRune("ab\xe2\x82"), "ab");
  EXPECT_EQ(trimRune("ab\xe2\x82\xac"), "ab\xe2\x82\xac");
  // The literal is split because a hex escape takes every hex digit after it, and "abcd" would be
  // read as part of \xff.
  EXPECT_EQ(trimRune("\xff" "abcd"), "\xff" "a");  // never valid: three bytes dropped
  EXPECT_EQ(trimRune(""), "");
}

TEST(SaveFile, NumbersTakenNamesAndNeverReplaces) {
  testkit::TempDir project;
  fs::create_directories(project / "docs");
  project.Write("docs/file", "x");
  // Gives the saved path or "error: " and the message, so each case below is a single comparison.
  auto save = [&](std::string_view folder, std::string_view name, std::string body) {
    std::istringstream in(body);
    auto r = SaveFile(project.path(), folder, name, in);
    return r ? *r : "error: " + r.error().Message();
  };
  EXPECT_EQ(save("docs", "notes.md", "one"), "docs/notes.md");
  EXPECT_EQ(save("/docs/", "notes.md", "two"), "docs/notes (2).md");
  EXPECT_EQ(project.Read("docs/notes.md"), "one");
  EXPECT_EQ(project.Read("docs/notes (2).md"), "two");
  // White space is trimmed and only the last part of the name is used, so "../" in a name does not
  // move the file out of the chosen folder.
  EXPECT_EQ(save("", "  ../x.txt  ", "x"), "x.txt");
  EXPECT_EQ(save("", ".env", "1"), ".env");
  // The number goes before the extension. In ".env" the extension is the whole name, so nothing is
  // left in front of " (2)"; "Makefile" has no extension and takes the number at its end.
  EXPECT_EQ(save("", ".env", "2"), " (2).env");
  EXPECT_EQ(save("", "Makefile", "m"), "Makefile");
  EXPECT_EQ(save("", "Makefile", "m"), "Makefile (2)");
  EXPECT_EQ(save("", "..", "x"), "error: Invalid file name");
  EXPECT_EQ(save("", "  ", "x"), "error: Invalid file name");
  EXPECT_EQ(save("docs/file", "a.txt", "x"), "error: Choose a folder of the project");
  EXPECT_EQ(save("nope", "a.txt", "x"), "error: Choose a folder of the project");
  EXPECT_EQ(save("../", "a.txt", "x"), "error: The path is outside the workspace");
  // Refused and finished saves alike must leave no temporary file.
  EXPECT_THAT(Leftovers(project.path()), ElementsAre());
  EXPECT_THAT(Leftovers(project / "docs"), ElementsAre());
}

TEST(SaveFile, ABrokenStreamLeavesNoFile) {
  testkit::TempDir project;
  // A stream that fails after its first bytes, as a cut connection does.
  struct Failing : std::streambuf {
    bool given = false;
    // The first call hands out five bytes and the next throws. std::istream catches that and sets
    // its bad bit, so the reader sees a failed stream, not an exception or a normal end.
    int_type underflow() override {
      if (given) throw std::runtime_error("cut");
      given = true;
      setg(data, data, data + 5);
      return traits_type::to_int_type(*gptr());
    }
    char data[5] = {'h', 'e', 'l', 'l', 'o'};
  } buf;
  std::istream in(&buf);
  auto r = SaveFile(project.path(), "", "part.txt", in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "The file did not arrive whole");
  EXPECT_FALSE(fs::exists(project / "part.txt"));
  EXPECT_THAT(Leftovers(project.path()), ElementsAre());
}

TEST(SaveFile, UploadsOfOneNameAtOnceEndUnderDistinctNames) {
  testkit::TempDir project;
  // Sized before the threads start: each writes only its own element and the vector never
  // reallocates.
  std::vector<std::string> got(8);
  {
    // The jthreads join when this block ends, so `got` is read only after every save has finished.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        std::istringstream in(std::to_string(i));
        auto r = SaveFile(project.path(), "", "same.txt", in);
        got[i] = r ? *r : r.error().Message();
      });
    }
  }
  std::sort(got.begin(), got.end());
  // std::unique compares neighbours only, which is why the names are sorted first; it returns the
  // end when none repeat.
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  // Eight entries on disk also show that no save replaced another and no temporary file stayed.
  EXPECT_EQ(std::distance(fs::directory_iterator(project.path()), fs::directory_iterator()), 8);
}

TEST(FreeName, GivesUpAfter999) {
  testkit::TempDir project;
  project.Write("r.txt", "");
  // With "r.txt" itself this takes all 999 names that may be tried.
  for (int i = 2; i <= 999; ++i) project.Write("r (" + std::to_string(i) + ").txt", "");
  auto r = freeName(project.path(), project.path(), "r.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Too many files with this name");
}

TEST(DownloadHeaders, TypesAndDispositions) {
  EXPECT_EQ(TypeByExtension("a/Photo.JPG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("notes"), "");
  EXPECT_EQ(ContentDisposition("attachment", "a.txt"), "attachment; filename=a.txt");
  // A space forces the quoted form, in which inner quotes get a backslash.
  EXPECT_EQ(ContentDisposition("attachment", "my \"file\".txt"), "attachment; filename=\"my \\\"file\\\".txt\"");
  EXPECT_EQ(ContentDisposition("attachment", "caf\xc3\xa9 1.txt"),
            "attachment; filename*=utf-8''caf%C3%A9%201.txt");
  // Line breaks must come out as %0D%0A; written raw they would end the header and start a second
  // one.
  EXPECT_EQ(ContentDisposition("attachment", "a\r\nSet-Cookie: x"),
            "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x");
}

}  // namespace
}  // namespace corvel::remoteapi
