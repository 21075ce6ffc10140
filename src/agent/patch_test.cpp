/*
 * Tests the patch code at two levels: parsePatch, findLines and applyHunks are called directly
 * with tables of cases, and applyPatch runs against real files in a temporary workspace. The
 * ApplyPatchTest fixture supplies the confirm callback, which records the question and preview,
 * runs an optional hook and gives the chosen answer. That hook acts between preview and writing,
 * which is how the tests make files go stale. Questions, previews and the start count build up
 * over the calls within one test, so expectations look at the last entry or at the total so far.
 */
#include "agent/patch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "agent/builtin_tools.h"
#include "agent/connections.h"
#include "agent/permissions.h"
#include "kit/event_log.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

// The body must end with a line feed, or the end marker would join its last line.
std::string patchOf(std::string_view body) { return "*** Begin Patch\n" + std::string(body) + "*** End Patch\n"; }

// Success becomes a fixed text, so one string comparison covers both outcomes and a mismatch
// prints the message.
std::string errOf(const BuiltinResult& r) { return r.err ? r.err->Message() : "<nil>"; }

// Applies patches in a temporary workspace and records what they ask.
class ApplyPatchTest : public ::testing::Test {
 protected:
  // The callback stands in for the user: it records first, then lets beforeAnswer change files,
  // then answers.
  BuiltinResult Apply(std::string_view patch, const core::Context& ctx = core::Context()) {
    ConfirmFunction confirm = [this](const core::Context&, const Emitter&, std::string_view question,
                                     std::string_view preview) {
      questions.emplace_back(question);
      previews.emplace_back(preview);
      if (beforeAnswer) beforeAnswer();
      return allow;
    };
    return applyPatch(ctx, ws.path(), patch, [this] { ++starts; }, log.Emitter(), confirm);
  }

  testkit::TempDir ws;
  testkit::EventLog log;
  std::vector<std::string> questions, previews;
  // May be empty. Once set, it stays in force for later Apply calls until it is replaced.
  std::function<void()> beforeAnswer;
  bool allow = true;
  // Counts the calls of start, which applyPatch makes only after an approval.
  int starts = 0;
};

