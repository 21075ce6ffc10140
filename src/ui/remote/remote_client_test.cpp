/*
 * Checks how a typed server address becomes a URL and a pin, how a failed answer becomes an error
 * text, and how the paired server's record is kept on disk. No request is sent: the tests call the
 * checking and decoding functions directly, mostly with tables of inputs. The disk test runs on a
 * fixture that points the user's configuration folder at a fresh temporary one, so a real saved
 * server is not touched.
 */
#include "ui/remote/remote_client.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/json.h"
#include "platform/protect.h"
#include "ui/remote/remote_connect.h"

namespace corvel::ui {
namespace {

const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kAddressMessage = "Enter an HTTPS server address, such as https://192.168.1.20:47101";
const std::string kPinMessage = "Enter the complete SHA-256 certificate fingerprint from the server console";

TEST(RemoteTarget, AddressesAndFingerprints) {
  std::string colons;
  // Puts a ":" before each pair of digits but the first: "01", then ":23", and so on to 95
  // characters for the 64 digits.
  for (std::size_t i = 0; i < kPin.size(); i += 2) colons += (i ? ":" : "") + kPin.substr(i, 2);
  std::string upper = colons;
  // toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty `error` marks a case that must succeed with `url` and `pin`; otherwise the message
  // must match exactly and those two are not looked at.
  struct Case {
    std::string address, fingerprint;
    std::string url, pin, error;
  };
  // The scheme is lowered while the host keeps its letter case, and a pin comes out as 64 plain
  // lower-case digits. The fingerprint with a blank in place of one digit still has 64 characters,
  // so the digit check, not the length, has to turn it down.
  const std::vector<Case> cases = {
      {"  https://10.0.0.5:47101///  ", "", "https://10.0.0.5:47101", "", ""},
      {"HTTPS://Server.example:47101", "", "https://Server.example:47101", "", ""},
      {"https://[::1]:47101", kPin, "https://[::1]:47101", kPin, ""},
      {"https://10.0.0.5", upper, "https://10.0.0.5", kPin, ""},
      {"http://10.0.0.5:47101", "", "", "", kAddressMessage},
      {"https://10.0.0.5:47101/api", "", "", "", kAddressMessage},
      {"https://10.0.0.5:47101?x=1", "", "", "", kAddressMessage},
      {"https://10.0.0.5:47101#top", "", "", "", kAddressMessage},
      {"https://me@10.0.0.5:47101", "", "", "", kAddressMessage},
      {"10.0.0.5:47101", "", "", "", kAddressMessage},
      {"https://", "", "", "", kAddressMessage},
      {"https://10.0.0.5:47101", kPin.substr(0, 30) + " " + kPin.substr(31), "", "", kPinMessage},
      {"https://10.0.0.5:47101", kPin.substr(2), "", "", kPinMessage},  // 31 bytes
      {"https://10.0.0.5:47101", kPin + "ab", "", "", kPinMessage},     // 33 bytes
      {"https://10.0.0.5:47101", std::string(64, 'g'), "", "", kPinMessage},
      // The address is checked first.
      {"ftp://10.0.0.5", "nope", "", "", kAddressMessage},
  };
  for (const auto& c : cases) {
    auto got = SecureRemoteTarget(c.address, c.fingerprint);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
      EXPECT_EQ(got->url, c.url) << c.address;
      EXPECT_EQ(got->pin, c.pin) << c.address;
    } else {
      // ASSERT rather than EXPECT, since error() may not be read from a result that holds a value.
      ASSERT_FALSE(got) << c.address << " " << c.fingerprint;
      EXPECT_EQ(got.error().Message(), c.error) << c.address << " " << c.fingerprint;
    }
  }
  // The client keeps the typed fingerprint and the token as given.
  auto client = RemoteClient::New(" https://10.0.0.5:47101/", colons, "tok");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->address, (ServerAddress{"https://10.0.0.5:47101", colons, "tok"}));
}

