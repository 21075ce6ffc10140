// The update routes against a loopback release site: status, refusals, a
// failed installation that changes nothing, and one that ends the server
// for its restart.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/json.h"
#include "kit/release_server.h"
#include "kit/temp_dir.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "remoteapi/pairing.h"
#include "server/server.h"
#include "server/test_support.h"
#include "update/update.h"

namespace corvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReleaseKey;
using testkit::ReleaseServer;
using testkit::TempDir;

// Call sends this token as plain text, while SetUp gives the server only its hash.
constexpr std::string_view kToken = "update-test-device-token";

// A tar.gz holding one executable file.
std::string OneFileTar(const std::string& name, const std::string& content) {
  // libarchive fills this fixed 65536-byte buffer and cannot grow it, so the compressed archive
  // has to fit; the tests pack only a few bytes.
  std::string out(1 << 16, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  // A ustar header carries the file size ahead of the data, so the size is set before the header
  // is written.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  // Closing writes the archive's end blocks and the gzip trailer. `used` is final only after that,
  // so the string is cut to length last.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Runs each test against a real server on loopback, once per value of the parameter, which becomes
// the server's `local` flag. SetUp builds the server, points its updates at the test's own release
// site and starts listening; a test then publishes a manifest and sends requests through Call.
class UpdateRoutes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body but not TearDown, which copes because EndServed
    // accepts a null listener and a null server.
    ASSERT_TRUE(site_.Ok());
    ::setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    ctx_ = core::Context().WithCancel();
    auto made = newHeadlessServer(ctx_, data_.path(), data_.path(), "");
    ASSERT_TRUE(made) << made.error().Message();
    s_ = std::move(*made);
    s_->errLine = [](std::string_view) {};
    s_->local = GetParam();
    // Counts the request instead of ending anything, so the server still runs when the test checks
    // it.
    s_->shutdown = [this] { shutdowns_.fetch_add(1); };
    s_->devices.push_back({"phone", remoteapi::TokenHash(kToken), std::chrono::system_clock::now()});
    // The installation needs an existing executable to replace; the tests look for the replaced
    // one under the same name with ".old" added.
    exe_ = install_ / "corvel-server";
    fs::copy_file("/bin/true", exe_);
    // Version 0.3.2 is what the server takes itself to be, so a manifest for 0.4.0 counts as newer
    // and one for 0.3.2 as up to date. The key and certificate are those of this fixture, so only
    // manifests signed with key_ are accepted.
    s_->updates = update::Source{.url = site_.ManifestURL(),
                                 .key_pem = key_.PublicPEM(),
                                 .version = "0.3.2",
                                 .ca_pem = site_.CertPEM(),
                                 .executable = exe_};
    // Listening starts last, so no handler can run while the fields above are still being set.
    http_ = ServeOnLoopback(*s_);
    ASSERT_TRUE(http_);
  }
  void TearDown() override {
    EndServed(ctx_, http_, s_);
  }

  // Publishes release 0.4.0 whose server file is `content` (its digest
  // taken from `digestOf`).
  void Publish(const std::string& content, const std::string& digestOf) {
    // The size in the manifest comes from `content` even when `digestOf` differs, so a mismatch
    // shows up in the digest alone.
    const std::string url = site_.AddFile("corvel-server.tar.gz", content);
    site_.SetManifest(key_.Envelope(R"({"version":"0.4.0","code":400,"notes":"Faster","files":{")" +
                                    update::FileKey("server") + R"(":{"url":")" + url + R"(","sha256":")" +
                                    ReleaseKey::SHA256Hex(digestOf) + R"(","size":)" +
                                    std::to_string(content.size()) + "}}}"));
  }

  // Returns status -1 with a null body when the request itself fails, and the real status with a
  // null body when the answer is not JSON.
  std::pair<int, core::Json> Call(const std::string& method) {
    net::ClientRequest r;
    r.method = method;
    r.url = "http://" + http_->Address() + "/api/update";
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    // A proxy set in the environment must not receive a request meant for the loopback listener.
    r.use_environment_proxy = false;
    r.timeout = 60s;  // bounds a hung handler; not a timing
    auto got = net::Do(r);
    if (!got) return {-1, core::Json()};
    auto body = core::Parse(got->body);
    return {got->status, body ? *body : core::Json()};
  }

  ReleaseServer site_;
  ReleaseKey key_;
  TempDir data_, install_;
  std::string exe_;
  // Atomic because the handler adds to it on a thread of the HTTP server while the test reads it
  // on its own.
  std::atomic<int> shutdowns_{0};
  core::Context ctx_;
  std::unique_ptr<headlessServer> s_;
  std::unique_ptr<net::Server> http_;
};

