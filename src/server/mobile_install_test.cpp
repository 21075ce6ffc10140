/*
 * These tests run the phone installers against fixture archives built in memory and HTTPS servers
 * on the loopback address. TarGz makes archives through libarchive, and HandTarGz writes raw
 * headers for entry types that need them; both return gzip bytes, which a test either writes to a
 * temporary folder for extractMobileDebian or serves through a fileServer. TestConfig ties a
 * server to an installerConfig, with digests computed from the expected bytes, so a test makes a
 * download go wrong by serving something else afterwards. Failing cases check the error text and
 * also that no half-made folder stays behind.
 */
#include "server/mobile_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/server_process.h"
#include "kit/temp_dir.h"
#include "net/http_server.h"

namespace corvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The digest comes back as two lower-case hex digits per byte, 64 characters for SHA-256, which is
// the form the pinned digests in installerConfig use.
std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// One entry of a fixture archive.
struct entry {
  std::string name;
  // The default also serves hard links: such an entry keeps the regular type and is told apart by
  // `hard` being set.
  mode_t type = AE_IFREG;
  std::string content{};
  std::string link{};  // symbolic link text
  std::string hard{};  // hard link target
};

// An archive writer's output callback: appends to the std::string it is given.
la_ssize_t AppendTo(archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A gzip-compressed tar archive of the entries, in order.
std::string TarGz(const std::vector<entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 keeps libarchive from padding the end of the output, so the string
  // stops where the gzip stream stops.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      AppendTo,
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    // The two modes differ from what some tests expect on disk on purpose: 0640 must survive on a
    // file, while the 0755 of a "." entry must not open up the target folder.
    archive_entry_set_perm(ae, e.type == AE_IFDIR ? 0755 : 0640);
    // A hard link is a header only: its size is 0 and the write further down skips its content,
    // because the bytes belong to the link's target.
    if (!e.hard.empty()) {
      archive_entry_set_hardlink(ae, e.hard.c_str());
      archive_entry_set_size(ae, 0);
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    archive_write_header(a, ae);
    if (e.type == AE_IFREG && e.hard.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string ReadText(const std::string& path) { return testkit::ReadFile(path); }

// A gzip-compressed tar of ustar headers written by hand, for the entry
// types a writer library does not make: (name, type flag, content).
std::string HandTarGz(const std::vector<std::tuple<std::string, char, std::string>>& entries) {
  std::string tar;
  for (const auto& [name, type, content] : entries) {
    // The header starts as 512 zero bytes, so fields that are not set below stay empty and the
    // text fields that are set end in a NUL.
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0000000", 7);
    std::memcpy(h.data() + 116, "0000000", 7);
    // Sizes are eleven octal digits: four bytes of content give "00000000004", and the twelfth
    // byte of the field stays NUL.
    const std::string size = fmt::format("{:011o}", content.size());
    std::memcpy(h.data() + 124, size.data(), 11);
    std::memcpy(h.data() + 136, "00000000000", 11);
    h[156] = type;
    // The literal is split because "\000" would be read as one octal escape; apart, the pieces
    // give "ustar", a NUL and the version "00", eight bytes in all.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after the other fields are set and before the sum is taken.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // The field ends up as six octal digits, a NUL at 154 and the space left over at 155.
    const std::string check = fmt::format("{:06o}", sum);
    std::memcpy(h.data() + 148, check.data(), 6);
    h[154] = '\0';
    // Content is padded to whole 512-byte blocks: 4 bytes get 508 zeros. The outer remainder turns
    // the 512 that empty content would get into 0.
    tar += h + content + std::string((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar file.
  tar += std::string(1024, '\0');
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format passes the data of its single entry through unchanged, so libarchive only
  // compresses here and cannot rewrite the handmade headers.
  archive_write_set_format_raw(a);
  archive_write_open(
      a, &out, nullptr,
      AppendTo,
      nullptr);
  archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_write_header(a, ae);
  archive_write_data(a, tar.data(), tar.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Only the tar format's regular files unpack as files: a contiguous file,
// a GNU sparse file or an unknown type is refused, though libarchive reads
// them as regular files. Folders are 0755 whatever the umask.
TEST(MobileInstall, OnlyTheFormatsRegularFilesUnpackAndFoldersAreOpen) {
  testkit::TempDir dir;
  for (char type : {'7', 'S', 'Z'}) {
    SCOPED_TRACE(type);
    // An acceptable entry comes before the odd one, so the refusal arrives when part of the
    // archive has already been read, and the check below covers the clean-up too.
    const std::string archive =
        dir.Write("typed.tar.gz", HandTarGz({{"etc/ok", '0', "fine"}, {"etc/odd", type, "data"}}));
    auto st = extractMobileDebian(dir / "root", archive);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), R"(Unsupported Debian archive entry "etc/odd")");
    EXPECT_FALSE(fs::exists(dir / "root"));
  }
  // Under this umask a plain mkdir with mode 0755 would give 0700. The umask belongs to the whole
  // process, so it is put back before the assertion, which leaves the test when it fails.
  const mode_t before = ::umask(077);
  // A NUL type flag is the old tar format's mark for a regular file and must be accepted like '0'.
  // Only usr/lib has an entry of its own; the other folders checked below exist merely as parents
  // of entries.
  const std::string archive = dir.Write(
      "open.tar.gz", HandTarGz({{"old/style", '\0', "v7"}, {"usr/lib/", '5', ""}, {"etc/deep/file", '0', "x"}}));
  auto st = extractMobileDebian(dir / "root", archive);
  ::umask(before);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadText(dir / "root/old/style"), "v7");
  for (const char* folder : {"old", "usr", "usr/lib", "etc", "etc/deep"}) {
    EXPECT_EQ(fs::status(dir / ("root/" + std::string(folder))).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec)
        << folder;
  }
}

TEST(MobileInstall, CleansNamesLikeSlashPaths) {
  // In "a/../../x" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays and gives "../x". In a rooted name such as "/../x" it is dropped, since nothing lies
  // above the root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."}, {"./etc/passwd", "etc/passwd"}, {"a//b/./c/", "a/b/c"}, {"a/../../x", "../x"},
      {"/../x", "/x"}, {"..", ".."}, {"a/..", "."}, {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanSlashPath(in), out) << in;
}

TEST(MobileInstall, UnpacksInsideTheNewFolderOnly) {
  testkit::TempDir dir;
  struct Case {
    std::vector<entry> entries;
    std::string error;  // empty: unpacks
  };
  // The symbolic link case counts from the link's own folder: "usr/lib/a" lies two folders deep,
  // so the third ".." of "../../../b" steps above the root.
  const std::vector<Case> refused = {
      {{{"../x", AE_IFREG, "x"}}, R"(Unsupported Debian archive path "../x")"},
      {{{"/x", AE_IFREG, "x"}}, R"(Unsupported Debian archive path "/x")"},
      {{{"usr/.wh.gone", AE_IFREG}}, R"(Unsupported Debian archive path "usr/.wh.gone")"},
      {{{"usr", AE_IFDIR}, {"usr/link", AE_IFREG, "", "", "usr"}}, "Debian hardlink target is not a regular file"},
      {{{"out", AE_IFREG, "", "", "../../etc/shadow"}}, R"(Debian hardlink escapes its root: "out")"},
      {{{"usr/lib/a", AE_IFLNK, "", "../../../b"}}, R"(Debian symlink escapes its root: "usr/lib/a")"},
      {{{"etc/ok", AE_IFREG, "x"}, {"dev/null", AE_IFCHR}}, R"(Unsupported Debian archive entry "dev/null")"},
      // A link made earlier in the archive that points out of the root
      // cannot carry a later link outside.
      {{{"up", AE_IFLNK, "", "/"}, {"up/escape", AE_IFLNK, "", "x"}}, R"(Debian symlink parent escapes its root: "up/escape")"},
  };
  for (const auto& c : refused) {
    const std::string archive = dir.Write("fixture.tar.gz", TarGz(c.entries));
    auto st = extractMobileDebian(dir / "root", archive);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    // The next case unpacks into the same path, which has to be new, so a folder left behind would
    // also spoil the cases after it.
    EXPECT_FALSE(fs::exists(dir / "root")) << c.error;
  }

  // The order of entries matters: "later-link" names a hard link target that only follows after
  // it, and "lib" is a link to usr/lib by the time "lib/via-link" is written through it.
  const std::string archive = dir.Write(
      "good.tar.gz", TarGz({
                         {".", AE_IFDIR},
                         {"./etc/passwd", AE_IFREG, "root:x:0:0\n"},
                         {"usr/bin/later-link", AE_IFREG, "", "", "usr/lib/real"},
                         {"usr/lib/real", AE_IFREG, "binary"},
                         {"usr/lib/b", AE_IFLNK, "", "/usr/lib/real"},
                         {"lib", AE_IFLNK, "", "usr/lib"},
                         {"lib/via-link", AE_IFLNK, "", "real"},
                     }));
  ASSERT_TRUE(extractMobileDebian(dir / "root", archive));
  EXPECT_EQ(ReadText(dir / "root/etc/passwd"), "root:x:0:0\n");
  EXPECT_EQ(fs::status(dir / "root/etc/passwd").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The new folder stays open to its owner alone, although the archive's "." entry carries 0755.
  EXPECT_EQ(fs::status(dir / "root").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadText(dir / "root/usr/bin/later-link"), "binary");
  EXPECT_FALSE(fs::is_symlink(dir / "root/usr/bin/later-link"));
  // An absolute link text is accepted and kept word for word; it is meant to be resolved with the
  // new folder as the root, not the host's.
  EXPECT_EQ(fs::read_symlink(dir / "root/usr/lib/b"), "/usr/lib/real");
  EXPECT_EQ(fs::read_symlink(dir / "root/usr/lib/via-link"), "real");

  // A second unpacking into the same folder fails and leaves it alone.
  auto again = extractMobileDebian(dir / "root", archive);
  ASSERT_FALSE(again);
  EXPECT_EQ(ReadText(dir / "root/etc/passwd"), "root:x:0:0\n");
}

// A loopback HTTPS file server with a certificate for 127.0.0.1.
class fileServer {
 public:
  struct file {
    int status = 200;
    std::string body;
    std::string location{};  // sent as Location when not empty
  };

  explicit fileServer(const testkit::TempDir& dir) {
    // The client connects to a bare IP address, so the certificate must name it as an IP in
    // subjectAltName; the common name alone would not match.
    testkit::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                   "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   (dir / "key.pem") + " -out " + (dir / "cert.pem") + " 2>/dev/null");
    // The certificate is self-signed, so the same PEM text serves as the server's identity and as
    // the extra trusted certificate in TestConfig.
    cert = ReadText(dir / "cert.pem");
    net::Router router;
    router.Handle("GET /{path...}", [this](net::ResponseWriter& w, net::Request& r) {
      file f;
      {
        // The handler runs on the server's side while the test changes the map, so the answer is
        // copied under the lock and sent after its release.
        std::lock_guard lock(mu);
        // Target and Authorization value are joined by one space, so a request without that header
        // is recorded with a trailing space, which the tests compare literally.
        requests.push_back(r.target + " " + r.headers.Get("Authorization"));
        auto it = files.find(r.path);
        if (it == files.end()) f.status = 404;
        else f = it->second;
      }
      if (!f.location.empty()) w.Header().Set("Location", f.location);
      w.WriteHeader(f.status);
      w.Write(f.body);
    });
    net::ServerOptions options;
    options.cert_pem = cert;
    options.key_pem = ReadText(dir / "key.pem");
    server = std::make_unique<net::Server>(std::move(router), options);
    // Port 0 lets the system choose a free port, so url() gives a usable address only once the
    // server has started.
    EXPECT_TRUE(server->Start("127.0.0.1:0"));
  }
  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", server->Port(), path); }
  void put(const std::string& path, file f) {
    std::lock_guard lock(mu);
    files[path] = std::move(f);
  }

  std::string cert;
  // Guards `files` and `requests`; a test that reads `requests` takes it as well.
  std::mutex mu;
  std::map<std::string, file> files;
  std::vector<std::string> requests;
  // Declared last so that it is destroyed first, before the map and the mutex its handler reaches
  // through `this`.
  std::unique_ptr<net::Server> server;
};

// `layer` and `key` are only hashed and measured here; nothing is served until the test calls
// put(). `systemRoot` and `commands` stay empty, and an empty root means the real /etc, so a test
// that gets as far as writing the APT files must set it.
installerConfig TestConfig(const fileServer& files, const std::string& layer, const std::string& key) {
  installerConfig c;
  c.keyURL = files.url("/keys/claude-code.asc");
  c.aptURL = files.url("/claude-code/apt/stable");
  c.keyDigest = Sha256(key);
  c.tokenURL = files.url("/token");
  c.service = "registry.test";
  c.layerDigest = Sha256(layer);
  c.layerURL = files.url("/v2/library/debian/blobs/sha256:" + c.layerDigest);
  c.layerSize = layer.size();
  c.caPEM = files.cert;
  return c;
}

TEST(MobileInstall, DebianIsUnpackedOnlyAfterItsSizeAndDigestCheck) {
  testkit::TempDir dir;
  fileServer files(dir);
  const std::string layer = TarGz({{"etc/debian_version", AE_IFREG, "12.8\n"}});
  const installerConfig config = TestConfig(files, layer, "key");
  const std::string layerPath = "/v2/library/debian/blobs/sha256:" + config.layerDigest;
  files.put("/token", {200, R"({"token":"pull-token"})"});
  files.put(layerPath, {200, layer});
  core::Context ctx;

  ASSERT_TRUE(installMobileDebian(ctx, config, dir / "debian"));
  EXPECT_EQ(ReadText(dir / "debian/etc/debian_version"), "12.8\n");
  // The download is kept beside the target, under the target's name plus ".tar.gz", and is removed
  // after success as well as after the failures below.
  EXPECT_FALSE(fs::exists(dir / "debian.tar.gz"));
  {
    std::lock_guard lock(files.mu);
    ASSERT_EQ(files.requests.size(), 2u);
    // The scope "repository:library/debian:pull" arrives percent-encoded, and the trailing space
    // shows that the token request itself carries no authorization.
    EXPECT_EQ(files.requests[0], "/token?service=registry.test&scope=repository%3Alibrary%2Fdebian%3Apull ");
    EXPECT_EQ(files.requests[1], layerPath + " Bearer pull-token");
  }

  struct Case {
    std::string name;
    fileServer::file token, layer;
    std::string error;
  };
  // "longer" and "shorter" differ from the pinned layer by one byte. "no token" shows that a 200
  // answer is not enough: an empty token is refused, and the message still reports HTTP 200.
  const std::vector<Case> cases = {
      {"longer", {200, R"({"token":"t"})"}, {200, layer + "x"}, "The Debian download failed its checksum or size check"},
      {"shorter", {200, R"({"token":"t"})"}, {200, layer.substr(1)}, "The Debian download failed its checksum or size check"},
      {"refused token", {401, R"({"token":"t"})"}, {200, layer}, "Unable to authorize the Debian download (HTTP 401)"},
      {"no token", {200, R"({"token":""})"}, {200, layer}, "Unable to authorize the Debian download (HTTP 200)"},
      {"missing layer", {200, R"({"token":"t"})"}, {404, ""}, "Unable to download Debian (HTTP 404)"},
  };
  for (const auto& c : cases) {
    files.put("/token", c.token);
    files.put(layerPath, c.layer);
    auto st = installMobileDebian(ctx, config, dir / c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(dir / c.name)) << c.name;
    EXPECT_FALSE(fs::exists(dir / (c.name + ".tar.gz"))) << c.name;
  }

  // The registry may hand the layer to another address: a few https
  // redirects are followed, and the digest still decides.
  struct Hop {
    std::string name;
    std::vector<std::pair<std::string, fileServer::file>> files;
    std::string error;  // empty: installs
  };
  const std::string cdn = "/cdn/blob";
  // The second hop of "redirected twice" sends the bare path "/cdn/blob", so a relative Location
  // has to be resolved against the address that sent it.
  const std::vector<Hop> hops = {
      {"redirected", {{layerPath, {307, "", files.url(cdn)}}, {cdn, {200, layer}}}, ""},
      {"redirected twice",
       {{layerPath, {302, "", files.url("/cdn/first")}}, {"/cdn/first", {301, "", cdn}}, {cdn, {200, layer}}},
       ""},
      {"redirected to other bytes", {{layerPath, {307, "", files.url(cdn)}}, {cdn, {200, layer + "x"}}},
       "The Debian download failed its checksum or size check"},
      {"redirected to plain http",
       {{layerPath, {307, "", "http://127.0.0.1:" + std::to_string(files.server->Port()) + cdn}}},
       "The download was redirected away from https"},
      {"redirected in a loop", {{layerPath, {307, "", files.url(layerPath)}}},
       "The download was redirected more than 5 times"},
  };
  for (const auto& h : hops) {
    files.put("/token", {200, R"({"token":"t"})"});
    for (const auto& [path, f] : h.files) files.put(path, f);
    auto st = installMobileDebian(ctx, config, dir / h.name);
    if (h.error.empty()) {
      ASSERT_TRUE(st) << h.name << ": " << st.error().Message();
      EXPECT_EQ(ReadText(dir / (h.name + "/etc/debian_version")), "12.8\n") << h.name;
    } else {
      ASSERT_FALSE(st) << h.name;
      // Only a part of the message is compared, unlike in the cases above, so the error may carry
      // more text around it.
      EXPECT_NE(st.error().Message().find(h.error), std::string::npos) << h.name << ": " << st.error().Message();
      EXPECT_FALSE(fs::exists(dir / h.name)) << h.name;
    }
    EXPECT_FALSE(fs::exists(dir / (h.name + ".tar.gz"))) << h.name;
  }

  // The pull token stays with the registry when the layer lies elsewhere.
  testkit::TempDir elsewhereDir;
  fileServer elsewhere(elsewhereDir);
  elsewhere.put(cdn, {200, layer});
  files.put(layerPath, {307, "", elsewhere.url(cdn)});
  installerConfig both = config;
  both.caPEM = files.cert + elsewhere.cert;
  ASSERT_TRUE(installMobileDebian(ctx, both, dir / "elsewhere"));
  {
    std::lock_guard lock(elsewhere.mu);
    ASSERT_EQ(elsewhere.requests.size(), 1u);
    EXPECT_EQ(elsewhere.requests[0], cdn + " ");
  }

  // A download file left by an earlier attempt stops the installer before
  // anything is written.
  files.put("/token", {200, R"({"token":"t"})"});
  files.put(layerPath, {200, layer});
  dir.Write("again.tar.gz", "partial");
  auto st = installMobileDebian(ctx, config, dir / "again");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("again.tar.gz"), std::string::npos) << st.error().Message();
  // The earlier file must keep its content: this failure, unlike the others, must not remove a
  // download that the call did not create.
  EXPECT_EQ(ReadText(dir / "again.tar.gz"), "partial");
  EXPECT_FALSE(fs::exists(dir / "again"));
}

TEST(MobileInstall, ClaudeCodeNeedsThePinnedKey) {
  testkit::TempDir dir;
  fileServer files(dir);
  // The header line is 37 bytes, so the whole key is 9037 bytes, above the limit of 8192.
  const std::string key = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + std::string(9000, 'k');
  installerConfig config = TestConfig(files, "layer", key);
  config.systemRoot = dir / "system";
  // The three commands show the order and the stop: the first succeeds, the second sets the error
  // with status 3, and the third would leave a file if it were still run.
  config.commands = {{"true"}, {"sh", "-c", "exit 3"}, {"touch", dir / "ran-after-failure"}};
  // Only sources.list.d is made beforehand; the keyrings folder is left for the installer to
  // create, and its mode is checked at the end.
  fs::create_directories(dir / "system/etc/apt/sources.list.d");
  core::Context ctx;

  // A key over 8 KiB is cut there and no longer matches its digest.
  files.put("/keys/claude-code.asc", {200, key});
  auto cut = installMobileClaude(ctx, config);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "The Claude Code release key failed verification");
  EXPECT_FALSE(fs::exists(dir / "system/etc/apt/keyrings"));

  const std::string small = key.substr(0, 100);
  config.keyDigest = Sha256(small);
  // The body matches the digest here, so only the 404 status can cause the refusal.
  files.put("/keys/claude-code.asc", {404, small});
  EXPECT_EQ(installMobileClaude(ctx, config).error().Message(), "The Claude Code release key failed verification");

  files.put("/keys/claude-code.asc", {200, small});
  auto failed = installMobileClaude(ctx, config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  EXPECT_FALSE(fs::exists(dir / "ran-after-failure"));
  // The APT files are written before the commands run and stay in place when one of them fails.
  EXPECT_EQ(ReadText(dir / "system/etc/apt/keyrings/corvel-claude.asc"), small);
  // The signed-by path leaves out `systemRoot`, because APT reads it from inside the system being
  // set up.
  EXPECT_EQ(ReadText(dir / "system/etc/apt/sources.list.d/corvel-claude.list"),
            "deb [signed-by=/etc/apt/keyrings/corvel-claude.asc] " + config.aptURL + " stable main\n");
  EXPECT_EQ(fs::status(dir / "system/etc/apt/keyrings").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST(MobileInstall, ABuildWithoutPinnedDigestsDownloadsNothing) {
  testkit::TempDir dir;
  fileServer files(dir);
  installerConfig config = TestConfig(files, "layer", "key");
  config.keyDigest.clear();
  config.layerDigest.clear();
  config.systemRoot = dir / "system";
  core::Context ctx;
  auto claude = installMobileClaude(ctx, config);
  ASSERT_FALSE(claude);
  EXPECT_EQ(claude.error().Message(), "The Claude Code release key failed verification");
  // The server has no token to give and would answer 404, which has an error text of its own; the
  // checksum message therefore shows that the missing digest is refused before the token request.
  auto debian = installMobileDebian(ctx, config, dir / "debian");
  ASSERT_FALSE(debian);
  EXPECT_EQ(debian.error().Message(), "The Debian download failed its checksum or size check");
  EXPECT_FALSE(fs::exists(dir / "debian"));
  EXPECT_FALSE(fs::exists(dir / "system"));
}

}  // namespace
}  // namespace corvel::server
