/*
 * Runs the installer against a test release server and temporary folders, from path rules up to
 * restarting into the new program. Archive builds release files in memory; the Installing fixture
 * serves them, describes them in a Manifest and hands that to Install with exe_ as the program to
 * replace. The manifests are filled in by hand and not signed, so size, digest and entry names
 * decide what is refused. Outcomes are read back from disk, since a refusal must leave the
 * folder's names unchanged.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kit/release_server.h"
#include "kit/temp_dir.h"
#include "core/text.h"
#include "platform/process.h"

namespace corvel::update {
namespace {

namespace fs = std::filesystem;
using testkit::ReleaseKey;
using testkit::ReleaseServer;
using testkit::TempDir;

struct Entry {
  std::string name;
  std::string content;
  mode_t mode = 0644;
  bool folder = false;
};

// A tar.gz or zip archive of the entries, made with libarchive.
std::string Archive(const std::vector<Entry>& entries, bool zip) {
  // libarchive writes into this fixed 1 MiB buffer and does not grow it, so the finished archive
  // has to fit; `used` tells how much was filled.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_ustar(a);
  }
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the archive's trailer, so `used` is final only from
  // here on and the buffer is trimmed afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Directory iteration has no fixed order, so the sort is what lets two snapshots be compared with
// ==.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Staged, KeepsEveryEntryInsideTheStagingFolder) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"a/b.txt", "/s/a/b.txt"},     {"/abs/x", "/s/abs/x"},   {"a/./b//c/", "/s/a/b/c"},
      {"win\\dir\\f.exe", "/s/win/dir/f.exe"}, {"software/corvel", "/s/software/corvel"},
  };
  for (const auto& [name, want] : good) {
    auto got = Staged("/s", name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  // Two kinds of name are refused: those that climb above the folder, such as "a/../../x", and
  // those that come down to the folder itself, such as "a/..". The error quotes the name as given,
  // not a cleaned-up form.
  for (std::string name : {"../x", "a/../../x", "a\\..\\..\\x", "..", "", "/", "./.", "a/.."}) {
    auto got = Staged("/s", name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), "invalid path " + core::Quote(name));
  }
}

TEST(InstallDir, IsTheLauncherFolderOnlyBesideItsLauncherFile) {
  TempDir dir;
  const std::string exe = dir / "app/software/corvel";
  fs::create_directories(dir / "app/software");
  // The same executable path gives two answers: without corvel-software.cmd in app the folder
  // stays app/software, and writing that file moves it up to app.
  EXPECT_EQ(InstallDir(exe), dir / "app/software");
  dir.Write("app/corvel-software.cmd", "@echo off\n");
  EXPECT_EQ(InstallDir(exe), dir / "app");
  EXPECT_EQ(InstallDir(dir / "app/corvel"), dir / "app");
}

TEST(Download, AcceptsOnlyTheExactBytesOfTheRelease) {
  ReleaseServer site;
  ASSERT_TRUE(site.Ok());
  TempDir dir;
  const std::string body = "release bytes";
  const std::string digest = ReleaseKey::SHA256Hex(body);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, content;
    std::string sha;
    std::int64_t size;
    std::string want;  // "" for success
  };
  // The body is 13 bytes. Dropping or adding one gives 12 or 14 and fails on size, while "release
  // bytez" keeps 13, so that case gets past the size check and only the digest can reject it.
  const std::vector<Case> cases = {
      {"exact, upper-case digest", body, upper, std::int64_t(body.size()), ""},
      {"one byte short", body.substr(1), digest, std::int64_t(body.size()), "The download is incomplete"},
      {"one byte long", body + "!", digest, std::int64_t(body.size()), "The download is incomplete"},
      {"other bytes", "release bytez", digest, std::int64_t(body.size()),
       "The download does not match the release: it was not installed"},
  };
  for (const auto& c : cases) {
    const std::string url = site.AddFile("f", c.content);
    const std::string dest = dir / "download";
    auto st = Download(core::Context(), url, c.sha, c.size, dest, site.CertPEM());
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(dir.Read("download"), body);
      EXPECT_EQ(Mode(dest) & 0700, 0700u);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
      EXPECT_FALSE(fs::exists(dest)) << c.name;
    }
    fs::remove(dest);
  }
  auto missing = Download(core::Context(), site.URL("/files/none"), digest, 1, dir / "x", site.CertPEM());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Download failed: 404 Not Found");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// An installed program in a folder of its own, and a release site.
class Installing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.Ok());
    exe_ = dir_ / "corvel-server";
    // A copy of /bin/true serves as the installed program, so replacing it does not touch the
    // system's file.
    fs::copy_file("/bin/true", exe_);
    dir_.Write("data/notes.txt", "old notes");
  }

  // A manifest whose server file is `content` served under `name`.
  Manifest Release(const std::string& name, const std::string& content, const std::string& query = "") {
    // Digest and size are taken from the served bytes, so this release passes as it is, and tests
    // of refusals spoil one field afterwards. Version and code agree the way Code computes them:
    // 0.4.0 is 400.
    Manifest m{.version = "0.4.0", .code = 400};
    m.files[FileKey("server")] = File{.url = site_.AddFile(name, content) + query,
                                      .sha256 = ReleaseKey::SHA256Hex(content),
                                      .size = std::int64_t(content.size())};
    return m;
  }
  core::Result<std::string> Run(const Manifest& m) {
    return Install(core::Context(), "server", m, Source{.ca_pem = site_.CertPEM(), .executable = exe_});
  }
  // Nothing of an installation is left behind.
  void ExpectNoLeftovers() {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".corvel-update")) << e.path();
    }
  }

  ReleaseServer site_;
  TempDir dir_;
  std::string exe_;
};

TEST_F(Installing, ATarReleaseReplacesTheFilesAndKeepsTheOldOnes) {
  // Covers an executable, a replaced file, an absolute name in a new folder, and an empty folder.
  // The absolute name lands under dir_, and the empty folder is not created there.
  const std::string tar = Archive({{"corvel-server", "#!/bin/sh\necho v1\n", 0755},
                                   {"data/notes.txt", "new notes", 0600},
                                   {"/data/extra/more.txt", "more", 0644},
                                   {"data/sub", "", 0755, true}},
                                  false);
  auto got = Run(Release("corvel-server-linux.tar.gz", tar));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, exe_);
  EXPECT_EQ(dir_.Read("corvel-server"), "#!/bin/sh\necho v1\n");
  EXPECT_EQ(Mode(exe_) & 0700, 0700u);
  EXPECT_EQ(dir_.Read("data/notes.txt"), "new notes");
  EXPECT_EQ(dir_.Read("data/notes.txt.old"), "old notes");
  EXPECT_EQ(dir_.Read("data/extra/more.txt"), "more");
  EXPECT_EQ(Mode(dir_ / "data/notes.txt"), 0600u);
  EXPECT_TRUE(fs::exists(dir_ / "corvel-server.old"));
  EXPECT_FALSE(fs::exists(dir_ / "data/sub"));
  ExpectNoLeftovers();

  // A second installation replaces the earlier ".old" files.
  const std::string again = Archive({{"corvel-server", "#!/bin/sh\necho v2\n", 0755}}, false);
  ASSERT_TRUE(Run(Release("corvel-server-2.tar.gz", again)));
  // Only one earlier version is kept: .old now holds v1, and the copy of /bin/true it held before
  // is gone.
  EXPECT_EQ(dir_.Read("corvel-server.old"), "#!/bin/sh\necho v1\n");
  EXPECT_EQ(dir_.Read("corvel-server"), "#!/bin/sh\necho v2\n");
  ExpectNoLeftovers();
}

TEST_F(Installing, AZipReleaseMakesItsFoldersAndMarksFilesRunnable) {
  const std::string zip = Archive({{"tools/", "", 0755, true}, {"tools/helper", "helper", 0644}}, true);
  ASSERT_TRUE(Run(Release("corvel-server.zip", zip)));
  EXPECT_EQ(dir_.Read("tools/helper"), "helper");
  // The entry was packed as 0644 and gains the owner's execute bit, 0644 | 0100 = 0744, whereas
  // the tar release above kept its 0600 unchanged.
  EXPECT_EQ(Mode(dir_ / "tools/helper"), 0744u);
  EXPECT_EQ(Names(dir_ / "tools"), std::vector<std::string>{"helper"});
  ExpectNoLeftovers();
}

TEST_F(Installing, ABareDownloadIsTheExecutableItself) {
  ASSERT_TRUE(Run(Release("corvel-server.exe", "new program", "?channel=stable")));
  EXPECT_EQ(dir_.Read("corvel-server"), "new program");
  EXPECT_EQ(Mode(exe_), 0755u);
  ExpectNoLeftovers();
}

TEST_F(Installing, RefusesWhatIsNotTheSignedReleaseBeforeTouchingAnything) {
  // Each refused case is compared with this snapshot, so a stray staging folder, .old file or
  // unpacked entry would show up as an extra name.
  const auto before = Names(dir_.path());
  const std::string good = Archive({{"corvel-server", "new"}}, false);

  Manifest wrongHash = Release("a.tar.gz", good);
  wrongHash.files[FileKey("server")].sha256 = ReleaseKey::SHA256Hex("other");
  Manifest truncated = Release("b.tar.gz", good);
  truncated.files[FileKey("server")].size += 1;
  Manifest noFile{.version = "0.4.0", .code = 400};

  struct Case {
    std::string name;
    Manifest m;
    std::string want;
  };
  // The valid entry "ok" comes before "../evil" to show that a file unpacked first is not
  // installed either. Backslashes are doubled in the expected message because the error escapes
  // them.
  const std::vector<Case> cases = {
      {"wrong hash", wrongHash, "The download does not match the release: it was not installed"},
      {"truncated", truncated, "The download is incomplete"},
      {"no file", noFile, "No download for " + FileKey("server") + " in this release"},
      {"dot-dot entry", Release("c.tar.gz", Archive({{"ok", "1"}, {"../evil", "x"}}, false)),
       "Cannot unpack the update: invalid path \"../evil\""},
      {"backslash dot-dot entry", Release("d.tar.gz", Archive({{"..\\..\\evil", "x"}}, false)),
       "Cannot unpack the update: invalid path \"..\\\\..\\\\evil\""},
      {"zip dot-dot entry", Release("e.zip", Archive({{"a/../../evil", "x"}}, true)),
       "Cannot unpack the update: invalid path \"a/../../evil\""},
  };
  for (const auto& c : cases) {
    auto got = Run(c.m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(Names(dir_.path()), before) << c.name;
  }
  // Two levels above a staging folder in dir_ is the parent of dir_, which Names does not see, so
  // the target of "..\..\evil" is looked for here.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "evil"));
}

TEST_F(Installing, AnUnwritableFolderSendsTheUserToTheReleasePage) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ::chmod(dir_.path().c_str(), 0555);
  auto got = Run(Release("f", "x"));
  ::chmod(dir_.path().c_str(), 0755);
  // The folder is writable again before the first assertion, because a failed ASSERT returns at
  // once and would leave it read-only.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Cannot write in " + dir_.path() + ": update corvel from the release page instead");
}

TEST_F(Installing, TheInstalledProgramIsWhatTheRestartStarts) {
  const std::string marker = dir_ / "started";
  // Writes to a .tmp name and then renames it, so the polling loop finds either no mark or a
  // complete one.
  const std::string script =
      "#!/bin/sh\necho \"new version $#\" > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n";
  auto got = Run(Release("corvel-server.tar.gz", Archive({{"corvel-server", script, 0755}}, false)));
  ASSERT_TRUE(got) << got.error().Message();
  // EXPECT_EXIT runs the call in a child process, so RestartProcess can end that process with code
  // 0 while the test goes on.
  EXPECT_EXIT((void)platform::RestartProcess(*got), testing::ExitedWithCode(0), "");
  // The restarted program runs on its own; wait for its mark.
  for (int i = 0; i < 200 && dir_.Read("started").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(dir_.Read("started").starts_with("new version ")) << dir_.Read("started");
}

}  // namespace
}  // namespace corvel::update
