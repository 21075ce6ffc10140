#include "update/update.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "kit/release_server.h"

namespace corvel::update {
namespace {

using testkit::ReleaseKey;
using testkit::ReleaseServer;

TEST(Code, ReadsOnlyThreePartReleaseVersions) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"1.2.3", 10203},  {"v0.3.2", 302}, {" 0.3.2 \n", 302}, {"V1.2.3", 0},  {"1.2", 0},
      {"1.2.3.4", 0},    {"1.100.0", 0},  {"1.-1.0", 0},      {"1.2.x", 0},   {"0.0.0", 0},
      {"99.99.99", 999999}, {"1..3", 0},  {"", 0},            {"dev", 0},     {"+1.2.3", 10203},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Code(text), want) << text;
}

std::string Manifest(std::string_view version, int code, std::string_view files = "{}") {
  return "{\"version\":\"" + std::string(version) + "\",\"code\":" + std::to_string(code) +
         ",\"date\":\"2026-12-01\",\"notes\":\"# Fixed\",\"page\":\"https://example.invalid/r\",\"files\":" +
         std::string(files) + "}";
}

TEST(Verify, AcceptsOnlyEnvelopesSignedByTheKeyWithAConsistentVersion) {
  ReleaseKey key;
  ReleaseKey other;
  const std::string pem = key.PublicPEM();
  const std::string good = Manifest("v1.2.3", 10203, R"({"server-linux-amd64":{"url":"u","sha256":"AB","size":7}})");
  const std::string payload = ReleaseKey::Base64(good);
  const std::string signature = ReleaseKey::Base64(key.Sign(good));

  auto ok = Verify(key.Envelope(good), pem);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->version, "v1.2.3");
  EXPECT_EQ(ok->code, 10203);
  EXPECT_EQ(ok->notes, "# Fixed");
  ASSERT_TRUE(ok->files.contains("server-linux-amd64"));
  EXPECT_EQ(ok->files.at("server-linux-amd64").size, 7);
  EXPECT_EQ(ok->files.at("server-linux-amd64").sha256, "AB");

  struct Case {
    std::string name, data, key, want;
  };
  const std::vector<Case> cases = {
      {"code of another version", key.Envelope(Manifest("1.2.4", 10203)), pem, "Invalid update version"},
      {"development version", key.Envelope(Manifest("0.0.0", 0)), pem, "Invalid update version"},
      {"another key", other.Envelope(good), pem, "The update manifest is not signed by corvel's release key"},
      {"signature of other bytes", R"({"payload":")" + payload + R"(","signature":")" +
                                       ReleaseKey::Base64(key.Sign(good + " ")) + "\"}",
       pem, "The update manifest is not signed by corvel's release key"},
      {"signature not base64", R"({"payload":")" + payload + R"(","signature":"%%%"})", pem,
       "Invalid update signature"},
      {"payload not base64", R"({"payload":"abc","signature":")" + signature + "\"}", pem, "Invalid update manifest"},
      {"not JSON", "<html>", pem, "Invalid update manifest"},
      {"signed text that is no manifest", key.Envelope("[1,2]"), pem, "Invalid update manifest"},
      {"no key", key.Envelope(good), "", "No update key in this build"},
      {"key that is no key", key.Envelope(good), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "Invalid update key in this build"},
  };
  for (const auto& c : cases) {
    auto got = Verify(c.data, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(StatusJSON, LeavesOutEmptyTextsAndKeepsTheFieldOrder) {
  Status s{.current = "0.3.2", .available = true, .problem = "No download"};
  EXPECT_EQ(core::Marshal(StatusJSON(s)),
            R"({"current":"0.3.2","available":true,"canUpdate":false,"problem":"No download"})");
  s = Status{.current = "0.3.2", .latest = "0.4.0", .notes = "n", .page = "p", .available = true, .canUpdate = true};
  EXPECT_EQ(core::Marshal(StatusJSON(s)),
            R"({"current":"0.3.2","latest":"0.4.0","notes":"n","page":"p","available":true,"canUpdate":true})");
}

TEST(DefaultSource, TakesTheLocationFromTheEnvironmentUnlessEmpty) {
  ::setenv("CORVEL_UPDATE_URL", "https://127.0.0.1:1/m.json", 1);
  EXPECT_EQ(DefaultSource().url, "https://127.0.0.1:1/m.json");
  ::setenv("CORVEL_UPDATE_URL", "", 1);
  const std::string builtIn = DefaultSource().url;
  ::unsetenv("CORVEL_UPDATE_URL");
  EXPECT_EQ(builtIn, DefaultSource().url);
  EXPECT_EQ(DefaultSource().version, Version());
}

TEST(Check, ReportsWhatTheReleaseSiteOffers) {
  ReleaseServer site;
  ASSERT_TRUE(site.Ok());
  ReleaseKey key;
  const std::string files = R"({"server-linux-amd64":{"url":"u","sha256":"00","size":1}})";
  const std::string noFile = "No download for server-linux-amd64 in this release: download it from the release page.";
  struct Case {
    std::string name;
    std::string envelope;  // "" serves nothing (404)
    std::string version;
    bool available, canUpdate;
    std::string problem;  // a prefix of the problem
  };
  const std::vector<Case> cases = {
      {"newer release", key.Envelope(Manifest("0.4.0", 400, files)), "0.3.2", true, true, ""},
      {"same release", key.Envelope(Manifest("0.3.2", 302, files)), "v0.3.2", false, false, ""},
      {"older release", key.Envelope(Manifest("0.3.1", 301, files)), "0.3.2", false, false, ""},
      {"no file for this program", key.Envelope(Manifest("0.4.0", 400, R"({"desktop-linux-amd64":{}})")), "0.3.2",
       true, false, noFile},
      {"development build", key.Envelope(Manifest("0.4.0", 400, files)), "dev", true, false,
       "This is a development build: it does not update itself."},
      {"unsigned", ReleaseKey().Envelope(Manifest("0.4.0", 400, files)), "0.3.2", false, false,
       "The update manifest is not signed by corvel's release key"},
      {"missing", "", "0.3.2", false, false, "The release page answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    site.SetManifest(c.envelope);
    Source src{.url = site.ManifestURL(), .key_pem = key.PublicPEM(), .version = c.version, .ca_pem = site.CertPEM()};
    auto got = Check(core::Context(), "server", src);
    EXPECT_EQ(got.status.current, c.version) << c.name;
    EXPECT_EQ(got.status.available, c.available) << c.name;
    EXPECT_EQ(got.status.canUpdate, c.canUpdate) << c.name;
    EXPECT_EQ(got.status.problem, c.problem) << c.name;
    if (c.problem.empty() || c.problem == noFile) {
      EXPECT_EQ(got.status.notes, "# Fixed") << c.name;
      EXPECT_FALSE(got.status.latest.empty()) << c.name;
    } else if (c.problem != "This is a development build: it does not update itself.") {
      EXPECT_TRUE(got.status.latest.empty()) << c.name;
      EXPECT_EQ(got.manifest.code, 0) << c.name;
    }
  }

  // A site whose certificate is not trusted is not reached.
  site.SetManifest(key.Envelope(Manifest("0.4.0", 400, files)));
  Source untrusted{.url = site.ManifestURL(), .key_pem = key.PublicPEM(), .version = "0.3.2"};
  auto got = Check(core::Context(), "server", untrusted);
  EXPECT_TRUE(got.status.problem.starts_with("Cannot reach the release page: ")) << got.status.problem;
  EXPECT_FALSE(got.status.available);
}

TEST(Fetch, CutsTheManifestAtOneMebibyte) {
  ReleaseServer site;
  ASSERT_TRUE(site.Ok());
  ReleaseKey key;
  // A valid envelope padded past the cap with white space, which JSON allows.
  site.SetManifest(key.Envelope(Manifest("0.4.0", 400)) + std::string(1024 * 1024, ' '));
  Source src{.url = site.ManifestURL(), .key_pem = key.PublicPEM(), .version = "0.3.2", .ca_pem = site.CertPEM()};
  auto cut = Fetch(core::Context(), src);
  ASSERT_TRUE(cut) << cut.error().Message();

  site.SetManifest(std::string(1024 * 1024 - 10, ' ') + key.Envelope(Manifest("0.4.0", 400)));
  auto over = Fetch(core::Context(), src);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "Invalid update manifest");
}

}  // namespace
}  // namespace corvel::update
