/*
 * Checks copying a project through a tar archive, from what Export writes to what Import accepts,
 * refuses, sets aside or trashes. Archives come from Export, from libarchive or from a hand-built
 * tar writer, and a fixture imports them into a temporary project with its trash beside it. Tests
 * of refusals list the tree before the import and compare it afterwards, because a refused archive
 * must change nothing. Tests with Git settings, hooks and repositories run the real git command,
 * with a marker file showing whether a planted command ran. The fixture's chat callback records
 * what it gets instead of storing it.
 */
#include "projectsync/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include "core/text.h"
#include "kit/temp_dir.h"
#include "projectsync/manifest.h"

namespace corvel::projectsync {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using ::testing::HasSubstr;

// One ustar entry written by hand, so that tests can send what no honest
// writer would: any name, type, link or declared size.
std::string ustar(const std::string& name, const std::string& content, char type = '0', const std::string& link = "",
                  long long declared = -1, unsigned mode = 0644) {
  // Starting from zero bytes means that the fields not set below read as empty and that text
  // fields shorter than their space are already terminated.
  std::string h(512, '\0');
  // A name longer than the 100 bytes of this field is cut without notice, so tests that need
  // longer names have to build their archive with Export instead.
  name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // A `declared` of zero or more replaces the real length in the header only. With empty content
  // and kMaxFileBytes + 1 declared, the entry announces a huge file but carries no bytes, so a
  // refusal has to come from the header alone.
  std::snprintf(h.data() + 124, 12, "%011llo", declared >= 0 ? declared : static_cast<long long>(content.size()));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
  // An octal escape takes at most three digits, so the literal is "ustar", one zero byte and the
  // characters "00": 5 + 1 + 2 makes the eight bytes copied.
  std::memcpy(h.data() + 257, "ustar\00000", 8);
  // The checksum is defined over the header with its own eight bytes read as spaces, so they must
  // be filled before the sum is taken. Fields set after the sum would make it wrong, and a reader
  // would reject the entry for that reason and not for the one under test.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  std::string body = content;
  // The body is padded to whole 512-byte blocks: one byte becomes 512, 512 stay 512, and empty
  // content adds no block at all.
  body.resize((content.size() + 511) / 512 * 512, '\0');
  return h + body;
}

// Two blocks of zeros mark the end of a tar stream. Tests append them by hand, so that they can
// also leave them out.
std::string tarEnd() { return std::string(1024, '\0'); }

// The default plan names only the sending device. It lists no hashes, deletions or conflicts, so a
// test that uses it exercises the checks on the entries themselves and not those against the plan.
std::string headerEntry(const std::string& json = R"({"from":"Laptop"})") { return ustar("sync.json", json); }

// Gives the hexadecimal SHA-256 that plans, bases and archive headers hold for a file, so tests
// can state the expected content as text.
std::string hash(std::string_view text) {
  Sha256 h;
  h.Update(text);
  return h.Hex();
}

// A destination for imports. `root` must stay the first member, because the initialisers of
// `project` and `trash` use it. The trash folder is deliberately not created here: a test can then
// tell from its absence that no deletion started. The project folder's name, "proj", is also the
// name its deleted files are filed under in the trash.
struct Target {
  TempDir root;
  std::string project = root / "proj";
  std::string trash = root / "trash";
  std::vector<std::pair<bool, std::string>> chats;
  Target() { fs::create_directories(project); }

