#include "agent/context_windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/json.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

// Every test of this binary sees a configuration folder of its own, so that
// windows learned by runs never reach the user's real file.
class PrivateConfigFolder : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }

 private:
  testkit::TempDir dir_;
};
[[maybe_unused]] ::testing::Environment* const kPrivateConfig =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigFolder);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowTable, LearnsPerConnectionAndWritesSortedCompactJSON) {
  testkit::TempDir dir;
  const std::string path = dir / "corvel/context-windows.json";
  WindowTable table(path);
  table.learn("conn-b", "gpt-x", 64000);
  table.learn("conn-a", "gpt-x", 32000);
  EXPECT_EQ(table.lookup("conn-a", "gpt-x"), 32000);
  EXPECT_EQ(table.lookup("conn-b", "gpt-x"), 64000);
  EXPECT_EQ(table.lookup("conn-c", "gpt-x"), 0);  // same model, other connection
  EXPECT_EQ(readAll(path), R"({"conn-a|gpt-x":32000,"conn-b|gpt-x":64000})");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The same window again writes nothing; 0 and negative windows change nothing.
  std::filesystem::remove(path);
  table.learn("conn-a", "gpt-x", 32000);
  table.learn("conn-a", "gpt-x", 0);
  table.learn("conn-a", "gpt-x", -5);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(table.lookup("conn-a", "gpt-x"), 32000);

  // A later value replaces the earlier one.
  table.learn("conn-a", "gpt-x", 16000);
  EXPECT_EQ(WindowTable(path).lookup("conn-a", "gpt-x"), 16000);
}

TEST(WindowTable, LoadSkipsNonPositiveEntriesAndMalformedFiles) {
  testkit::TempDir dir;
  const std::string good = dir.Write("good.json", R"({"a|m":1000,"b|m":0,"c|m":-3})");
  WindowTable table(good);
  EXPECT_EQ(table.lookup("a", "m"), 1000);
  EXPECT_EQ(table.lookup("b", "m"), 0);
  EXPECT_EQ(table.lookup("c", "m"), 0);

  for (std::string_view bad : {R"({"a|m":"1000"})", "[1]", "{", ""}) {
    const std::string path = dir.Write("bad.json", bad);
    EXPECT_EQ(WindowTable(path).lookup("a", "m"), 0) << bad;
  }
  WindowTable memoryOnly("");
  memoryOnly.learn("a", "m", 5);
  EXPECT_EQ(memoryOnly.lookup("a", "m"), 5);
}

TEST(WindowTable, ConcurrentWritersNeverLeaveAMixedFile) {
  // Two tables stand for two programs writing the same file at once.
  testkit::TempDir dir;
  const std::string path = dir / "context-windows.json";
  WindowTable first(path), second(path);
  std::vector<std::jthread> writers;
  for (WindowTable* table : {&first, &second}) {
    writers.emplace_back([table, &path] {
      for (int i = 1; i <= 100; ++i) {
        table->learn("c" + std::to_string(i % 7), "model-with-a-longer-name-" + std::to_string(i), 1000 + i);
        auto parsed = core::Parse(readAll(path));
        EXPECT_TRUE(parsed && parsed->is_object());
      }
    });
  }
  writers.clear();
  auto parsed = core::Parse(readAll(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 100u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "context-windows.json");  // no temporary file left behind
  }
}

}  // namespace
}  // namespace corvel::agent
