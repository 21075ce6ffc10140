/*
 * Exercises sealing and opening against real key files, each test in its own configuration folder.
 * The fixture redirects XDG_CONFIG_HOME, so the first sealing in a test creates the key there and
 * tests can inspect, replace or damage it through KeyFile. The cases cover round trips, plain
 * values, altered data, a bad key file and racing first uses.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include "kit/scoped_env.h"
#include "kit/temp_dir.h"

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

// Points the user's configuration folder at a fresh temporary folder.
class ProtectTest : public ::testing::Test {
 protected:
  fs::path KeyFile() const { return config / "corvel" / "secret.key"; }

  // The order of these members matters: the path comes from the temporary folder and the variable
  // from the path, and they are destroyed in reverse.
  testkit::TempDir tmp;
  fs::path config{tmp.path()};
  testkit::ScopedEnv env{"XDG_CONFIG_HOME", config.c_str()};
};

using testkit::FileMode;

TEST_F(ProtectTest, RoundTripMakesAnOwnerOnlyKeyOnce) {
  // The explicit length 5 keeps the bytes after the embedded NUL, which a plain literal would
  // lose.
  for (std::string plain : {std::string("sk-test-123"), std::string(), std::string("k\0ey\xff", 5)}) {
    auto stored = ProtectSecret(plain);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_TRUE(IsProtectedSecret(*stored));
    auto back = UnprotectSecret(*stored);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(FileMode(config / "corvel"), 0700u);
  EXPECT_EQ(FileMode(KeyFile()), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);

  auto a = ProtectSecret("same");
  auto b = ProtectSecret("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "each sealing takes a fresh nonce";
}

TEST_F(ProtectTest, PlainStoredValueIsReadUnchanged) {
  for (const char* plain : {"sk-plain", "", "corvel-protected"}) {
    EXPECT_FALSE(IsProtectedSecret(plain));
    auto back = UnprotectSecret(plain);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  EXPECT_FALSE(fs::exists(KeyFile())) << "reading plain values needs no key";
}

TEST_F(ProtectTest, ChangedDataOrAnotherKeyFails) {
  auto stored = ProtectSecret("sk-secret");
  ASSERT_TRUE(stored);
  const std::string prefix = "corvel-protected:v1:";
  auto sealed = ProtectBytes("sk-secret");
  ASSERT_TRUE(sealed);

  std::vector<std::string> damaged;
  std::string flipped = *sealed;
  // The sealed value has 12 + 9 + 16 = 37 bytes, so index 18 falls in the cipher text (12 to 20).
  flipped[flipped.size() / 2] ^= 0x01;
  damaged.push_back(flipped);
  // At 36 bytes this passes the length check and fails on the tag; the 10-byte piece below is
  // refused for its length.
  damaged.push_back(sealed->substr(0, sealed->size() - 1));
  damaged.push_back(sealed->substr(0, 10));
  for (const std::string& d : damaged) {
    auto r = UnprotectBytes(d);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("Enter it again"), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(UnprotectSecret(prefix + "not base64!"));
  // The bare prefix decodes to zero bytes, fewer than the 28 that a nonce and tag need.
  EXPECT_FALSE(UnprotectSecret(prefix));

  // Another account's key (or a replaced key file) cannot open it.
  std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  // The replacement key has a valid size, so it loads, and the failure comes from the tag check.
  EXPECT_FALSE(UnprotectSecret(*stored));
}

TEST_F(ProtectTest, DamagedKeyFileIsReportedNotReplaced) {
  fs::create_directories(config / "corvel");
  std::ofstream(KeyFile(), std::ios::binary) << "short";
  auto r = ProtectSecret("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("secret.key"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fs::file_size(KeyFile()), 5u);
}

TEST_F(ProtectTest, ProcessesStartingTogetherShareOneKey) {
  // Racing first uses must agree on one key, or some sealed values would be
  // lost with the key that lost the race.
  std::vector<std::future<core::Result<std::string>>> sealed;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces a thread for each call; the default one could defer them and remove
    // the race.
    sealed.push_back(std::async(std::launch::async, [i] { return ProtectSecret("v" + std::to_string(i)); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto s = sealed[i].get();
    ASSERT_TRUE(s) << s.error().Message();
    auto back = UnprotectSecret(*s);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, "v" + std::to_string(i));
  }
  for (const auto& entry : fs::directory_iterator(config / "corvel")) {
    EXPECT_EQ(entry.path().filename(), "secret.key") << "no temporary files left";
  }
}

}  // namespace
}  // namespace corvel::platform