  // Imports raw archive bytes. The result is passed in by reference so that a test can still read
  // the counts after a failed import. The callback returns the title with " here" added, which
  // lets a test tell the title given back by the adder from the one in the archive.
  core::Status run(std::string archive, Result& r) {
    StringReader in(std::move(archive));
    return Import(in, project, trash, [&](bool conflict, const Chat& c) -> core::Result<std::string> {
      chats.emplace_back(conflict, c.ID);
      return c.Title + " here";
    }, r);
  }
  // Exports the plan from `source` and imports it here.
  core::Status copy(const std::string& source, const Plan& plan, Result& r) {
    StringWriter out;
    // A failed export is returned as it is and nothing is imported, so a caller that expects
    // success sees the exporter's message.
    if (auto s = Export(out, source, "Laptop", {}, plan); !s) return s;
    return run(out.text, r);
  }
  // Lists paths under the whole root, trash included, in sorted order because directory iteration
  // has no fixed order. Contents are not compared, so a test that cares about them reads the files
  // too. Links are listed but not followed.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root.path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Takes one plan through the whole round trip: new files, files that differ on both sides, a
// deletion, and chats with and without a conflict.
TEST(CopyArchive, ExportThenImportWithConflictsDeletesAndChats) {
  TempDir src;
  src.Write("a.txt", "alpha");
  src.Write("sub/b.txt", "beta");
  src.Write("notes.txt", "source notes");
  ::chmod((src / "sub/b.txt").c_str(), 0750);
  Target t;
  t.root.Write("proj/notes.txt", "target notes");
  t.root.Write("proj/old.txt", "old");
  t.root.Write("proj/.gitignore", "target ignore");
  src.Write(".gitignore", "source ignore");

  auto sm = MakeManifest(src.path(), {});
  auto tm = MakeManifest(t.project, {});
  ASSERT_TRUE(sm && tm);
  Base base;
  // The base records old.txt exactly as the target still has it, and the source no longer has it,
  // so the plan deletes it. The base knows nothing of notes.txt and .gitignore, which differ on
  // the two sides, so they become conflicts.
  base.Files["old.txt"] = hash("old");
  Plan plan = MakePlan(*sm, *tm, base);
  ASSERT_THAT(plan.Conflicts, ::testing::ElementsAre(".gitignore", "notes.txt"));
  ASSERT_THAT(plan.Delete, ::testing::ElementsAre("old.txt"));
  plan.Chats = {"c1"};
  plan.ChatConflicts = {"c2"};
  Chat c1, c2, c3;
  c1.ID = "c1", c1.Title = "One";
  c2.ID = "c2", c2.Title = "Two";
  c3.ID = "c3", c3.Title = "Not planned";

  StringWriter out;
  // The device name has a slash in it to show that it cannot add a folder level to the names of
  // set-aside files: it comes back as "Lap_top" below. All three chats are offered, but c3 is in
  // neither of the plan's chat lists and must stay behind.
  ASSERT_TRUE(Export(out, src.path(), "Lap/top", {c1, c2, c3}, plan));
  Result r;
  auto st = t.run(out.text, r);
  ASSERT_TRUE(st) << st.error().Message();
  // The four are a.txt and sub/b.txt, which are new, and .gitignore and notes.txt, whose conflicts
  // are written over the target's versions once those have been moved aside.
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(r.Deleted, 1);
  EXPECT_EQ(r.Chats, 2);
  EXPECT_EQ(t.root.Read("proj/a.txt"), "alpha");
  EXPECT_EQ(t.root.Read("proj/notes.txt"), "source notes");
  // The mode set on the source must arrive with the file, whatever the umask of the importing
  // process.
  EXPECT_EQ(fs::status(t.project + "/sub/b.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_FALSE(fs::exists(t.project + "/old.txt"));
  // Two set-aside files and one chat: conflicts of both kinds share this list, with the files
  // first.
  ASSERT_EQ(r.Conflicts.size(), 3u);
  // The target's versions sit beside the new ones; .gitignore is all extension.
  EXPECT_THAT(r.Conflicts[0], ::testing::MatchesRegex(R"( \(before copy from Lap_top [0-9-]+ [0-9.]+-[0-9a-f]{8}\)\.gitignore)"));
  EXPECT_THAT(r.Conflicts[1], ::testing::StartsWith("notes (before copy from Lap_top "));
  EXPECT_EQ(t.root.Read("proj/" + r.Conflicts[1]), "target notes");
  // The text uses the title that the adder returned, "Two here", and not the "Two" that was in the
  // archive.
  EXPECT_EQ(r.Conflicts[2], "chat \u201cTwo here\u201d");
  EXPECT_THAT(t.chats, ::testing::ElementsAre(std::pair{false, std::string("c1")}, std::pair{true, std::string("c2")}));
  // The deleted file is in the trash batch under the project's name.
  bool trashed = false;
  // The batch's folder is named after a stamp that the test cannot know, so it looks for the file
  // anywhere below the trash.
  for (auto& e : fs::recursive_directory_iterator(t.trash)) trashed |= e.path().filename() == "old.txt";
  EXPECT_TRUE(trashed);
}

// Each case sends one bad entry after a valid header and expects the import to fail with the tree
// unchanged. The cases cover paths that leave the project, entry types other than plain files, a
// size above the limit, a private file, and paths that lead through or onto a link.
TEST(CopyArchive, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  };
  const std::string big = "files/big";
  const Case cases[] = {
      {"dot-dot", ustar("files/../evil", "x"), "invalid path in the copy: \"../evil\""},
      {"deep dot-dot", ustar("files/a/../../evil", "x"), "invalid path in the copy"},
      {"absolute", ustar("files//tmp/evil", "x"), "invalid path in the copy: \"/tmp/evil\""},
      {"doubled slash", ustar("files/a//b", "x"), "invalid path in the copy"},
      {"backslash", ustar("files/a\\b", "x"), "invalid path in the copy"},
      {"symbolic link", ustar("files/l", "", '2', "/etc/passwd"), "unsupported entry in project copy"},
      {"hard link", ustar("files/h", "", '1', "/etc/passwd"), "unsupported entry in project copy"},
      {"folder", ustar("files/d/", "", '5'), "unsupported entry in project copy"},
      {"oversized", ustar(big, "", '0', "", kMaxFileBytes + 1), "unsupported entry in project copy"},
      {"secret", ustar("files/conf/.env", "x"), "private/generated path in copy: conf/.env"},
      {"through a linked folder", ustar("files/out/evil", "x"), "invalid path in the copy: \"out/evil\""},
      {"onto a link", ustar("files/victim", "x"), "victim: a link is in the way"},
  };
  for (const auto& c : cases) {
    Target t;
    TempDir outside;
    outside.Write("victim", "untouched");
    // The two links are there for the last two cases: `out` leads to a folder outside the project
    // and `victim` to a file in it. They must exist before the listing is taken, or it would
    // differ without any import.
    ASSERT_EQ(::symlink(outside.path().c_str(), (t.project + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (t.project + "/victim").c_str()), 0);
    const auto before = t.listing();
    Result r;
    auto st = t.run(headerEntry() + c.entry + tarEnd(), r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(t.listing(), before) << c.name;
    EXPECT_EQ(outside.Read("victim"), "untouched") << c.name;
    // The outside folder must still hold just `victim`. The target's listing would not show a new
    // file there, since it does not follow links.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1) << c.name;
    EXPECT_EQ(r.Files, 0) << c.name;
  }
}

// The header entry has to come first and come once, and a chat's entry name has to agree with the
// id inside it. Messages are compared whole here, so a change of wording shows up in this test.
TEST(CopyArchive, ManifestEntryRules) {
  struct Case {
    std::string name, archive, error;
  };
  const Case cases[] = {
      {"empty", "", "missing copy manifest"},
      {"only the end marker", tarEnd(), "missing copy manifest"},
      {"files first", ustar("files/a", "x") + headerEntry() + tarEnd(), "missing copy manifest"},
      {"twice", headerEntry() + headerEntry() + tarEnd(), "duplicate copy manifest"},
      {"bad chat id", headerEntry() + ustar("chats/a\\b.json", R"({"id":"a\\b"})") + tarEnd(),
       "invalid conversation identity"},
      {"chat name differs", headerEntry() + ustar("chats/x.json", R"({"id":"y"})") + tarEnd(),
       "invalid conversation identity"},
  };
  for (const auto& c : cases) {
    Target t;
    Result r;
    auto st = t.run(c.archive, r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_TRUE(fs::is_empty(t.project)) << c.name;
  }
}

// Covers both directions of the hash checks: arriving content against the source's hash, and files
// already in the target against what the plan saw there.
TEST(CopyArchive, ChecksAgainstThePlansHashes) {
  // Content that does not match the source's hash leaves the target as it was.
  {
    Target t;
    t.root.Write("proj/f", "mine");
    Result r;
    // The target's hash matches the file in place, so the check that fails is the source's: the
    // plan promised the content "other" and something else arrives.
    auto st = t.run(headerEntry(R"({"from":"L","sourceHashes":{"f":")" + hash("other") + R"("},"targetHashes":{"f":")" +
                                hash("mine") + R"("}})") +
                        ustar("files/f", "changed in flight") + tarEnd(),
                    r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "f: the source changed during transfer: retry the copy");
    EXPECT_EQ(t.root.Read("proj/f"), "mine");
    // The project must still hold one entry, which shows that the temporary file with the rejected
    // content was removed as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.project), fs::directory_iterator()), 1);
  }
  // A file the plan saw as new that appeared meanwhile stays untouched.
  {
    Target t;
    t.root.Write("proj/f", "appeared");
    Result r;
    // The file now in place does not match what the plan recorded for `f`, so the import must stop
    // and not overwrite work that the comparison never saw.
    auto st = t.run(headerEntry(R"({"from":"L","targetHashes":{"f":""}})") + ustar("files/f", "new") + tarEnd(), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "f: f changed during the copy: compare again before retrying");
    EXPECT_EQ(t.root.Read("proj/f"), "appeared");
  }
  // Deletions run in order and stop at the first changed file; a missing one counts.
  {
    Target t;
    t.root.Write("proj/a", "a");
    t.root.Write("proj/b", "b changed");
    Result r;
    // The plan gives a hash for `gone`, and a file that is missing cannot have it, so this counts
    // as a change. `b` has changed too, but `gone` comes first in the list and is the one
    // reported.
    auto st = t.run(headerEntry(R"({"from":"L","delete":["gone","a","b"],"targetHashes":{"gone":")" + hash("x") +
                                R"(","a":")" + hash("a") + R"(","b":")" + hash("b") + R"("}})") +
                        tarEnd(),
                    r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "gone changed during the copy: compare again before retrying");
  }
  {
    Target t;
    t.root.Write("proj/a", "a");
    t.root.Write("proj/b", "b changed");
    Result r;
    // Here `gone` has no recorded hash, so its absence is no obstacle. `a` matches and `b` does
    // not, so the refusal comes at the third name, after one that could have been deleted.
    auto st = t.run(headerEntry(R"({"from":"L","delete":["gone","a","b"],"targetHashes":{"a":")" + hash("a") +
                                R"(","b":")" + hash("b") + R"("}})") +
                        tarEnd(),
                    r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "b changed during the copy: compare again before retrying");
    // Every target is checked before the first deletion.
    EXPECT_EQ(r.Deleted, 0);
    EXPECT_TRUE(fs::exists(t.project + "/a"));
    EXPECT_TRUE(fs::exists(t.project + "/b"));
    // Not even an empty trash folder may appear, since deletions start after all the checks.
    EXPECT_FALSE(fs::exists(t.trash));
  }
  // A conflicting file the target already removed gets no set-aside copy.
  {
    Target t;
    Result r;
    // The header calls n.txt a conflict, but the target has no such file. The new version is
    // simply written, and the result must not name a copy that does not exist.
    auto st = t.run(headerEntry(R"({"from":"L","conflicts":["n.txt"]})") + ustar("files/n.txt", "new") + tarEnd(), r);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(r.Conflicts.empty());
    EXPECT_EQ(t.root.Read("proj/n.txt"), "new");
  }
}

