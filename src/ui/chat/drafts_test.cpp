#include "ui/chat/drafts.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "kit/temp_dir.h"

namespace corvel::ui {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PromptDrafts, FirstChangeMakesFolderAndFileAndEmptyingRemovesTheKey) {
  testkit::TempDir dir;
  const std::string path = PromptDrafts::PathBeside(dir.path() + "/corvel/state.json");
  EXPECT_EQ(path, dir.path() + "/corvel/drafts.json");
  auto drafts = PromptDrafts::Load(path);
  drafts->set("abc", "h");
  drafts->settle();
  EXPECT_EQ(Read(path), R"({"abc":"h"})");
  EXPECT_EQ(std::filesystem::status(dir.path() + "/corvel").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  drafts->set("new:/w", "<a & b>");
  drafts->settle();
  EXPECT_EQ(Read(path), R"({"abc":"h","new:/w":"\u003ca \u0026 b\u003e"})");
  drafts->set("abc", "");
  drafts->set("new:/w", "");
  drafts->settle();
  EXPECT_EQ(Read(path), "{}");
  EXPECT_TRUE(drafts->texts().empty());

  // An unchanged value writes nothing.
  std::filesystem::remove(path);
  drafts->set("gone", "");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Moving replaces the target; a missing source moves nothing.
  drafts->set("new:/w", "typed");
  drafts->set("chat1", "old");
  drafts->move("new:/w", "chat1");
  drafts->move("missing", "chat1");
  drafts->settle();
  EXPECT_EQ(drafts->texts(), (std::map<std::string, std::string>{{"chat1", "typed"}}));
  EXPECT_EQ(PromptDrafts::Load(path)->get("chat1"), "typed");
}

TEST(PromptDrafts, LoadingFoldsKeysOfInterruptedPosts) {
  struct Case {
    const char* file;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {R"({"pending:K":"x","K":"y"})", {{"K", "y\n\nx"}}},
      {R"({"pending:K":"same","K":"same"})", {{"K", "same"}}},
      {R"({"pending:K":"x"})", {{"K", "x"}}},
      {R"({"sending:abc|server:h|new:":"post"})", {{"server:h|new:", "post"}}},
      {R"({"sending:nobar":"lost"})", {{"", "lost"}}},
      // A damaged file keeps the members before the damage.
      {R"({"a":"1","b":"2","c":)", {{"a", "1"}, {"b", "2"}}},
      {R"({"a":"1","n":5,"b":"2"})", {{"a", "1"}, {"b", "2"}}},
      {R"([1,2])", {}},
      {"", {}},
  };
  testkit::TempDir dir;
  const std::string path = dir.path() + "/drafts.json";
  for (const Case& c : cases) {
    Write(path, c.file);
    auto drafts = PromptDrafts::Load(path);
    EXPECT_EQ(drafts->texts(), c.want) << c.file;
    // Nothing is written at load.
    EXPECT_EQ(Read(path), c.file);
  }
  EXPECT_TRUE(PromptDrafts::Load(dir.path() + "/missing.json")->texts().empty());
}

}  // namespace
}  // namespace corvel::ui