TEST(RemoteTarget, ErrorAnswers) {
  // One plan shared by both 409 cases, which differ in whether an `error` sentence comes with it.
  const std::string plan = R"({"to":"Other","target":{"provider":"compatible","connectionId":"c","model":"m"}})";
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool handoff;
  };
  // Without a usable `error` the text falls back to the status line; the member's name also
  // matches as "ERROR". The last body has 70,000 filler characters against a limit of 65,536
  // bytes, so its "big" must not surface.
  const std::vector<Case> cases = {
      {404, "", "404 Not Found", false},
      {401, "<html>no</html>", "401 Unauthorized", false},
      {403, R"({"ERROR":"This device is not paired"})", "This device is not paired", false},
      {302, "", "302 Found", false},
      {409, R"({"error":"Choose how to hand off","handoff":)" + plan + "}", "Choose how to hand off", true},
      {409, R"({"handoff":)" + plan + "}", "409 Conflict", true},
      // JSON past 64 KiB counts as no JSON.
      {400, R"({"error":"big","pad":")" + std::string(70000, 'x') + "\"}", "400 Bad Request", false},
  };
  for (const auto& c : cases) {
    RemoteError e = StatusError(c.status, c.body);
    EXPECT_EQ(e.text(), c.text) << c.status << " " << c.body.substr(0, 60);
    EXPECT_EQ(e.handoff.has_value(), c.handoff) << c.body.substr(0, 60);
    // The handoff repeats the error's text, also where that is the status line, as in "409
    // Conflict".
    if (e.handoff) {
      EXPECT_EQ(e.handoff->text, c.text);
    }
  }
}

// Gives a test its own configuration folder and deletes it afterwards. Write and Read go to the
// file directly, past the load and save functions, so a test can plant damaged content and see
// what was really stored.
class SavedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/corvel-remote-XXXXXX";
    dir = ::mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    path = dir + "/corvel/remote-server.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir + "/corvel");
    std::ofstream(path) << text;
  }
  // Expects a file with valid JSON: the parse result is dereferenced at once.
  core::Json Read() {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return *core::Parse(s.str());
  }
  std::string dir, path;
};

TEST_F(SavedServer, TokenIsProtectedAtRestAndPlainFilesStillRead) {
  EXPECT_EQ(RemoteAddressPath(), path);
  EXPECT_EQ(LoadServerAddress(path), ServerAddress{});

  // A file from before protection: its plain token is read.
  Write(R"({"url":"https://10.0.0.5:47101","fingerprint":"AB:CD","token":"plain-token"})");
  EXPECT_EQ(LoadServerAddress(path), (ServerAddress{"https://10.0.0.5:47101", "AB:CD", "plain-token"}));

  // The next save writes only the protected form, owner-only.
  ASSERT_TRUE(SaveServerAddress(path, ServerAddress{"https://10.0.0.5:47101", "AB:CD", "new-token"}));
  core::Json saved = Read();
  EXPECT_FALSE(saved.contains("token"));
  ASSERT_TRUE(saved.contains("protectedToken"));
  EXPECT_EQ(saved["protectedToken"].get<std::string>().find("new-token"), std::string::npos);
  // Masked to the permission bits and compared whole, so a bit for group or others fails it:
  // exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(LoadServerAddress(path).Token, "new-token");

  // A protected token that cannot be made plain (another account's) is no
  // token, and does not fall back to a plain one beside it.
  std::string other = QByteArray("not sealed by this user").toBase64().toStdString();
  Write(R"({"url":"https://10.0.0.5:47101","protectedToken":")" + other + R"(","token":"old"})");
  EXPECT_EQ(LoadServerAddress(path), (ServerAddress{"https://10.0.0.5:47101", "", ""}));

  // Members of the wrong type are skipped; the others are taken.
  Write(R"({"url":7,"fingerprint":"ff","token":"t"})");
  // The number 7 gives an empty URL, yet the fingerprint and token beside it are still read.
  EXPECT_EQ(LoadServerAddress(path), (ServerAddress{"", "ff", "t"}));
  Write("not json");
  EXPECT_EQ(LoadServerAddress(path), ServerAddress{});
}

}  // namespace
}  // namespace corvel::ui
