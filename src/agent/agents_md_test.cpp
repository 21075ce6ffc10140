/*
 * Checks which text projectInstructions returns for a workspace on the real file system. Each test
 * builds files, pipes or links in a fresh temporary folder, then compares the whole returned
 * block, heading included, with the expected one. An empty result stands for every refusal, so the
 * tests tell a refused file from an accepted one only by that.
 */
#include "agent/agents_md.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

// Both texts repeat constants private to agents_md.cpp and must match them byte for byte; change
// them together.
constexpr std::string_view kHeading = "\n\nProject instructions from AGENTS.md (the user's rules for this workspace):\n";
constexpr std::string_view kNote = "\n[AGENTS.md is longer than 32 KiB; the rest was left out.]";

// A workspace and, beside it, a folder of the user's that is not part of it.
class AgentsMd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string, which then holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "agents-md-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    workspace_ = root_ / "project";
    outside_ = root_ / "private";
    fs::create_directories(workspace_);
    fs::create_directories(outside_);
    unsetenv("CORVEL_PROJECT_LAUNCHER");
  }
  void TearDown() override {
    unsetenv("CORVEL_PROJECT_LAUNCHER");
    // Removes links themselves without following them.
    fs::remove_all(root_);
  }

  // Truncates an existing file, and the stream closes on return, so the content is on hand for the
  // next read.
  static void write(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  std::string read() const { return projectInstructions(workspace_.string()); }

  fs::path root_, workspace_, outside_;
};

TEST_F(AgentsMd, TakesTheFileUpToTheLimit) {
  // One byte short of the limit: adding "b" makes exactly 32768 bytes, which gets no note, while
  // "bc" makes 32769 and is cut.
  const std::string a(kAgentsMdLimit - 1, 'a');
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // the text after the heading; empty: no block at all
  };
  const Case cases[] = {
      {"small file", "Use tabs.\n", "Use tabs.\n"},
      {"exactly 32 KiB", a + "b", a + "b"},
      {"one byte past", a + "bc", a + "b" + std::string(kNote)},
      {"far past", a + "b" + std::string(10000, 'z'), a + "b" + std::string(kNote)},
      // "é" is two bytes; its first byte is the last one kept.
      {"character cut at the limit", a + "\xC3\xA9", a + std::string(kNote)},
      {"invalid bytes left out", "ok\xFF\xC3 done\xE2\x82", "ok done"},
      {"blank file", " \n\t\r\n  ", ""},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(workspace_ / "AGENTS.md", c.content);
    EXPECT_EQ(read(), c.want.empty() ? "" : std::string(kHeading) + c.want);
  }
}

TEST_F(AgentsMd, NoBlockWithoutAFile) {
  EXPECT_EQ(read(), "");
  EXPECT_EQ(projectInstructions(""), "");
  EXPECT_EQ(projectInstructions((root_ / "missing").string()), "");
  // A directory resolves and opens like a file; the regular-file check is what turns it away.
  fs::create_directory(workspace_ / "AGENTS.md");
  EXPECT_EQ(read(), "");
}

TEST_F(AgentsMd, ANamedPipeDoesNotStallTheRun) {
  // No writer ever opens this pipe, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((workspace_ / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(read(), "");
}

// A link in a cloned repository must never hand another file of the user's
// to the provider; a link that stays inside the workspace is fine.
TEST_F(AgentsMd, LinksCountOnlyInsideTheWorkspace) {
  write(outside_ / "secrets.txt", "token=abc\n");
  fs::create_directories(workspace_ / "docs");
  write(workspace_ / "docs" / "RULES.md", "Be kind.\n");
  // The results must be the same with the launcher variable unset and set.
  for (const char* launcher : {"", "/usr/bin/launcher"}) {
    SCOPED_TRACE(std::string("launcher: ") + launcher);
    if (*launcher) setenv("CORVEL_PROJECT_LAUNCHER", launcher, 1);

    // Deletes only the link, not its target; on the first pass there is nothing to delete, which
    // is no error.
    fs::remove(workspace_ / "AGENTS.md");
    fs::create_symlink(outside_ / "secrets.txt", workspace_ / "AGENTS.md");
    EXPECT_EQ(read(), "") << "absolute link out";

    fs::remove(workspace_ / "AGENTS.md");
    // A relative target is resolved from the link's own folder, so this reaches the same file as
    // the absolute link.
    fs::create_symlink("../private/secrets.txt", workspace_ / "AGENTS.md");
    EXPECT_EQ(read(), "") << "relative link out";

    fs::remove(workspace_ / "AGENTS.md");
    fs::create_symlink("docs/RULES.md", workspace_ / "AGENTS.md");
    EXPECT_EQ(read(), std::string(kHeading) + "Be kind.\n") << "link inside";
  }
}

TEST_F(AgentsMd, AWorkspaceReachedThroughALinkStillReadsItsFile) {
  write(workspace_ / "AGENTS.md", "Rules.\n");
  // The workspace path and the file path are both resolved before they are compared. With "alias"
  // left unresolved, the file under "project" would seem to lie outside.
  fs::create_directory_symlink(workspace_, root_ / "alias");
  EXPECT_EQ(projectInstructions((root_ / "alias").string()), std::string(kHeading) + "Rules.\n");
}

}  // namespace
}  // namespace corvel::agent