// Repeats the text of the constant in update.cpp, which is local to that file; a change of wording
// has to be made in both.
constexpr std::string_view kPhoneEngine = "This engine comes with the phone app: update the app.";

// Phone mode still checks the release site, so the version fields are the same in both modes; only
// canUpdate and problem differ.
TEST_P(UpdateRoutes, StatusReportsTheNewerRelease) {
  const std::string tar = OneFileTar("corvel-server", "new");
  Publish(tar, tar);
  auto [status, body] = Call("GET");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["current"], "0.3.2");
  EXPECT_EQ(body["latest"], "0.4.0");
  EXPECT_EQ(body["notes"], "Faster");
  EXPECT_EQ(body["available"], true);
  if (GetParam()) {
    EXPECT_EQ(body["canUpdate"], false);
    EXPECT_EQ(body["problem"], kPhoneEngine);
  } else {
    EXPECT_EQ(body["canUpdate"], true);
    EXPECT_FALSE(body.contains("problem"));
  }
}

TEST_P(UpdateRoutes, InstallsTheReleaseAndEndsTheServerForTheRestart) {
  const std::string tar = OneFileTar("corvel-server", "#!/bin/sh\n");
  Publish(tar, tar);
  auto [status, body] = Call("POST");
  if (GetParam()) {
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body["error"], kPhoneEngine);
    EXPECT_EQ(install_.Read("corvel-server.old"), "");
    EXPECT_EQ(shutdowns_.load(), 0);
    return;
  }
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, core::Json::parse(R"({"version":"0.4.0"})"));
  EXPECT_EQ(install_.Read("corvel-server"), "#!/bin/sh\n");
  EXPECT_FALSE(install_.Read("corvel-server.old").empty());
  EXPECT_EQ(shutdowns_.load(), 1);
  // The handler sets restartInto under this mutex on another thread, so the test takes it to read
  // the value.
  std::lock_guard lock(s_->mu);
  EXPECT_EQ(s_->restartInto, exe_);
}

// The cases share one server and run in order, so each refusal must also clear the `installing`
// flag; otherwise the next case would get the 409 for an installation in progress. The unsigned
// case signs with a fresh key that the server does not know. The wrong digest is found only after
// the check has passed, hence 500 and not 409.
TEST_P(UpdateRoutes, RefusedOrFailedInstallationsKeepTheServerRunning) {
  const std::string tar = OneFileTar("corvel-server", "#!/bin/sh\n");
  struct Case {
    std::string name;
    std::function<void()> publish;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"up to date",
       [&] {
         site_.SetManifest(key_.Envelope(R"({"version":"0.3.2","code":302,"files":{")" + update::FileKey("server") +
                                         R"(":{}}})"));
       },
       409, "This server is up to date."},
      {"unsigned", [&] { site_.SetManifest(ReleaseKey().Envelope(R"({"version":"0.4.0","code":400})")); }, 409,
       "The update manifest is not signed by corvel's release key"},
      {"wrong digest", [&] { Publish(tar, "something else"); }, 500,
       "The download does not match the release: it was not installed"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto [status, body] = Call("POST");
    // Local phone mode refuses before it looks at the release.
    EXPECT_EQ(status, GetParam() ? 409 : c.status) << c.name;
    EXPECT_EQ(body["error"], GetParam() ? std::string(kPhoneEngine) : c.error) << c.name;
  }
  // Checked once after the loop, so these hold for the three cases together: no shutdown, no
  // replaced executable and no restart target.
  EXPECT_EQ(shutdowns_.load(), 0);
  EXPECT_FALSE(fs::exists(install_ / "corvel-server.old"));
  std::lock_guard lock(s_->mu);
  EXPECT_TRUE(s_->restartInto.empty());
}

// The names end the test's full name, as in
// Modes/UpdateRoutes.StatusReportsTheNewerRelease/Server.
INSTANTIATE_TEST_SUITE_P(Modes, UpdateRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LocalPhone" : "Server"; });

}  // namespace
}  // namespace corvel::server