// A pax archive whose one file entry is sparse: `logical` bytes of which
// only the first 512 are stored.
std::string sparseArchive(std::int64_t logical) {
  // Built with libarchive and not with the writer above, because a plain ustar entry has no way to
  // describe holes. The pax format carries the map of stored regions.
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  archive_write_add_filter_none(a);
  // Keeps the last block from being padded to the full default block size, so the archive stays as
  // small as its content.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // libarchive hands over its output in pieces, and returning the full count tells it that
        // each piece was taken whole.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  auto put = [&](const char* name, std::int64_t size, std::string_view data, bool sparse) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    // One region is declared, 512 bytes from offset 0. The rest of the entry's size is a hole that
    // reads as zeros and takes no room in the archive.
    if (sparse) archive_entry_sparse_add_entry(e, 0, 512);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  // The JSON text has 15 characters and the extra space makes 16, the size declared. The two must
  // agree, because libarchive fills or cuts the data to the size in the header.
  put("sync.json", 16, R"({"from":"Evil"})" " ", false);
  put("files/bomb", logical, std::string(512, 'x'), true);
  // Closing flushes what is still buffered into `out`, so it has to happen before the string is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(CopyArchive, ABadEntryAnywhereLeavesTheProjectAsItWas) {
  // Deletions, earlier files and their folders, conflicts and chats all
  // wait for the whole archive; a bad entry at the end undoes nothing
  // because nothing was done.
  Target t;
  t.root.Write("proj/old.txt", "old");
  t.root.Write("proj/keep.txt", "target keep");
  // Taken after both files are in place. The bad entry comes last in the archive on purpose: by
  // then a deletion, a conflict, two files and a chat have been announced or received.
  const auto before = t.listing();
  Result r;
  auto st = t.run(headerEntry(R"({"from":"L","delete":["old.txt"],"conflicts":["keep.txt"],"targetHashes":{"old.txt":")" +
                              hash("old") + R"("}})") +
                      ustar("files/new/deep/a.txt", "a") + ustar("files/keep.txt", "source keep") +
                      ustar("chats/c1.json", R"({"id":"c1","title":"One"})") + ustar("files/../evil", "x") + tarEnd(),
                  r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("invalid path in the copy"));
  EXPECT_EQ(t.listing(), before);
  EXPECT_TRUE(t.chats.empty());
  // Adding the three counts up is enough to show that each is zero, as none of them is ever
  // negative.
  EXPECT_EQ(r.Files + r.Deleted + r.Chats, 0);

  // The same archive without the bad entry applies whole.
  Result ok;
  // This second run guards the first against passing for the wrong reason: it shows that the
  // earlier entries are valid and that the last one alone caused the refusal.
  st = t.run(headerEntry(R"({"from":"L","delete":["old.txt"],"conflicts":["keep.txt"],"targetHashes":{"old.txt":")" +
                         hash("old") + R"("}})") +
                 ustar("files/new/deep/a.txt", "a") + ustar("files/keep.txt", "source keep") +
                 ustar("chats/c1.json", R"({"id":"c1","title":"One"})") + tarEnd(),
             ok);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ok.Files, 2);
  EXPECT_EQ(ok.Deleted, 1);
  EXPECT_EQ(ok.Chats, 1);
  EXPECT_EQ(t.root.Read("proj/new/deep/a.txt"), "a");
  EXPECT_EQ(t.root.Read("proj/keep.txt"), "source keep");
  ASSERT_EQ(ok.Conflicts.size(), 1u);
  EXPECT_EQ(t.root.Read("proj/" + ok.Conflicts[0]), "target keep");
  // Temporary files carry this prefix in their names. None may be left once the import has
  // finished, in the project or in the trash.
  for (const auto& p : t.listing()) EXPECT_THAT(p, ::testing::Not(HasSubstr(".corvel-sync-")));
}

// An archive that ends early (its source lost a file under the export, a
// peer cut it or left a planned file out) changes nothing.
TEST(CopyArchive, AnArchiveThatEndsEarlyChangesNothing) {
  TempDir src;
  src.Write("a.txt", "alpha");
  src.Write("b.txt", "beta");
  src.Write("c.txt", "gamma");
  Target t;
  t.root.Write("proj/a.txt", "old alpha");
  auto sm = MakeManifest(src.path(), {});
  auto tm = MakeManifest(t.project, {});
  ASSERT_TRUE(sm && tm);
  Base base;
  // The base matches the target's a.txt, so that file changed on the source alone. It is therefore
  // copied and not treated as a conflict, as the check on plan.Copy confirms.
  base.Files["a.txt"] = hash("old alpha");
  const Plan plan = MakePlan(*sm, *tm, base);
  ASSERT_THAT(plan.Copy, ::testing::ElementsAre("a.txt", "b.txt", "c.txt"));
  StringWriter whole;
  ASSERT_TRUE(Export(whole, src.path(), "Laptop", {}, plan));

  // With b.txt moved away the export fails partway, and `failed` keeps whatever was written up to
  // then, as a receiver would have it. The file is moved back so that the next export does not
  // fail for the same reason.
  fs::rename(src / "b.txt", src / "b.moved");
  StringWriter failed;
  EXPECT_FALSE(Export(failed, src.path(), "Laptop", {}, plan));
  fs::rename(src / "b.moved", src / "b.txt");
  Plan fewer = plan;
  // Only the list of files to send is shortened. The rest of the plan still speaks of b.txt and
  // c.txt, so the importer can name the first one missing and count the other: "b.txt and 1 more".
  fewer.Copy = {"a.txt"};
  StringWriter partial;
  ASSERT_TRUE(Export(partial, src.path(), "Laptop", {}, fewer));

  const auto before = t.listing();
  const struct {
    const char* name;
    std::string archive;
    const char* error;
  } cases[] = {
      {"export failed", failed.text, ""},
      {"cut in a file", whole.text.substr(0, whole.text.size() - 1500), ""},
      {"planned files left out", partial.text, "the copy ended before b.txt and 1 more file(s) arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    auto st = t.run(c.archive, r);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(r.Files, 0);
    EXPECT_EQ(t.listing(), before);
    EXPECT_EQ(t.root.Read("proj/a.txt"), "old alpha");
  }
}

// Partial files that an import killed before it finished left in a Git
// folder go with the next import into that folder, whoever sends it.
TEST(CopyArchive, StalePartialFilesGoWithTheNextImport) {
  // Partial files have the writer's process id in their names. A child that exits at once and is
  // waited for gives an id whose process is certainly finished. The child uses _exit so that it
  // does not run the test program's own exit handlers or flush its buffers a second time.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  Target t;
  const std::string stale = "proj/.git/objects/ab/.corvel-sync-" + std::to_string(gone) + "-0123456789ab";
  t.root.Write(stale, "half an object");
  Result r;
  // The incoming object goes to the same folder as the leftover, .git/objects/ab, since the
  // cleaning is done in the folders an import writes to.
  auto st = t.run(headerEntry() + ustar("files/.git/objects/ab/cdef", "object") + tarEnd(), r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(t.root / stale));
  EXPECT_EQ(t.root.Read("proj/.git/objects/ab/cdef"), "object");
}

// A chat that cannot be decoded has to stop the import while everything else is still waiting. The
// old file, planned for deletion, and new.txt, which arrives before the chat, are there to show
// that neither was acted on.
TEST(CopyArchive, AChatThatDoesNotDecodeFailsTheCopyBeforeAnythingMoves) {
  // The chat comes last, after a deletion and a file: its decode fails the
  // copy with the decoder's own words and nothing else was applied.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  // 100000 two-byte characters make 200000 bytes of valid text in front of a character cut after
  // two of its three bytes. The case shows that a bad sequence far into a long string is handled
  // like one near its start.
  std::string longAccents;
  for (int i = 0; i < 100000; ++i) longAccents += "\xc3\xa9";
  struct Case {
    std::string name, chat, error;
  };
  // Several cases hold two faults, to fix which one is reported. Bad syntax wins over a wrong type
  // before it, and faults in other members or in the history win over those in the items. Columns
  // count from 1 in the chat's own text: in the case with `{"kind":}` the unexpected brace is its
  // 40th character.
  const Case cases[] = {
      {"bad JSON in an item", R"({"id":"c1","items":[{"kind":"user","text":"a"},{"kind":"user" "text":"b"}]})",
       "invalid JSON at line 1, column 68: syntax error while parsing object - unexpected string literal; expected \'}\'"},
      {"an item of the wrong type", R"({"id":"c1","items":[{"kind":"user","text":"a"},{"kind":5}]})", "The value of \"kind\" must be a string, not a whole number"},
      {"a message of the wrong type", R"({"id":"c1","history":[{"role":"user"},{"role":"user","content":7}]})",
       "The value of \"content\" must be a string, not a whole number"},
      {"an item that is no object", R"({"id":"c1","items":[{"kind":"user"},"text"]})", "A transcript item must be a JSON object"},
      {"items that are no list", R"({"id":"c1","items":{"kind":"user"}})", "A transcript must be a JSON list of items"},
      {"truncated in an item", R"({"id":"c1","items":[{"kind":"user","text":"a)", "unexpected EOF"},
      {"truncated after an item", R"({"id":"c1","items":[{"kind":"user","text":"a"})", "unexpected EOF"},
      {"an earlier member's type before a later item", R"({"items":[{"kind":5}],"title":3,"id":"c1"})", "The value of \"title\" must be a string, not a whole number"},
      {"history before items, whatever their order", R"({"id":"c1","items":[{"kind":5}],"history":[{"role":7}]})",
       "The value of \"role\" must be a string, not a whole number"},
      {"bad JSON after a wrong type", R"({"id":"c1","items":[{"kind":5},{"kind":}]})", "invalid JSON at line 1, column 40: syntax error while parsing value - unexpected \'}\'; expected \'[\', \'{\', or a literal"},
      {"not an object", R"(["c1"])", "A conversation must be a JSON object"},
      {"blank", " \n ", "EOF"},
      {"invalid UTF-8 in a string is no syntax error", "{\"id\":\"c1\",\"title\":\"\xff\",\"items\":[{\"kind\":5}]}",
       "The value of \"kind\" must be a string, not a whole number"},
      {"a cut sequence after long multi-byte text",
       "{\"id\":\"c1\",\"title\":\"" + longAccents + "\xe2\x82\",\"items\":[{\"kind\":5}]}",
       "The value of \"kind\" must be a string, not a whole number"},
      {"too deep", R"({"id":"c1","items":[{"kind":"user","extra":)" + deep + "}]}", "invalid JSON: exceeded max depth"},
  };
  for (const auto& c : cases) {
    Target t;
    t.root.Write("proj/old.txt", "old");
    const auto before = t.listing();
    Result r;
    auto st = t.run(headerEntry(R"({"from":"L","delete":["old.txt"],"targetHashes":{"old.txt":")" + hash("old") +
                                R"("}})") +
                        ustar("files/new.txt", "new") + ustar("chats/c1.json", c.chat) + tarEnd(),
                    r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_EQ(t.listing(), before) << c.name;
    EXPECT_TRUE(t.chats.empty()) << c.name;
    EXPECT_EQ(r.Files + r.Deleted + r.Chats, 0) << c.name;
  }
}

