#include "agent/own_files.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/openai_auth.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"
#include "platform/fd.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CredentialFilesTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  const std::string config = dir / "config", own = config + "/corvel", data = dir / "data", ws = dir / "ws";
  testkit::ScopedEnv xdg{"XDG_CONFIG_HOME", config.c_str()};
  testkit::ScopedEnv home{"HOME", (dir / "home").c_str()};
  testkit::ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "claude").c_str()};

  void SetUp() override {
    for (const std::string& folder : {own, data, ws}) fs::create_directories(folder);
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

// The temporary names the program's writer gives the credential files are
// credential files too; other names beside them are not.
TEST_F(CredentialFilesTest, TheWritersTemporaryNamesAreCredentialFiles) {
  struct Case {
    std::string path;
    bool held;
  };
  const std::vector<Case> cases = {
      {own + "/.openai.json-Ab12Cd", true},       {own + "/.openai-ab12.json-x9Y8z7", true},
      {own + "/.secret.key-000000", true},         {own + "/.remote-server.json-zzzzzz", true},
      {data + "/.config.json-abcdef", true},       {data + "/.state.json-ABCDEF", true},
      {own + "/.openai.json-Ab12C", false},        {own + "/.openai.json-Ab12C!", false},
      {own + "/openai.json-Ab12Cd", false},        {own + "/.hooks.json-abcdef", false},
      {ws + "/.openai.json-Ab12Cd", false},        {own + "/.openai-AB12.json-abcdef", false},
  };
  const CredentialFiles credentials(data);
  for (const Case& c : cases) {
    write(c.path, "x");
    EXPECT_EQ(credentials.Holds(c.path), c.held) << c.path;
    platform::Fd opened(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(opened.fd, 0);
    EXPECT_EQ(credentials.HoldsOpened(opened.fd), c.held) << c.path;
  }
}

// An opened file is judged as the kernel has it: a hard link to a profile,
// or a file opened through a link that then changed, is one; a workspace
// file is not.
TEST_F(CredentialFilesTest, AnOpenedFileIsJudgedAsOpened) {
  write(own + "/openai-ab12.json", "TOKEN");
  write(ws + "/notes.txt", "notes");
  fs::create_hard_link(own + "/openai-ab12.json", ws + "/hard.json");
  fs::create_symlink(own + "/openai-ab12.json", ws + "/swap.txt");
  platform::Fd swapped(::open((ws + "/swap.txt").c_str(), O_RDONLY | O_CLOEXEC));
  fs::remove(ws + "/swap.txt");
  fs::create_symlink(ws + "/notes.txt", ws + "/swap.txt");
  const CredentialFiles credentials(data);
  EXPECT_FALSE(credentials.Holds(ws + "/swap.txt"));
  EXPECT_TRUE(credentials.HoldsOpened(swapped.fd));
  EXPECT_FALSE(refuseCredentialFile(data, ws + "/swap.txt", swapped.fd).has_value());
  for (const auto& [name, held] : std::vector<std::pair<std::string, bool>>{{"hard.json", true}, {"notes.txt", false}}) {
    platform::Fd opened(::open((ws + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(credentials.HoldsOpened(opened.fd), held) << name;
    EXPECT_EQ(refuseCredentialFile(data, ws + "/" + name, opened.fd).has_value(), !held) << name;
  }
}

// A hard link to a profile keeps none of its tokens once the profile is
// written anew (a renewal rotates them).
TEST_F(CredentialFilesTest, AHardLinkToARotatedProfileKeepsNoToken) {
  for (const std::string profile : {"", "ab12"}) {
    auto auth = newOpenAIAuth(profile);
    ASSERT_TRUE(auth.has_value());
    (*auth)->Account.Tokens.Refresh = "OLD-REFRESH-TOKEN";
    ASSERT_TRUE((*auth)->save().has_value());
    const std::string link = ws + "/kept-" + profile + ".json";
    fs::create_hard_link((*auth)->path(), link);
    (*auth)->Account.Tokens.Refresh = "NEW-REFRESH-TOKEN";
    ASSERT_TRUE((*auth)->save().has_value());
    EXPECT_EQ(readAll(link), "") << profile;
    EXPECT_NE(readAll((*auth)->path()).find("NEW-REFRESH-TOKEN"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvel::agent
