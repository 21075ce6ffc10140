/*
 * Runs the writer and the cleanup against real files, each test in a temporary folder of its own
 * that goes when the test ends. The save tests compare exact bytes, permissions and the number of
 * entries in the folder, which would reveal a stray temporary file. The cleanup test sets names
 * that match the pattern beside near misses.
 */
#include "server/storage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvel::server {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/corvel-storage-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A file that can't be opened reads as an empty string, not as an error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SaveServerJSON, WritesIndentedOwnerOnlyWithoutFinalNewline) {
  TempDir dir;
  const fs::path target = dir.path / "state.json";
  core::OrderedJson v = core::OrderedJson::object();
  v["port"] = 5;
  v["fingerprint"] = "a<b";
  ::umask(022);
  ASSERT_TRUE(saveServerJSON(target.string(), v));
  EXPECT_EQ(Read(target), "{\n  \"port\": 5,\n  \"fingerprint\": \"a\\u003cb\"\n}");
  // Under umask 022 a file created with mode 0666 would end up 0644, so 0600 shows that the mode
  // doesn't come from the umask.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Replacing keeps one file: no temporary file is left behind.
  v["port"] = 6;
  ASSERT_TRUE(saveServerJSON(target.string(), v));
  EXPECT_NE(Read(target).find("\"port\": 6"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(SaveServerJSON, AFailedWriteKeepsTheOldContent) {
  TempDir dir;
  // A target that cannot be replaced by a file: the rename fails.
  const fs::path target = dir.path / "busy";
  fs::create_directory(target);
  fs::create_directory(target / "inside");
  auto st = saveServerJSON(target.string(), core::OrderedJson::object());
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The one entry is "busy" itself; a temporary file left by the failed rename would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // A folder that does not exist: nothing is created.
  EXPECT_FALSE(saveServerJSON((dir.path / "missing" / "x.json").string(), core::OrderedJson::object()));
}

TEST(RemoveLeftoverTemps, RemovesOnlyTheWritersOwnRegularFiles) {
  TempDir d;
  const std::vector<std::string> leftovers = {".state.json-a1B2c3", ".config.json-ZZZZZZ", ".server.key-000000"};
  // Near misses: three and seven characters after the hyphen instead of six, a name not on the
  // list, and one without the leading dot.
  const std::vector<std::string> kept = {"state.json",          "notes.txt",           ".state.json-abc",
                                         ".state.json-abcdefg", ".other.json-a1B2c3", "state.json-a1B2c3"};
  for (const auto& name : leftovers) std::ofstream(d.path / name) << "x";
  for (const auto& name : kept) std::ofstream(d.path / name) << "x";
  // A folder and a link with the writer's pattern are not its files.
  fs::create_directory(d.path / ".config.json-dir123");
  // "link12", like "dir123", has six characters, so only the file type spares these two.
  fs::create_symlink(d.path / "notes.txt", d.path / ".state.json-link12");

  RemoveLeftoverTemps(d.path.string());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(d.path / name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(d.path / name)) << name;
  EXPECT_TRUE(fs::is_directory(d.path / ".config.json-dir123"));
  EXPECT_TRUE(fs::is_symlink(d.path / ".state.json-link12"));
}

}  // namespace
}  // namespace corvel::server
