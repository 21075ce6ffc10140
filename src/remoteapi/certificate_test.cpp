#include "remoteapi/certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/temp_dir.h"
#include "net/http_server.h"

namespace corvel::remoteapi {
namespace {

namespace fs = std::filesystem;

// Output of a shell command (the openssl tool), stderr folded in.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// "sha256 Fingerprint=AB:CD:…" from openssl, in our form.
std::string OpenSSLFingerprint(const fs::path& cert) {
  std::string out = Shell("openssl x509 -noout -fingerprint -sha256 -in '" + cert.string() + "'");
  auto eq = out.find('=');
  if (eq == std::string::npos) return "openssl said: " + out;
  std::string hex;
  for (char c : out.substr(eq + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

using testkit::FileMode;
using testkit::ReadFile;

class CertificateTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path root{tmp.path()};
};

TEST_F(CertificateTest, FirstStartMakesPairThatLaterStartsLoad) {
  const fs::path dir = root / "data" / "remote";  // parents made too
  auto first = Certificate(dir.string(), "", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(FileMode(dir), 0700u);
  EXPECT_EQ(FileMode(dir / "server.key"), 0600u);
  EXPECT_EQ(FileMode(dir / "server.crt"), 0600u);
  EXPECT_EQ(ReadFile(dir / "server.key").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ReadFile(dir / "server.crt").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  const std::string fp = Fingerprint(*first);
  EXPECT_EQ(fp, OpenSSLFingerprint(dir / "server.crt"));
  EXPECT_EQ(fp.size(), 64u);

  auto second = Certificate(dir.string(), "", "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Fingerprint(*second), fp);
  EXPECT_EQ(second->KeyPEM, first->KeyPEM);

  // What the certificate says about itself.
  const std::string text = Shell("openssl x509 -noout -text -in '" + (dir / "server.crt").string() + "'");
  for (const char* want : {"Subject: CN = corvel server", "Issuer: CN = corvel server", "prime256v1",
                           "ecdsa-with-SHA256", "DNS:localhost", "TLS Web Server Authentication",
                           "Digital Signature"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(Shell("openssl verify -CAfile '" + (dir / "server.crt").string() + "' '" +
                (dir / "server.crt").string() + "'"),
            (dir / "server.crt").string() + ": OK\n")
      << "self-signed with its own key";
}

TEST_F(CertificateTest, InterruptedOrMismatchedPairIsMadeAfresh) {
  const fs::path dir = root / "d";
  auto original = Certificate(dir.string(), "", "");
  ASSERT_TRUE(original);

  // A key whose certificate was never written.
  fs::remove(dir / "server.crt");
  auto repaired = Certificate(dir.string(), "", "");
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_NE(Fingerprint(*repaired), Fingerprint(*original));
  EXPECT_EQ(Fingerprint(*repaired), OpenSSLFingerprint(dir / "server.crt"));

  // A certificate beside another pair's key.
  const fs::path other = root / "other";
  ASSERT_TRUE(Certificate(other.string(), "", ""));
  fs::copy_file(other / "server.key", dir / "server.key", fs::copy_options::overwrite_existing);
  auto fresh = Certificate(dir.string(), "", "");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(Fingerprint(*fresh), Fingerprint(*repaired));
  auto reload = Certificate(dir.string(), "", "");
  ASSERT_TRUE(reload);
  EXPECT_EQ(Fingerprint(*reload), Fingerprint(*fresh));
}

TEST_F(CertificateTest, CertificateWithoutKeyIsAnError) {
  const fs::path dir = root / "d";
  ASSERT_TRUE(Certificate(dir.string(), "", ""));
  const std::string cert = ReadFile(dir / "server.crt");
  fs::remove(dir / "server.key");
  auto r = Certificate(dir.string(), "", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("server.key"), std::string::npos) << r.error().Message();
  EXPECT_EQ(ReadFile(dir / "server.crt"), cert) << "nothing is made over it";
  EXPECT_FALSE(fs::exists(dir / "server.key"));
}

TEST_F(CertificateTest, GivenFilesAreUsedAsTheyAre) {
  for (auto [cert, key] : {std::pair{"c.pem", ""}, std::pair{"", "k.pem"}}) {
    auto r = Certificate(root.string(), cert, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Set both -tls-cert and -tls-key");
  }

  // A pair made by the openssl tool, its key in the traditional EC form.
  const std::string key = (root / "k.pem").string();
  const std::string crt = (root / "c.pem").string();
  Shell("openssl ecparam -genkey -name prime256v1 -noout -out '" + key + "'");
  Shell("openssl req -new -x509 -key '" + key + "' -subj /CN=given -days 2 -out '" + crt + "'");
  auto given = Certificate((root / "unused").string(), crt, key);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(Fingerprint(*given), OpenSSLFingerprint(crt));
  EXPECT_FALSE(fs::exists(root / "unused")) << "no files are made for given files";

  // A given pair that does not belong together is refused, not replaced.
  ASSERT_TRUE(Certificate((root / "mine").string(), "", ""));
  auto mismatch = Certificate(root.string(), crt, (root / "mine" / "server.key").string());
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Message().find("does not belong"), std::string::npos) << mismatch.error().Message();

  auto missing = Certificate(root.string(), (root / "none.crt").string(), key);
  EXPECT_FALSE(missing);
}

TEST_F(CertificateTest, ServedCertificateHasTheFingerprint) {
  auto cert = Certificate((root / "d").string(), "", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  net::Router router;
  router.Handle("GET /", [](net::ResponseWriter& w, net::Request&) { w.Write("ok"); });
  net::Server server(std::move(router), net::ServerOptions{.cert_pem = cert->CertPEM, .key_pem = cert->KeyPEM});
  auto started = server.Start("127.0.0.1:0");
  ASSERT_TRUE(started) << started.error();
  // What a client sees on the wire is what it pins.
  const std::string seen = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                                 " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout "
                                 "-fingerprint -sha256 | tr -d : | cut -d= -f2 | tr A-F a-f");
  EXPECT_EQ(seen, Fingerprint(*cert) + "\n");
  server.Shutdown(std::chrono::seconds(2));
}

TEST(FingerprintTest, EmptyChainHasNone) { EXPECT_EQ(Fingerprint(TlsCertificate{}), ""); }

}  // namespace
}  // namespace corvel::remoteapi
