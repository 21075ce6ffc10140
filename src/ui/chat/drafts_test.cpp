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

// A change is in the journal beside the file as soon as it is made, and a
// store loaded from the file and its journals has every change, in order.
TEST(PromptDrafts, ChangesReachTheJournalAtOnceAndLoadReadsItOverTheFile) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/corvel/drafts.json";
  {
    auto drafts = PromptDrafts::Load(path);
    const std::string big(PromptDrafts::kJournalChars + 1, 'b');
    drafts->set("big", big);
    drafts->set("short", "s");
    drafts->set("short", "sh");
    // As a process killed now leaves it: the file may not be written yet.
    auto copy = PromptDrafts::Load(path);
    EXPECT_EQ(copy->get("short"), "sh");
    drafts->settle();
    EXPECT_EQ(PromptDrafts::Load(path)->texts(), (std::map<std::string, std::string>{{"big", big}, {"short", "sh"}}));
    EXPECT_EQ(Read(path), R"({"big":")" + big + R"(","short":"sh"})");
  }

  struct Case {
    const char* name;
    const char* file;
    const char* old;      // the journal set aside for a write that may not have ended
    const char* journal;  // the current journal
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"later lines win; an empty text deletes", R"({"a":"1","b":"2"})", "", "{\"a\":\"3\"}\n{\"b\":\"\"}\n{\"c\":\"4\"}\n",
       {{"a", "3"}, {"c", "4"}}},
      {"the set-aside journal comes first", R"({"a":"1"})", "{\"a\":\"2\"}\n{\"b\":\"x\"}\n", "{\"a\":\"3\"}\n",
       {{"a", "3"}, {"b", "x"}}},
      {"a null keeps the file's long text", R"({"a":"long"})", "", "{\"a\":null}\n", {{"a", "long"}}},
      {"a line cut by a crash is passed over", R"({})", "", "{\"a\":\"1\"}\n{\"a\":\"2", {{"a", "1"}}},
      {"a damaged line is passed over", R"({})", "", "{\"a\":\"1\"}\nxx\n{\"b\":\"2\"}\n", {{"a", "1"}, {"b", "2"}}},
      {"the file's legacy keys fold first", R"({"pending:K":"x","K":"y"})", "", "{\"K\":\"edited\"}\n",
       {{"K", "edited"}}},
  };
  for (const Case& c : cases) {
    testkit::TempDir d;
    const std::string file = d.path() + "/drafts.json";
    Write(file, c.file);
    if (*c.old) Write(file + ".journal.old", c.old);
    if (*c.journal) Write(file + ".journal", c.journal);
    auto drafts = PromptDrafts::Load(file);
    EXPECT_EQ(drafts->texts(), c.want) << c.name;
    // The next write holds them all and leaves no set-aside journal.
    drafts->flush();
    EXPECT_EQ(PromptDrafts::Load(file)->texts(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file + ".journal.old")) << c.name;
  }
}

}  // namespace
}  // namespace corvel::ui