TEST(ParsePatchTest, GrammarAndItsErrors) {
  struct Case {
    std::string patch;
    std::string want;  // the error, or "" for success
  };
  const std::string noFile = "The patch changes no file";
  const std::string markers = "The patch must start with *** Begin Patch and end with *** End Patch";
  // Near misses are paired with their exact message. Lower-case markers are refused, while markers
  // with white space around them pass; an indented header is no header; and line numbers count the
  // Begin Patch line as 1. In the last row the hunk has an anchor and an end mark but no lines, so
  // it is dropped and the section counts as unchanged.
  const std::vector<Case> cases = {
      {"*** Begin Patch\n*** End Patch", noFile},
      {"*** Begin Patch", markers},
      {"*** begin patch\n*** Add File: a\n+x\n*** end patch", markers},
      {"  \r\n *** Begin Patch \r\n*** Add File: a\r\n+x\r\n *** End Patch\t\r\n\n", ""},
      {"*** Begin Patch\n\n*** Add File: a\n+x\n*** End Patch", "Line 2: expected *** Add File, *** Update File or *** Delete File"},
      {"*** Begin Patch\n *** Add File: a\n+x\n*** End Patch", "Line 2: expected *** Add File, *** Update File or *** Delete File"},
      {"*** Begin Patch\n*** Add File: a\n+x\n\n*** End Patch", "Line 4: every line of an added file starts with +"},
      {"*** Begin Patch\n*** Delete File: a\n-x\n*** End Patch", "Line 3: a deleted file takes no lines"},
      {"*** Begin Patch\n*** Update File: a\n@@\n x\n*y\n*** End Patch", "Line 5: a change line starts with a space, - or +"},
      {"*** Begin Patch\n*** Update File: a\n*** Add File: b\n+x\n*** End Patch", "a: no change given"},
      {"*** Begin Patch\n*** Update File: a\n@@ def f():\n*** End of File\n*** End Patch", "a: no change given"},
  };
  for (const auto& c : cases) {
    auto files = parsePatch(c.patch);
    EXPECT_EQ(files ? std::string() : files.error().Message(), c.want) << c.patch;
  }

  // One patch for the looser rules: spaces around a path, two Move to lines, and a blank line and
  // a move after the end-of-file mark.
  auto files = parsePatch(
      "*** Begin Patch\n*** Update File:  src/a.c \n*** Move to: b.c\n@@ int main() {\n-  return 1;\n+  return 0;\n"
      "@@\n x\n+y\n*** End of File\n\n*** Move to:  c.c \n*** Add File: new.txt\n+one\n+\n*** End Patch");
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  const patchFile& up = (*files)[0];
  EXPECT_EQ(up.op, "update");
  EXPECT_EQ(up.path, "src/a.c");
  EXPECT_EQ(up.moveTo, "c.c");  // the last one wins
  // The bare @@ closes the first hunk, and the Move to line after the second opens no third.
  ASSERT_EQ(up.hunks.size(), 2u);
  EXPECT_EQ(up.hunks[0].anchor, "int main() {");
  // Only the leading sign is cut, so the two spaces of indentation stay.
  EXPECT_EQ(up.hunks[0].old, std::vector<std::string>{"  return 1;"});
  EXPECT_EQ(up.hunks[0].fresh, std::vector<std::string>{"  return 0;"});
  EXPECT_FALSE(up.hunks[0].endOfFile);
  // A blank line is an empty context line, also after the end-of-file mark.
  EXPECT_EQ(up.hunks[1].old, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(up.hunks[1].fresh, (std::vector<std::string>{"x", "y", ""}));
  EXPECT_TRUE(up.hunks[1].endOfFile);
  EXPECT_EQ((*files)[1].op, "add");
  // The bare + adds an empty line, hence the second line feed.
  EXPECT_EQ((*files)[1].contents, "one\n\n");
}

TEST(FindLinesTest, ExactMatchesWinOverLooserOnesEarlier) {
  // Indices 0 and 1 match "a" and "b" only loosely, 3 and 4 exactly. "x" stands at 2 and again at
  // the end, 6.
  const std::vector<std::string_view> lines = {"a  ", "  b", "x", "a", "b", "tail", "x"};
  struct Case {
    std::vector<std::string> wanted;
    long start;
    bool atEnd;
    long want;
  };
  // In the last row three lines are wanted, so the last possible position is 7 - 3 = 4 and "tail"
  // at 5 cannot start a match.
  const std::vector<Case> cases = {
      {{"a", "b"}, 0, false, 3},     // exact at 3 beats trimmed at 0
      {{"a"}, 0, false, 3},          // exact at 3 beats trailing-blank at 0
      {{"a", "  b"}, 0, false, 0},   // trailing blanks only
      {{"a  ", "b"}, 4, false, -1},  // nothing from 4 on
      {{"b"}, 0, false, 4},
      {{"\tb "}, 0, false, 1},       // pass 3: both ends trimmed
      {{"x"}, 0, true, 6},           // at the end only, though it occurs earlier
      {{"a"}, 0, true, -1},
      {{"x"}, 7, true, -1},          // the end lies below the start
      {{"tail", "x", "more"}, 0, false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findLines(lines, c.wanted, c.start, c.atEnd), c.want) << c.wanted.front() << " from " << c.start;
  }
}

TEST(ApplyHunksTest, MatchingInsertingAndLineEnds) {
  struct Case {
    std::string name;
    std::string before;
    std::string body;  // the update section's lines
    std::string want;  // the new text, or the error
  };
  // In the reverse-order row c at index 2 is replaced, the search goes on from 3, and a at 0 is
  // out of reach. In the blank-line row the hunk wants an empty line after a, where the file has
  // b. An empty file counts as one empty line, so added text follows a first line break. In the
  // mixed row one bare line feed makes the CR part of the first line, which matches in pass 3 and
  // loses its CR when replaced.
  const std::vector<Case> cases = {
      {"exact", "a\nb\nc\n", "@@\n a\n-b\n+B\n", "a\nB\nc\n"},
      // Loose matches put the patch's own context lines in place.
      {"trailing blanks", "a \t\nb\nc\n", " a\n-b\n+B\n", "a\nB\nc\n"},
      {"indentation", "    a\n    b\n", "@@\n a\n-b\n+  B\n", "a\n  B\n"},
      {"exact further down wins", "  x\nx\n", "-x\n+y\n", "  x\ny\n"},
      {"end of file", "x\ny\nx\n", "-x\n+z\n*** End of File\n", "x\ny\nz\n"},
      {"append without anchor", "a\nb\n", "+c\n", "a\nb\nc\n"},
      {"insert after anchor", "def f():\n  pass\nend\n", "@@ def f():\n+  # note\n", "def f():\n  # note\n  pass\nend\n"},
      {"anchor then lines", "x\nf\nx\n", "@@ f\n-x\n+y\n", "x\nf\ny\n"},
      {"hunks in reverse order", "a\nb\nc\n", "@@\n-c\n+C\n@@\n-a\n+A\n", "f.txt: cannot find these lines:\na"},
      {"missing anchor", "a\n", "@@ no \"such\" line\n+b\n", "f.txt: cannot find the line \"no \\\"such\\\" line\""},
      {"blank line ends the section", "a\nb\n", "-a\n+A\n\n", "f.txt: cannot find these lines:\na\n"},
      {"empty file", "", "+one\n+two\n", "\none\ntwo\n"},
      {"no final line feed", "a\nb", "-a\n+A\n", "A\nb\n"},
      {"everything removed", "a\n", "-a\n", "\n"},
      {"CR LF file keeps CR LF", "one\r\ntwo\r\nthree", "@@ one\n-two\n+2\n+2b\n", "one\r\n2\r\n2b\r\nthree\r\n"},
      {"mixed line ends match loosely", "one\r\ntwo\n", "-one\n+1\n", "1\ntwo\n"},
  };
  for (const auto& c : cases) {
    // The body goes through parsePatch, so the hunks under test have the shape that real patches
    // give them.
    auto files = parsePatch(patchOf("*** Update File: f.txt\n" + c.body));
    ASSERT_TRUE(files) << c.name << ": " << files.error().Message();
    auto after = applyHunks("f.txt", c.before, files->front().hunks);
    EXPECT_EQ(after ? *after : after.error().Message(), c.want) << c.name;
  }
}

TEST_F(ApplyPatchTest, ChangesSeveralFilesAfterOneApproval) {
  ws.Write("src/main.c", "int a;\nint b;\n");
  ws.Write("old/name.sh", "echo hi\n");
  // 0755 differs from the 0644 that writeNewFile uses by default, so a lost mode would show.
  ASSERT_EQ(::chmod((ws / "old/name.sh").c_str(), 0755), 0);
  ws.Write("gone.txt", "bye\n");
  // The third section has a Move to line and no hunks, which is a complete change on its own.
  auto r = Apply(patchOf(
      "*** Update File: src/main.c\n@@\n int a;\n-int b;\n+long b;\n"
      "*** Add File: docs/deep/new.md\n+# Title\n"
      "*** Update File: old/name.sh\n*** Move to: bin/name.sh\n"
      "*** Delete File: gone.txt\n"));
  ASSERT_EQ(errOf(r), "<nil>");
  EXPECT_EQ(ws.Read("src/main.c"), "int a;\nlong b;\n");
  EXPECT_EQ(ws.Read("docs/deep/new.md"), "# Title\n");
  EXPECT_EQ(ws.Read("bin/name.sh"), "echo hi\n");
  EXPECT_FALSE(fs::exists(ws / "old/name.sh"));
  EXPECT_FALSE(fs::exists(ws / "gone.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((ws / "bin/name.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // a moved file keeps its mode

  // An empty line parts the sections. The move has no diff lines because its text is unchanged,
  // while the deletion has a line of its own above its diff.
  const std::string preview =
      "--- a/src/main.c\n+++ b/src/main.c\n@@ -1,2 +1,2 @@\n int a;\n-int b;\n+long b;\n"
      "\n--- a/docs/deep/new.md\n+++ b/docs/deep/new.md\n@@ -0,0 +1 @@\n+# Title\n"
      "\nMove old/name.sh \u2192 bin/name.sh\n"
      "\nDelete gone.txt\n--- a/gone.txt\n+++ b/gone.txt\n@@ -1 +0,0 @@\n-bye\n";
  ASSERT_EQ(questions.size(), 1u);
  // The move puts both its names in the list, so four sections give five names.
  EXPECT_EQ(questions[0], "Delete or change src/main.c, docs/deep/new.md, old/name.sh, bin/name.sh, gone.txt?");
  EXPECT_EQ(previews[0], preview);
  EXPECT_EQ(r.diff, preview);
  EXPECT_EQ(r.output, "Patch applied: src/main.c, docs/deep/new.md, old/name.sh, bin/name.sh, gone.txt\n" + preview);
  EXPECT_EQ(starts, 1);
  // Every write went through a sibling file that is gone again.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws / "src"), fs::directory_iterator()), 1);

  // Without a deletion the question is the plain one.
  ASSERT_EQ(errOf(Apply(patchOf("*** Add File: z.txt\n+z\n"))), "<nil>");
  EXPECT_EQ(questions.back(), "Apply changes to z.txt?");
  // A move removes its source: it asks as a delete does, naming both ends;
  // a move-only section adds the missing final line feed.
  ws.Write("x.txt", "no newline");
  ASSERT_EQ(errOf(Apply(patchOf("*** Update File: x.txt\n*** Move to: y.txt\n"))), "<nil>");
  EXPECT_EQ(questions.back(), "Delete or change x.txt, y.txt?");
  EXPECT_EQ(ws.Read("y.txt"), "no newline\n");
}

TEST_F(ApplyPatchTest, RefusalsBeforeAnyApproval) {
  ws.Write("a.txt", "a\n");
  ws.Write("b.txt", "b\n");
  const std::string big(1024 * 1024 - 1, 'x');  // with its line feed, exactly 1 MiB
  struct Case {
    std::string body;
    std::string want;
  };
  // The ../out.txt move shows that a destination is held to the workspace as a source is. The
  // big.txt row adds one x and so passes the limit by one byte. The counts 36 and 31 are byte
  // lengths, needed because a string built from a bare literal would stop at the NUL. In the last
  // row c.txt is not on disk, so both sections can be planned and only the check for repeated
  // paths stops them.
  const std::vector<Case> cases = {
      {"*** Add File: a.txt\n+x\n", "a.txt already exists; update it instead"},
      {"*** Update File: a.txt\n*** Move to: b.txt\n", "b.txt already exists"},
      {"*** Update File: a.txt\n*** Move to: ../out.txt\n", "../out.txt: The path is outside the workspace"},
      {"*** Add File: ../out/new.txt\n+x\n", "../out/new.txt: The path is outside the workspace"},
      {"*** Delete File: /etc/hostname\n", "/etc/hostname: The path is outside the workspace"},
      {"*** Update File: missing.txt\n-a\n", "missing.txt: stat " + (ws / "missing.txt") + ": no such file or directory"},
      {"*** Update File: a.txt\n-zzz\n+y\n", "a.txt: cannot find these lines:\nzzz"},
      {"*** Add File: big.txt\n+" + big + "x\n", "big.txt: content exceeds 1 MiB"},
      {std::string("*** Add File: nul.txt\n+shown\0hidden\n", 36),
       "nul.txt: the new content holds a NUL byte: the file tools write text only"},
      {std::string("*** Update File: a.txt\n-a\n+a\0b\n", 31),
       "a.txt: the new content holds a NUL byte: the file tools write text only"},
      {"*** Update File: a.txt\n-a\n+A\n*** Update File: a.txt\n+more\n",
       "a.txt: the patch changes this file more than once; put all its changes in one section"},
      {"*** Update File: a.txt\n*** Move to: c.txt\n*** Add File: c.txt\n+c\n",
       "c.txt: the patch changes this file more than once; put all its changes in one section"},
  };
  // The label is cut to 60 characters because one of the bodies is longer than 1 MiB.
  for (const auto& c : cases) EXPECT_EQ(errOf(Apply(patchOf(c.body))), c.want) << c.body.substr(0, 60);
  // These refusals come during planning, so the user is not asked and start is not called.
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(ws.Read("a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(ws / "c.txt"));
  EXPECT_FALSE(fs::exists(ws / "big.txt"));
  // Exactly 1 MiB is accepted.
  EXPECT_EQ(errOf(Apply(patchOf("*** Add File: big.txt\n+" + big + "\n"))), "<nil>");
  // 1048575 characters plus the line feed make 1048576 bytes, the largest size accepted.
  EXPECT_EQ(fs::file_size(ws / "big.txt"), 1024u * 1024u);
}

TEST_F(ApplyPatchTest, DenialAndStaleFilesWriteNothing) {
  ws.Write("a.txt", "a\n");
  ws.Write("b.txt", "b\n");
  const std::string patch = patchOf("*** Update File: a.txt\n-a\n+A\n*** Update File: b.txt\n-b\n+B\n*** Add File: c.txt\n+c\n");

  allow = false;
  auto denied = Apply(patch);
  EXPECT_EQ(errOf(denied), "Patch denied");
  // A refused patch still returns the diff that the user saw.
  EXPECT_EQ(denied.diff, previews.back());
  EXPECT_EQ(starts, 0);

  allow = true;
  // Changes the second file while the question is open. The first file passes its own check, so
  // its unchanged text below shows that checking ends before writing starts.
  beforeAnswer = [&] { ws.Write("b.txt", "theirs\n"); };
  auto stale = Apply(patch);
  EXPECT_EQ(errOf(stale), "b.txt changed since the preview; nothing was written");
  EXPECT_EQ(stale.diff, previews.back());
  EXPECT_EQ(ws.Read("a.txt"), "a\n");
  EXPECT_EQ(ws.Read("b.txt"), "theirs\n");
  EXPECT_FALSE(fs::exists(ws / "c.txt"));

  // Puts b.txt back, so that c.txt is the only cause of the next refusal.
  ws.Write("b.txt", "b\n");
  // An added file goes stale when something appears under its name; the text put there meanwhile
  // must survive.
  beforeAnswer = [&] { ws.Write("c.txt", "theirs\n"); };
  EXPECT_EQ(errOf(Apply(patch)), "c.txt appeared since the preview; nothing was written");
  EXPECT_EQ(ws.Read("a.txt"), "a\n");
  EXPECT_EQ(ws.Read("c.txt"), "theirs\n");

  // A folder swapped for a link to somewhere else after the preview.
  testkit::TempDir elsewhere;
  // Both d.txt files hold the same text, so comparing contents alone would not notice the swap;
  // the path has to be resolved again.
  elsewhere.Write("d.txt", "d\n");
  ws.Write("sub/d.txt", "d\n");
  beforeAnswer = [&] {
    fs::remove_all(ws / "sub");
    fs::create_directory_symlink(elsewhere.path(), ws / "sub");
  };
  EXPECT_EQ(errOf(Apply(patchOf("*** Update File: sub/d.txt\n-d\n+D\n"))),
            "sub/d.txt changed since the preview; nothing was written");
  // The file behind the link must not receive the change.
  EXPECT_EQ(elsewhere.Read("d.txt"), "d\n");
}

TEST_F(ApplyPatchTest, AFailingThirdFileLeavesTheFirstTwoWrittenAndNamesIt) {
  // Planning and the second check find no b on disk, so the three sections pass both. The clash
  // arises only once the second section has been written.
  ws.Write("a.txt", "a\n");
  // The second file takes the name the third one's folder needs.
  auto r = Apply(patchOf("*** Update File: a.txt\n-a\n+A\n*** Add File: b\n+b\n*** Add File: b/c.txt\n+c\n"));
  // The lines below read the error, so the test stops here if there is none.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Message().starts_with("b/c.txt: ")) << r.err->Message();
  EXPECT_TRUE(r.err->Message().ends_with("a link or a file stands where a folder was checked (the files before it in the "
                                         "patch were written)"))
      << r.err->Message();
  EXPECT_EQ(r.diff, previews.back());
  EXPECT_EQ(ws.Read("a.txt"), "A\n");
  EXPECT_EQ(ws.Read("b"), "b\n");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.path()), fs::directory_iterator()), 2);
}

TEST_F(ApplyPatchTest, GrantedFoldersShowAsAbsolutePaths) {
  // A second temporary folder outside ws, so access to it depends on the grant.
  testkit::TempDir granted;
  granted.Write("notes.txt", "n\n");
  auto grants = std::make_shared<PermissionGrants>();
  grants->grant({granted.path()}, false);
  // The grant reaches the tool through the context alone; the last call leaves ctx out and is
  // refused.
  core::Context ctx = core::Context().WithValue(grantsContextKey, grants);
  auto r = Apply(patchOf("*** Update File: " + (granted / "notes.txt") + "\n-n\n+N\n*** Add File: " +
                         (granted / "new/file.txt") + "\n+f\n"),
                 ctx);
  ASSERT_EQ(errOf(r), "<nil>");
  // The granted files have no workspace prefix to strip, so the question shows them in full and
  // the user can see that they lie elsewhere.
  EXPECT_EQ(questions.back(), "Apply changes to " + (granted / "notes.txt") + ", " + (granted / "new/file.txt") + "?");
  EXPECT_EQ(granted.Read("notes.txt"), "N\n");
  EXPECT_EQ(granted.Read("new/file.txt"), "f\n");
  // Without the grant the same folder is outside.
  EXPECT_EQ(errOf(Apply(patchOf("*** Delete File: " + (granted / "notes.txt") + "\n"))),
            granted / "notes.txt" + ": The path is outside the workspace");
}

TEST_F(ApplyPatchTest, TheToolTakesThePatchMember) {
  ws.Write("a.txt", "a\n");
  BuiltinHost host;
  host.confirm = [](const core::Context&, const Emitter&, std::string_view, std::string_view) { return true; };
  // Goes through runTool with a host of its own instead of Apply, so questions and previews record
  // nothing here.
  auto call = [&](std::string args) {
    return runTool(core::Context(), ws.path(), [this] { ++starts; }, log.Emitter(),
                   ToolCall{.ID = "c", .Function = {"apply_patch", std::move(args)}}, host);
  };
  // The member is spelled with a capital here and without one below; this call has to succeed as
  // written.
  auto r = call(core::Marshal(core::Json{{"Patch", patchOf("*** Update File: a.txt\n-a\n+b\n")}}));
  ASSERT_EQ(errOf(r), "<nil>");
  EXPECT_EQ(r.diff, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(r.output, "Patch applied: a.txt\n" + r.diff);
  EXPECT_EQ(ws.Read("a.txt"), "b\n");
  EXPECT_EQ(starts, 1);
  // A number in place of the patch text must give an error, whatever its wording.
  EXPECT_TRUE(call(R"({"patch":7})").err);
  // An empty patch gets the parser's own message about the missing markers.
  EXPECT_EQ(errOf(call(R"({"patch":""})")), "The patch must start with *** Begin Patch and end with *** End Patch");
}

}  // namespace
}  // namespace corvel::agent
