#include "ui/chat/drafts.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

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
    // The file names the journal generation it holds, as it holds a long
    // draft: the first, or a later one when the writer wrote more than once.
    const std::string file = Read(path);
    const std::string head = R"({"\u0000g":)";
    ASSERT_TRUE(file.starts_with(head)) << file.substr(0, 40);
    const std::size_t comma = file.find(',', head.size());
    ASSERT_NE(comma, std::string::npos);
    const std::string generation = file.substr(head.size(), comma - head.size());
    EXPECT_TRUE(!generation.empty() && generation != "0" &&
                generation.find_first_not_of("0123456789") == std::string::npos)
        << generation;
    EXPECT_EQ(file.substr(comma), R"(,"big":")" + big + R"(","short":"sh"})");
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
      {"an edit replaces its span", R"({"a":"hello world"})", "",
       "{\"\\u0000g\":2}\n{\"a\":{\"at\":6,\"cut\":5,\"put\":\"there\"}}\n", {{"a", "hello there"}}},
      {"lines of a generation the file holds are passed over", R"({"\u0000g":2,"a":"hello there"})",
       "{\"\\u0000g\":2}\n{\"a\":{\"at\":6,\"cut\":5,\"put\":\"there\"}}\n",
       "{\"\\u0000g\":3}\n{\"a\":{\"at\":0,\"cut\":5,\"put\":\"HELLO\"}}\n", {{"a", "HELLO there"}}},
      {"an edit that does not fit stops its draft's edits until a whole text", R"({"a":"abc","b":"x"})", "",
       "{\"\\u0000g\":1}\n{\"a\":{\"at\":9,\"cut\":1,\"put\":\"\"}}\n{\"a\":{\"at\":0,\"cut\":0,\"put\":\"z\"}}\n"
       "{\"b\":{\"at\":1,\"cut\":0,\"put\":\"y\"}}\n{\"a\":\"new\"}\n{\"a\":{\"at\":3,\"cut\":0,\"put\":\"!\"}}\n",
       {{"a", "new!"}, {"b", "xy"}}},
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

// A long draft's keys are journaled as edits, not its whole text: a
// process killed at any point of the writer's work keeps every key, and
// the file's own edits are never read again over it.
TEST(PromptDrafts, ALongDraftsEditsAreJournaledAndSurviveAKillAtAnyPoint) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/drafts.json";
  // A character outside the BMP where the edits meet, so that an edit's
  // span could split its surrogate pair.
  QString text = QString(PromptDrafts::kJournalChars, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + QString(10, u'b');
  auto drafts = PromptDrafts::Load(path);
  drafts->setDraft("k", text);
  drafts->settle();
  const auto fileSize = std::filesystem::file_size(path);
  const QString before = text;
  // The journal's size right after each change. The writer may set the
  // journal aside at any moment, so a missing journal counts as empty.
  std::uintmax_t journaled = 0;
  auto change = [&] {
    drafts->setDraft("k", text);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + ".journal", ec);
    if (!ec) journaled = std::max(journaled, size);
  };
  // The pair's second half changes: the edit takes the whole pair.
  text.replace(PromptDrafts::kJournalChars, 2, QString::fromUtf8("\xF0\x9F\x98\x81"));
  change();
  text.insert(3, u'x');
  change();
  text.append(u'!');
  change();
  EXPECT_LT(journaled + 4096, fileSize);
  // Killed before the writer: the file and the journal.
  EXPECT_EQ(PromptDrafts::Load(path)->draft("k"), text);
  drafts->settle();
  // Killed after the file was written, before the set-aside journal went.
  Write(path + ".journal.old", Read(path + ".journal.old") + "{\"\\u0000g\":1}\n{\"k\":{\"at\":0,\"cut\":0,\"put\":\"again\"}}\n");
  EXPECT_EQ(PromptDrafts::Load(path)->draft("k"), text);
  EXPECT_NE(before, text);
  std::filesystem::remove(path + ".journal.old");
  // A short draft again is journaled whole.
  drafts->set("k", "short");
  EXPECT_EQ(PromptDrafts::Load(path)->get("k"), "short");
}

// What a write cut short left beside the file is removed, and only that.
TEST(PromptDrafts, TheTemporariesOfAWriteCutShortAreRemoved) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/drafts.json";
  Write(path, R"({"a":"1"})");
  for (const char* name : {".drafts.json-Ab3xY9", ".drafts.json-short", ".state.json-Ab3xY9", "drafts.json-Ab3xY9"}) {
    Write(dir.path() + "/" + name, "{");
  }
  std::filesystem::create_directory(dir.path() + "/.drafts.json-Folder");
  PromptDrafts::RemoveLeftovers(path);
  EXPECT_EQ(PromptDrafts::Load(path)->get("a"), "1");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"drafts.json", ".drafts.json-short", ".state.json-Ab3xY9",
                                         "drafts.json-Ab3xY9", ".drafts.json-Folder"}));
}

// A folder the drafts cannot be written to is reported once, however many
// keys follow, and again after a write succeeded in between.
TEST(PromptDrafts, AFailingDiskIsReportedOnceUntilAWriteSucceeds) {
  testkit::TempDir dir;
  const std::string folder = dir.path() + "/corvel";
  Write(folder, "a file where the folder goes");
  auto drafts = PromptDrafts::Load(folder + "/drafts.json");
  std::vector<std::string> reports;
  std::mutex mu;
  drafts->setReport([&](const std::string& error) {
    std::lock_guard lock(mu);
    reports.push_back(error);
  });
  for (const char* text : {"a", "ab", "abc"}) {
    drafts->set("k", text);
    drafts->settle();
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(folder), std::string::npos) << reports[0];
  }
  EXPECT_EQ(drafts->get("k"), "abc");
  std::filesystem::remove(folder);
  drafts->set("k", "abcd");
  drafts->settle();
  EXPECT_EQ(PromptDrafts::Load(folder + "/drafts.json")->get("k"), "abcd");
  std::filesystem::remove_all(folder);
  Write(folder, "");
  drafts->set("k", "abcde");
  drafts->settle();
  std::lock_guard lock(mu);
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace corvel::ui