// These archives are small but claim to be large, or carry something Git would execute. The sparse
// case states 67108864 bytes and stores 512 of them; the giant conversation states one byte more
// than 64 MiB and stores none.
TEST(CopyArchive, BombsAndCommandsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name, archive, error;
  };
  const Case cases[] = {
      // A few hundred bytes standing for 64 MiB of zeros.
      {"sparse file", sparseArchive(64 << 20), "unsupported entry in project copy"},
      // The size is refused from the entry's header, before its bytes.
      {"giant conversation", headerEntry() + ustar("chats/c.json", "", '0', "", (64 << 20) + 1),
       "A conversation in the copy is larger than 64 MB"},
      {"hook", headerEntry() + ustar("files/.git/hooks/post-checkout", "#!/bin/sh\nid\n"),
       ".git/hooks/post-checkout is a Git hook: a copy does not carry programs that Git runs"},
      {"hook in any letter case", headerEntry() + ustar("files/lib/.GiT/hooks/post-checkout", "#!/bin/sh\nid\n"),
       "lib/.GiT/hooks/post-checkout is a Git hook"},
      {"twice", headerEntry() + ustar("files/a", "1") + ustar("files/a", "2"), "a is in the copy twice"},
  };
  for (const auto& c : cases) {
    Target t;
    Result r;
    // The sparse archive already has its own end marker. The extra zero blocks after it do no
    // harm, and the other cases need them.
    auto st = t.run(c.archive + tarEnd(), r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(fs::is_empty(t.project)) << c.name;
  }
}

// Unlike hooks, a configuration that can run commands is not refused: the settings concerned are
// cut out, the rest is written, and the result names what was dropped.
TEST(CopyArchive, SettingsThatRunCommandsAreLeftOutOfTheConfigurationsThatTravel) {
  struct Case {
    std::string name, rel, config, carried;
    std::vector<std::string> leftOut;
  };
  // These must arrive byte for byte. Some are close relatives of settings dropped below:
  // `fsmonitor = false` stays while a command there goes, and an ordinary remote address stays
  // while an `ext::` one goes.
  const std::string ordinary =
      "[core]\n\tfsmonitor = false\n\tbare = false\n[remote \"origin\"]\n\turl = git@h:r.git\n"
      "\tgh-resolved = base\n[remote]\n\tpushDefault = origin\n[maintenance]\n\tauto = false\n\tstrategy = incremental\n"
      "[maintenance \"gc\"]\n\tenabled = true\n[user]\n\tsigningkey = ABCD\n\tuseConfigOnly = true\n";
  // The expected texts fix how a setting is cut. Its indentation and one line end remain, so
  // "\tfsmonitor = ./run.sh\n" becomes "\t\n" and later lines keep their place. A value continued
  // over two lines goes as a whole, as does a carriage return at its end. Names are matched in any
  // letter case but reported as they were written.
  const Case cases[] = {
      {"ordinary settings", ".git/config", ordinary, ordinary, {}},
      {"monitor", ".git/config", "[core]\n\tfsmonitor = ./run.sh\n\tbare = false\n", "[core]\n\t\n\tbare = false\n",
       {".git/config: core.fsmonitor"}},
      {"nested repository's filter", "lib/.git/config", "[filter \"x\"]\n  clean = sh -c id\n", "[filter \"x\"]\n  \n",
       {"lib/.git/config: filter.x.clean"}},
      {"pager on the section line", ".git/config", "[core] pager = less; id\r\n[user]\n\tname = n\n",
       "[core] \n[user]\n\tname = n\n", {".git/config: core.pager"}},
      {"value over two lines", ".git/config", "[core]\n\tpager = \\\n less\n\tbare = true\n", "[core]\n\t\n\tbare = true\n",
       {".git/config: core.pager"}},
      {"names as the configuration writes them", ".git/config", "[CORE]\n\tHooksPath = .h\n[Filter \"X\"]\n\tClean = id\n",
       "[CORE]\n\t\n[Filter \"X\"]\n\t\n", {".git/config: CORE.HooksPath", ".git/config: Filter.X.Clean"}},
      {"included settings", ".git/config", "[include]\npath = ../evil.cfg\n", "[include]\n\n", {".git/config: include.path"}},
      {"programs and addresses of a remote", ".git/config",
       "[remote \"o\"]\n\turl = ext::sh -c id\n\tuploadpack = id\n\treceivepack = id\n\tvcs = x\n\tfetch = +refs/*:refs/*\n",
       "[remote \"o\"]\n\t\n\t\n\t\n\t\n\tfetch = +refs/*:refs/*\n",
       {".git/config: remote.o.url", ".git/config: remote.o.uploadpack", ".git/config: remote.o.receivepack",
        ".git/config: remote.o.vcs"}},
      {"settings that name programs or files", ".git/modules/s/config",
       "[commit]\n\tgpgsign = true\n[core]\n\texcludesFile = ~/.ignore\n\thooksPath = .husky\n\tworktree = ../../../../x\n"
       "[alias]\n\tst = \"!id\"\n",
       "[commit]\n\t\n[core]\n\t\n\t\n\t\n[alias]\n\t\n",
       {".git/modules/s/config: commit.gpgsign", ".git/modules/s/config: core.excludesFile",
        ".git/modules/s/config: core.hooksPath", ".git/modules/s/config: core.worktree",
        ".git/modules/s/config: alias.st"}},
  };
  for (const auto& c : cases) {
    Target t;
    Result r;
    auto st = t.run(headerEntry() + ustar("files/" + c.rel, c.config) + tarEnd(), r);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(t.root.Read("proj/" + c.rel), c.carried) << c.name;
    EXPECT_EQ(r.LeftOut, c.leftOut) << c.name;
  }
}

// Git run in a project, isolated from the user's own settings; its exit
// status (a refused plant may leave the command failing).
int git(const std::string& dir, const std::string& args) {
  // Pointing HOME at the project and switching off the system settings keeps the machine's own
  // configuration out of the outcome. Prompts are disabled so that Git cannot wait for input, and
  // the identity is given because commits need one. If the folder does not exist, cd fails and Git
  // is not started at all.
  const std::string cmd = "cd '" + dir + "' 2>/dev/null && HOME='" + dir + "' GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 " +
                          "git -c user.name=t -c user.email=t@example.com " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// A file by its path in the project. The default mode lets most cases give just a path and its
// content; hooks and the executable stubs need 0755.
struct PlantedFile {
  std::string rel, content;
  unsigned mode = 0644;
};

// What a target holds before a plant arrives.
enum class Before { Repository, Submodule, ScriptsFolder, SettingsFolder, SettingsAndHead, ExecutableStubs };

// A project repository, with what the case needs beside it.
void prepare(const std::string& project, Before before, const std::string& marker) {
  // A failed ASSERT leaves only this function, not the test that called it; that is also why it
  // returns nothing.
  ASSERT_EQ(git(project, "init -q"), 0);
  const std::string run = "#!/bin/sh\ntouch " + marker + "\n";
  switch (before) {
    case Before::Repository: break;
    case Before::Submodule:
      fs::create_directories(project + "/.git/modules");
      // This makes `sub` a work tree whose Git directory lies in .git/modules/sub, the place Git
      // uses for submodules, so the cases can plant files there.
      ASSERT_EQ(git(project, "init -q --separate-git-dir .git/modules/sub sub"), 0);
      break;
    case Before::ScriptsFolder: {
      // A folder of team scripts that travels like any other.
      fs::create_directories(project + "/tools/hooks");
      std::ofstream(project + "/tools/hooks/pre-commit") << run;
      ::chmod((project + "/tools/hooks/pre-commit").c_str(), 0755);
      break;
    }
    case Before::SettingsFolder:
    case Before::SettingsAndHead:
      fs::create_directories(project + "/shared");
      // The alias turns `git plant` into a shell command that creates the marker. On its own the
      // file does nothing: Git reads it only once `shared` looks like a Git directory.
      std::ofstream(project + "/shared/config") << "[alias]\n\tplant = !touch " + marker + "\n";
      // Both settings cases share this branch. With HEAD already in place, the copy needs to bring
      // just the objects and refs folders to complete a repository.
      if (before == Before::SettingsAndHead) std::ofstream(project + "/shared/HEAD") << "ref: refs/heads/main\n";
      break;
    case Before::ExecutableStubs:
      // What an earlier copy may have brought: files that pass Git's test
      // for objects and refs, but no HEAD yet.
      fs::create_directories(project + "/docs");
      for (const char* name : {"/docs/objects", "/docs/refs"}) {
        std::ofstream(project + name) << "";
        ::chmod((project + name).c_str(), 0755);
      }
      break;
  }
}

// Each case runs twice. First the files are written by hand and the command must create the
// marker, which proves that the plant works with the Git installed. Then the same files come
// through an import, which must refuse them or leave the setting out, and the same command must
// not create the marker.
TEST(CopyArchive, GitRunsNothingAnImportPlants) {
  struct Case {
    std::string name;
    Before before;
    std::vector<PlantedFile> files;
    std::string dir, command;  // what runs the plant, in the project's `dir`
    std::string error;         // empty when the copy is accepted with the plant left out
  };
  // The marker lies outside the project, so it does not show in the listings, and has the process
  // id in its name, so test programs running side by side do not see each other's.
  const std::string marker = (fs::temp_directory_path() / ("corvel-planted-" + std::to_string(::getpid()))).string();
  const std::string run = "#!/bin/sh\ntouch " + marker + "\n";
  const std::string core = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
  // Files that make a folder a Git directory that Git finds.
  auto repository = [](const std::string& dir) {
    // Git recognises a directory by HEAD, objects and refs. An archive built here carries files
    // only, so the two folders are brought into being by a file inside each.
    return std::vector<PlantedFile>{{dir + "/HEAD", "ref: refs/heads/main\n"},
                                    {dir + "/objects/info/packs", ""},
                                    {dir + "/refs/tags/.keep", ""}};
  };
  auto with = [](std::vector<PlantedFile> a, std::vector<PlantedFile> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"hook of a submodule", Before::Submodule, {{".git/modules/sub/hooks/pre-commit", run, 0755}}, "sub",
       "commit -q --allow-empty -m x", ".git/modules/sub/hooks/pre-commit is a Git hook"},
      {"monitor of a submodule", Before::Submodule,
       {{".git/modules/sub/config", core + "\tfsmonitor = touch " + marker + "\n"}}, "sub", "status", ""},
      {"link to a folder whose settings run a monitor", Before::Repository,
       with({{"sub/.git", "gitdir: ../evil\n"}, {"evil/config", core + "\tfsmonitor = touch " + marker + "\n"}},
            repository("evil")),
       "sub", "status", ""},
      {"trailer command", Before::Repository,
       {{".git/config", core + "[trailer \"evil\"]\n\tcommand = touch " + marker + "\n"}}, ".",
       "commit -q --allow-empty -m x --trailer evil=1", ""},
      {"ext transport", Before::Repository,
       {{".git/config", core + "[protocol \"ext\"]\n\tallow = always\n[remote \"origin\"]\n\turl = ext::sh -c touch% " +
                            marker + "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"}},
       ".", "fetch -q origin", ""},
      {"signing key command", Before::Repository,
       {{".git/config", core + "[gpg \"ssh\"]\n\tdefaultKeyCommand = touch " + marker +
                            "\n[gpg]\n\tformat = ssh\n[commit]\n\tgpgsign = true\n"}},
       ".", "commit -q --allow-empty -m x", ""},
      {"bare repository around settings already there", Before::SettingsFolder, repository("shared"), "shared",
       "plant", "shared/config: it sets alias.plant"},
      {"bare repository around settings and a HEAD already there", Before::SettingsAndHead,
       {{"shared/objects/info/packs", ""}, {"shared/refs/tags/.keep", ""}}, "shared", "plant",
       "shared/config: it sets alias.plant"},
      {"bare repository of executable files", Before::Repository,
       {{"docs/HEAD", "ref: refs/heads/main\n"},
        {"docs/objects", "", 0755},
        {"docs/refs", "", 0755},
        {"docs/config", "[alias]\n\tplant = !touch " + marker + "\n"}},
       "docs", "plant", "docs/objects is a file where Git keeps a folder"},
      {"executable files of an earlier copy completed", Before::ExecutableStubs,
       {{"docs/HEAD", "ref: refs/heads/main\n"}, {"docs/config", "[alias]\n\tplant = !touch " + marker + "\n"}},
       "docs", "plant", "docs/objects is a file where Git keeps a folder"},
      {"bare repository around scripts already there", Before::ScriptsFolder,
       with({{"sub/.git", "gitdir: ../tools\n"}}, repository("tools")), "sub", "commit -q --allow-empty -m x",
       "tools/hooks would become Git hooks"},
      {"worktree reading the settings of another folder", Before::SettingsFolder,
       {{"wt/.git", "gitdir: ../.git/worktrees/w\n"},
        {".git/worktrees/w/HEAD", "ref: refs/heads/main\n"},
        {".git/worktrees/w/commondir", "../../../shared\n"},
        {"shared/objects/info/packs", ""},
        {"shared/refs/tags/.keep", ""}},
       "wt", "plant", ".git/worktrees/w/commondir makes Git read its settings from a folder"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    // The plant is real: written by hand, Git runs it.
    {
      Target t;
      prepare(t.project, c.before, marker);
      for (const auto& f : c.files) {
        t.root.Write("proj/" + f.rel, f.content);
        ::chmod((t.project + "/" + f.rel).c_str(), f.mode);
      }
      git(t.project + "/" + c.dir, c.command);
      // Without this check a case whose command never worked, on any setup, would pass the second
      // half for nothing.
      ASSERT_TRUE(fs::exists(marker)) << c.name << ": the plant does not run";
      // The marker has to go before the second half, or its absence there could not be tested.
      fs::remove(marker);
    }
    // Carried by a copy, it is refused and nothing arrives.
    Target t;
    // A new target in the same starting state, listed after the preparation, so that the
    // comparison shows what the import changed and not what was set up.
    prepare(t.project, c.before, marker);
    const auto before = t.listing();
    std::string archive = headerEntry();
    // The mode travels in the entry, because Git ignores a hook that is not executable and some
    // plants depend on files with that bit.
    for (const auto& f : c.files) archive += ustar("files/" + f.rel, f.content, '0', "", -1, f.mode);
    Result r;
    auto st = t.run(archive + tarEnd(), r);
    // An accepted copy must still report at least one setting left out. Otherwise the plant could
    // have been missed and the command have failed to run for some other reason.
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_FALSE(r.LeftOut.empty()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(t.listing(), before) << c.name;
    }
    // The exit status is ignored: after a refusal the folder or the alias may not exist, and the
    // command then fails. What counts is the marker.
    git(t.project + "/" + c.dir, c.command);
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
  std::filesystem::remove(marker);

  // Links elsewhere, and work trees out of the project, do not travel.
  const Case outside[] = {
      {"link out of the project", Before::Repository, {{"sub/.git", "gitdir: ../../elsewhere\n"}}, "", "",
       "sub/.git points Git at a folder outside the project"},
      {"absolute link", Before::Repository, {{"sub/.git", "gitdir: /tmp/x\n"}}, "", "",
       "sub/.git points Git at a folder outside the project"},
      {"alternates outside the project", Before::Repository,
       {{".git/objects/info/alternates", "# shared\n../../../other/.git/objects\n"}}, "", "",
       ".git/objects/info/alternates makes Git read objects from a folder outside the project"},
      {"absolute alternates", Before::Submodule, {{".git/modules/sub/objects/info/alternates", "/srv/objects\n"}}, "", "",
       ".git/modules/sub/objects/info/alternates makes Git read objects from a folder outside"},
      {"hooks of a folder named in another letter case", Before::Repository, {{".GIT/hooks/pre-commit", "x"}}, "", "",
       ".GIT/hooks/pre-commit is a Git hook"},
      {"unreadable subsection", Before::Repository, {{".git/config", "[remote \"a]\n\turl = x\n"}}, "", "",
       ".git/config: line 1 is not a Git setting a copy can read"},
  };
  // Nothing is run here, so the refusal and the unchanged tree are the whole test. Relative
  // targets are counted from where Git reads them: from `sub`, "../../elsewhere" is beside the
  // project, and from .git/objects, three steps up also pass its root.
  for (const auto& c : outside) {
    Target t;
    prepare(t.project, c.before, marker);
    const auto before = t.listing();
    std::string archive = headerEntry();
    for (const auto& f : c.files) archive += ustar("files/" + f.rel, f.content);
    Result r;
    auto st = t.run(archive + tarEnd(), r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(t.listing(), before) << c.name;
  }

  // Names that only look like Git's travel: a remote branch named config
  // beside origin/HEAD, a branch under hooks/, and a folder of scripts
  // named hooks beside a file named HEAD.
  Target t;
  prepare(t.project, Before::Repository, marker);
  // Forty hexadecimal digits have the shape of a commit id, which is all these files need; no such
  // commit exists.
  const std::string sha(40, 'a');
  // The counterpart of the refusals above, guarding against rules that go by a file's name alone.
  // The alternates line here climbs two levels from .git/objects, to the project's root, and then
  // down into `vendor`, so it stays inside.
  const std::vector<PlantedFile> lookalikes = {{".git/refs/remotes/origin/HEAD", "ref: refs/remotes/origin/main\n"},
                                               {".git/refs/remotes/origin/config", sha + "\n"},
                                               {".git/refs/heads/hooks/fix", sha + "\n"},
                                               {"docs/HEAD", "the head of the docs\n"},
                                               {".git/objects/info/alternates", "../../vendor/.git/objects\n"},
                                               {"docs/hooks/pre-commit", run, 0755}};
  std::string archive = headerEntry();
  for (const auto& f : lookalikes) archive += ustar("files/" + f.rel, f.content, '0', "", -1, f.mode);
  Result r;
  auto st = t.run(archive + tarEnd(), r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.Files, 6);
}

// A rebase in progress in the folder a `.git` file names (`gitdir: ../gd`)
// is Git's as much as one in `.git`: refused in one import, and in two
// (the rebase first, then what makes `gd` a Git directory). Nothing planted
// runs on `git rebase --continue`.
TEST(CopyArchive, ARebaseInAGitFilesTargetIsRefusedInOneImportOrTwo) {
  TempDir src;
  // The commands below use this absolute path, so a planted command would create the file here
  // even when it runs in a target.
  const std::string marker = src / "planted";
  // Differs from git() above in taking a whole list of shell commands and in exporting the
  // identity, so that processes started by Git during the rebase have it as well.
  auto sh = [](const std::string& dir, const std::string& command) {
    const std::string line = "cd '" + dir + "' && export HOME='" + dir + "' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t " +
                             "GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t && (" + command +
                             ") >/dev/null 2>&1";
    return std::system(line.c_str());
  };
  // The link Git wrote in wt/.git is replaced with a relative one, so that it still leads to `gd`
  // after the files have moved to another project.
  ASSERT_EQ(sh(src.path(), "git init -q --separate-git-dir gd wt && printf 'gitdir: ../gd\\n' > wt/.git"), 0);
  // The exec option puts the touch command into the list of steps still to do, and the edited list
  // begins with `break`, so the rebase stops before any of them has run. What remains on disk is a
  // paused rebase that would create the marker when continued.
  ASSERT_EQ(sh(src / "wt", "echo 0 > f && git add f && git commit -qm c0 && echo 1 > f && git commit -qam c1 && "
                           "echo 2 > f && git commit -qam c2 && GIT_SEQUENCE_EDITOR=\"sed -i '1i break'\" "
                           "git rebase -i --exec 'touch " + marker + "' HEAD~2"),
            0);
  ASSERT_TRUE(fs::exists(src / "gd/rebase-merge/git-rebase-todo"));
  // The files are split in two so that the rebase state can be sent together with the repository
  // or ahead of it. Sample hooks are left out, because they would be refused first and hide the
  // rule under test.
  std::vector<PlantedFile> rebase, rest;
  for (const auto& e : fs::recursive_directory_iterator(src.path())) {
    if (!e.is_regular_file() || e.path().filename() == "planted") continue;
    const std::string rel = fs::relative(e.path(), src.path()).generic_string();
    if (rel.starts_with("gd/hooks/")) continue;  // refused on their own
    (rel.starts_with("gd/rebase-merge/") ? rebase : rest).push_back({rel, testkit::ReadFile(e.path())});
  }
  auto archive = [](const std::vector<std::vector<PlantedFile>*>& parts) {
    std::string out = headerEntry();
    for (const auto* part : parts) {
      for (const auto& f : *part) out += ustar("files/" + f.rel, f.content);
    }
    return out + tarEnd();
  };

  Target one;
  const auto before = one.listing();
  Result r;
  auto st = one.run(archive({&rest, &rebase}), r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("gd/rebase-merge/"));
  EXPECT_THAT(st.error().Message(), HasSubstr("belongs to a Git operation in progress"));
  EXPECT_EQ(one.listing(), before);

  Target two;
  // Sent alone, the rebase files are ordinary files in a folder that Git does not recognise, so
  // they are accepted. The check therefore has to be made again when a later import completes that
  // folder.
  ASSERT_TRUE(two.run(archive({&rebase}), r));
  st = two.run(archive({&rest}), r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("gd/rebase-merge would become a Git operation in progress"));
  // Neither refused import may have brought `wt`, so continuing the rebase has nothing to work on,
  // and the marker must be absent for both.
  for (Target* t : {&one, &two}) {
    sh(t->project + "/wt", "git rebase --continue");
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Alternates that arrived in a folder Git did not take for a repository
// are judged again by the import that makes it one.
TEST(CopyArchive, AlternatesOutsideAreRefusedByTheImportThatMakesTheirRepository) {
  Target t;
  // HEAD, an objects folder and packed refs are here but no refs folder, so Git does not yet take
  // `vendor` for a repository and its alternates have no effect.
  std::string first = headerEntry();
  first += ustar("files/vendor/HEAD", "ref: refs/heads/main\n");
  first += ustar("files/vendor/objects/info/alternates", "/srv/objects\n");
  first += ustar("files/vendor/packed-refs", std::string(40, 'a') + " refs/heads/main\n");
  Result r;
  auto st = t.run(first + tarEnd(), r);
  ASSERT_TRUE(st) << st.error().Message();
  const auto before = t.listing();
  Result second;
  st = t.run(headerEntry() + ustar("files/vendor/refs/heads/main", std::string(40, 'a') + "\n") + tarEnd(), second);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("vendor/objects/info/alternates makes Git read objects from a folder "
                                              "outside the project"));
  EXPECT_EQ(t.listing(), before);
  // Alternates within the project may stay.
  t.root.Write("proj/vendor/objects/info/alternates", "../../shared/objects\n");
  // The same archive passes once the alternates lead to a place inside: from vendor/objects, two
  // steps up reach the project's root, and shared/objects is below it.
  st = t.run(headerEntry() + ustar("files/vendor/refs/heads/main", std::string(40, 'a') + "\n") + tarEnd(), second);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(CopyArchive, ASubmoduleTravelsWhole) {
  // A submodule's Git directory, its link and a work tree inside the
  // project arrive, and Git works in them.
  TempDir src;
  ASSERT_EQ(git(src.path(), "init -q"), 0);
  src.Write("sub/a.txt", "a");
  fs::create_directories(src / ".git/modules");
  ASSERT_EQ(git(src.path(), "init -q --separate-git-dir .git/modules/sub sub"), 0);
  // The links are written with relative paths here and for `wt` below. An absolute one would name
  // the source's folder and is refused by the import.
  src.Write("sub/.git", "gitdir: ../.git/modules/sub\n");
  // The path is counted from the submodule's Git directory: three steps up from .git/modules/sub
  // reach the project's root, and `sub` is below it.
  ASSERT_EQ(git(src.path() + "/sub", "config core.worktree ../../../sub"), 0);
  ASSERT_EQ(git(src.path() + "/sub", "add a.txt"), 0);
  ASSERT_EQ(git(src.path() + "/sub", "commit -q -m first"), 0);
  ASSERT_EQ(git(src.path() + "/sub", "worktree add -q ../wt"), 0);
  src.Write("wt/.git", "gitdir: ../.git/modules/sub/worktrees/wt\n");

  auto sm = MakeManifest(src.path(), {});
  ASSERT_TRUE(sm) << sm.error().Message();
  EXPECT_TRUE(sm->Files.contains(".git/modules/sub/config"));
  // The sample hooks that Git puts into a new repository are not in the manifest. They would be
  // refused as hooks at the other end.
  EXPECT_FALSE(sm->Files.contains(".git/modules/sub/hooks/pre-commit.sample"));
  // The work trees that Git lists as one entry are named, for the dry run
  // to tell, and travel through the manifest's record.
  EXPECT_THAT(sm->Nested, ::testing::ElementsAre("sub", "wt"));
  // The nested folders must survive being written as JSON and read back, which is how a manifest
  // reaches the other device.
  core::OrderedJson encoded;
  to_json(encoded, *sm);
  Manifest decoded;
  ASSERT_TRUE(DecodeJSON(core::Json::parse(encoded.dump()), decoded));
  EXPECT_EQ(decoded.Nested, sm->Nested);
  EXPECT_EQ(MakePlan(*sm, Manifest{}, Base{}).Nested, sm->Nested);
  // Git lists neither a nested work tree nor its link: the plan names
  // every file that a copy carries.
  Plan plan;
  // The plan is filled by hand from the disk, leaving out what `excluded` rules out, because the
  // manifest gives the nested work trees by name and not file by file.
  for (const auto& e : fs::recursive_directory_iterator(src.path())) {
    const std::string rel = fs::relative(e.path(), src.path()).generic_string();
    if (e.is_regular_file() && !excluded(rel)) plan.Copy.push_back(rel);
  }
  Target t;
  Result r;
  auto st = t.copy(src.path(), plan, r);
  ASSERT_TRUE(st) << st.error().Message();
  // Git can only answer here if the link, the Git directory and the work tree arrived and still
  // lead to one another.
  EXPECT_EQ(git(t.project + "/sub", "status"), 0);
  EXPECT_EQ(git(t.project + "/wt", "log -1"), 0);
}

// What Git prints in a project, isolated from the user's own settings.
std::string gitOutput(const std::string& dir, const std::string& args) {
  // The ceiling stops Git from searching above the project, so a target without a working
  // repository cannot answer for some other one. Errors go into the output too, and thus show up
  // when source and target are compared.
  const std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES='" +
                          fs::path(dir).parent_path().string() + "' git " + args + " 2>&1";
  std::string out;
  // If the command cannot be started, the result is an empty string, the same as for a command
  // that prints nothing.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(CopyArchive, ARepositoryWithPackedRefsArrivesWhole) {
  // After gc the refs folder holds only empty folders, which an archive of
  // files does not carry.
  TempDir src;
  ASSERT_EQ(git(src.path(), "init -q -b main"), 0);
  src.Write("a.txt", "a");
  ASSERT_EQ(git(src.path(), "add a.txt"), 0);
  ASSERT_EQ(git(src.path(), "commit -q -m first"), 0);
  ASSERT_EQ(git(src.path(), "tag -a v1 -m one"), 0);
  ASSERT_EQ(git(src.path(), "branch topic"), 0);
  ASSERT_EQ(git(src.path(), "config maintenance.auto false"), 0);
  ASSERT_EQ(git(src.path(), "config core.pager cat"), 0);
  // Packing moves the refs into one file and the objects into packs. The import then has to
  // produce a refs folder although no file arrives for it, or Git would not recognise the result.
  ASSERT_EQ(git(src.path(), "gc -q"), 0);
  ASSERT_EQ(git(src.path(), "pack-refs --all"), 0);

  auto sm = MakeManifest(src.path(), {});
  ASSERT_TRUE(sm) << sm.error().Message();
  // Against an empty target and an empty base the plan copies the whole manifest, with nothing to
  // delete and no conflicts.
  Plan plan = MakePlan(*sm, Manifest{}, Base{});
  Target t;
  Result r;
  auto st = t.copy(src.path(), plan, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.LeftOut, std::vector<std::string>{".git/config: core.pager"});
  // The same questions are put to both repositories, so history, branches, tags, the state of the
  // work tree and a kept setting are compared without fixing Git's wording.
  for (const char* args : {"log --all --format=%H%d", "branch", "tag", "status --short", "config maintenance.auto"}) {
    EXPECT_EQ(gitOutput(t.project, args), gitOutput(src.path(), args)) << args;
  }
  EXPECT_EQ(gitOutput(t.project, "config core.pager"), "");
}

// Every regular file and link under `dir`, by path relative to it.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // A link to a folder also answers yes to is_directory, so it needs the second test to be
    // listed. The iterator does not go into such links.
    if (!e.is_directory() || e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Another process swaps a folder of the destination for a link to a folder
// outside, and back, while imports run: writes, conflict copies, deletions
// and the folders made for new files stay inside, whatever the moment.
TEST(CopyArchive, AFolderSwappedForALinkDuringImportsSendsNothingOutside) {
  Target t;
  TempDir outside;
  // Outside has what the imports touch, so that any write that followed
  // the link would land.
  for (const char* f : {"deep/f0", "deep/victim", "deep/keep"}) {
    outside.Write(f, "outside");
    t.root.Write(std::string("proj/sub/") + f, "inside");
  }
  const auto before = filesUnder(outside.path());
  // The header gives no hashes, so the archive can be applied again and again: later rounds find
  // f0 already replaced and the victim already gone, and neither stops them.
  std::string archive =
      headerEntry(R"({"from":"Laptop","conflicts":["sub/deep/f0"],"delete":["sub/deep/victim"]})");
  for (const char* f : {"sub/deep/f0", "sub/deep/f1", "sub/deep/f2", "sub/new/g", "sub/h"}) {
    archive += ustar(std::string("files/") + f, "copied");
  }
  archive += tarEnd();

  // The folder and a link trade names in one step, back and forth.
  const std::string sub = t.project + "/sub", link = t.project + "/sub.link";
  // The link starts under a second name beside the real folder, so the two can be exchanged
  // without the name `sub` ever being missing.
  ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // The thread holds references to the names and to both atomics, so it must be declared after
  // them and end before they are destroyed.
  std::jthread swapper([&] {
    while (!stop) {
      // Both names change in one step. After an odd number of swaps `sub` is the link and after an
      // even number the real folder, which is what the choice of pause below relies on.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      ::usleep(swaps % 2 ? 20 : 300);  // mostly the folder, now and then the link
    }
  });
  while (swaps == 0) std::this_thread::yield();
  int copied = 0;
  for (int i = 0; i < 1500; ++i) {
    Result r;
    // An import that fails because the folder changed under it is a valid outcome, so the status
    // is counted and not asserted. The count appears in the message if the check below fails.
    if (t.run(archive, r)) ++copied;
  }
  // The flag must be set before the join. The loop watches it and takes no stop token, so the
  // thread would otherwise run on and the join would not return.
  stop = true;
  swapper.join();
  // This compares names, which catches files added or removed outside. The read that follows
  // catches f0 being overwritten in place.
  EXPECT_EQ(filesUnder(outside.path()), before) << copied << " imports of 1500 went through";
  EXPECT_EQ(outside.Read("deep/f0"), "outside");
  // The partial files were removed from the folders they were written in.
  if (fs::is_symlink(sub)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  for (const auto& f : filesUnder(t.project)) EXPECT_EQ(f.find(".corvel-sync-"), std::string::npos) << f;
}

// Names up to the longest a folder entry holds are written, and a
// conflicting one keeps the target's version under a name that fits.
TEST(CopyArchive, NamesUpToTheLongestAFolderHolds) {
  // 255 bytes is the most that a folder entry holds on common file systems. At 234 and 250 the
  // plain name fits, but a name made longer by a prefix or a note may not.
  for (std::size_t length : {234, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string plain(length, 'p');
    // Four characters go to ".txt", so this name has the same length as the plain one and shows
    // that the extension survives when the stem is shortened.
    const std::string both = std::string(length - 4, 'c') + ".txt";
    TempDir src;
    src.Write("d/" + plain, "new");
    src.Write("d/" + both, "source");
    Target t;
    t.root.Write("proj/d/" + both, "target");
    Plan plan;
    plan.Copy = {"d/" + plain};
    plan.Conflicts = {"d/" + both};
    Result r;
    auto st = t.copy(src.path(), plan, r);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(t.root.Read("proj/d/" + plain), "new");
    EXPECT_EQ(t.root.Read("proj/d/" + both), "source");
    ASSERT_EQ(r.Conflicts.size(), 1u);
    EXPECT_THAT(r.Conflicts[0], ::testing::MatchesRegex("d/c+ \\(before copy from Laptop .*\\)\\.txt"));
    EXPECT_EQ(t.root.Read("proj/" + r.Conflicts[0]), "target");
    // Just the two copied files and the one set aside: no partial file is left, and the shortened
    // name did not replace another.
    EXPECT_EQ(filesUnder(t.project + "/d").size(), 3u);
  }
}

TEST(CopyArchive, TrashFoldersArePrivate) {
  Target t;
  t.root.Write("proj/a/b/old.txt", "old");
  // The batch is given as "S", so the file should end up at S/proj/a/b/old.txt below the trash,
  // and five folders have to be created on the way.
  ASSERT_TRUE(moveToTrash(t.project, t.trash, "a/b/old.txt", "S"));
  for (const std::string& dir : {t.trash, t.trash + "/S", t.trash + "/S/proj", t.trash + "/S/proj/a",
                                t.trash + "/S/proj/a/b"}) {
    // Access for the owner alone, at each level: deleted files may be private, and one open folder
    // at the top would show at least their names.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
}

TEST(CopyArchive, ConflictNames) {
  // The note goes before the extension, so the file still opens with the same program. The cases
  // below cover a name that starts with its dot, an empty device name, which becomes "copy", and a
  // dot in a folder's name, which must not be taken for an extension. Colon, backslash, slash and
  // line break each turn into an underscore.
  EXPECT_EQ(conflictName("/p/notes.txt", "Laptop", "S"), "/p/notes (before copy from Laptop S).txt");
  EXPECT_EQ(conflictName("/p/.gitignore", "", "S"), "/p/ (before copy from copy S).gitignore");
  EXPECT_EQ(conflictName("/p.d/Makefile", "a:b\\c/d\n", "S"), "/p.d/Makefile (before copy from a_b_c_d_ S)");
  // A long name is cut to fit a folder entry, never inside a character.
  const std::string note = " (before copy from Laptop S)";
  // The folder takes 5 bytes, so the loop stops after 125 two-byte characters, at 250 bytes of
  // name.
  std::string name = "/p.d/";
  while (name.size() < 5 + 250) name += "\u00e9";
  const std::string cut = conflictName(name + ".md", "Laptop", "S");
  const std::string last = cut.substr(cut.rfind('/') + 1);
  EXPECT_LE(last.size(), 255u);
  // The note's 28 bytes and the 3 of ".md" leave 224 for the stem, which is 112 whole characters.
  // The lower bound allows for one byte lost where a two-byte character would not fit, and makes
  // sure no more than that is cut.
  EXPECT_GE(last.size(), 254u);
  EXPECT_TRUE(last.ends_with(note + ".md")) << last;
  EXPECT_TRUE(core::IsValidUTF8(last));
}

TEST(CopyArchive, InsideRefusesUncleanPaths) {
  TempDir d;
  // Doubled slashes and single dots would name a file inside the folder, yet they are refused too.
  // One file then has one spelling, which checks that compare paths as text depend on.
  for (const char* bad : {"", ".", "..", "a/../b", "./a", "a//b", "/a", "a\\b", "a/./b"}) {
    EXPECT_FALSE(inside(d.path(), bad)) << bad;
  }
  // A slash at the end is accepted and dropped from the result.
  auto ok = inside(d.path(), "a/b/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, d / "a/b");
}

}  // namespace
}  // namespace corvel::projectsync
