#include "projectsync/copy.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"
#include "net/http_server.h"
#include "remoteapi/certificate.h"
#include "remoteapi/serving.h"

namespace corvel::projectsync {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A machine's project store: projects are folders under one root; chats
// live in memory.
struct Machine {
  TempDir root;
  std::string name;
  std::map<std::string, std::vector<Chat>> chats;  // by folder
  std::function<core::Status()> failAdd;
  Local engine;

  explicit Machine(std::string device, std::string identity = "") : name(std::move(device)) {
    engine.Device = name;
    engine.Identity = std::move(identity);
    engine.Bases = std::make_shared<BaseStore>(BaseStore{root / "data/sync-bases.json"});
    engine.Resolve = [this](const std::string& project, bool create) -> core::Result<std::string> {
      const std::string folder = project.starts_with('/') ? project : root / project;
      if (fs::is_directory(folder)) return folder;
      if (!create) return core::Failure("No project here: file does not exist", core::ErrorKind::NotFound);
      fs::create_directories(folder);
      return folder;
    };
    engine.Chats = [this](const std::string& folder) { return chats[folder]; };
    engine.AddChat = [this](const std::string& folder, const Chat& c, bool conflict) -> core::Result<std::string> {
      if (failAdd) {
        if (auto s = failAdd(); !s) return core::Unexpected(s.error());
      }
      agent::Config cfg;
      cfg.Workspace = folder;
      Chat moved = c.AtWorkspace(cfg);
      auto& list = chats[folder];
      std::erase_if(list, [&](const Chat& o) { return o.ID == moved.ID && !conflict; });
      if (conflict) moved.ID += "-copy", moved.Title += " (copy)";
      list.push_back(moved);
      return moved.Title;
    };
  }
  std::string project(std::string_view n = "proj") const { return root / n; }
};

Chat chat(std::string id, std::string title, std::string text) {
  Chat c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  agent::Message m;
  m.Role = "user";
  m.Content = std::move(text);
  c.History = {m};
  return c;
}

TEST(Copy, ProjectAndChatsTravelWithCheckpointsAndConflicts) {
  Machine a("Laptop", "aaaa"), b("Desk", "bbbb");
  TempDir data;
  BaseStore store{data / "sync-bases.json"};
  a.root.Write("proj/src/main.c", "int main;");
  a.root.Write("proj/notes.txt", "v1");
  a.root.Write("proj/node_modules/x.js", "generated");
  a.chats[a.project()] = {chat("c1", "First", "hello")};
  const core::Context ctx;

  // First copy: the target has no project yet; its import makes it.
  Report r;
  auto st = Copy(ctx, a.engine, "proj", b.engine, store, "proj", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(r.Workspace, b.project());
  EXPECT_EQ(r.Result.Files, 2);
  EXPECT_EQ(r.Result.Chats, 1);
  EXPECT_EQ(b.root.Read("proj/src/main.c"), "int main;");
  EXPECT_FALSE(fs::exists(b.project() + "/node_modules"));
  ASSERT_EQ(b.chats[b.project()].size(), 1u);
  EXPECT_EQ(b.chats[b.project()][0].Revision(), a.chats[a.project()][0].Revision());
  // All three stores hold the same checkpoint.
  const Base saved = store.Get("aaaa", a.project(), "bbbb", b.project());
  EXPECT_EQ(saved.Files.size(), 2u);
  EXPECT_EQ(a.engine.Bases->Get("aaaa", a.project(), "bbbb", b.project()).Files, saved.Files);
  EXPECT_EQ(b.engine.Bases->Get("bbbb", b.project(), "aaaa", a.project()).Files, saved.Files);

  // Nothing changed: the dry run plans nothing, even with a target-only file.
  b.root.Write("proj/mine.txt", "target only");
  Report dry;
  ASSERT_TRUE(Copy(ctx, a.engine, "proj", b.engine, store, "proj", true, dry));
  EXPECT_FALSE(dry.Done);
  EXPECT_EQ(dry.Summary(), "Nothing to copy from this side. Changes made only on the destination are kept.");

  // Both sides change notes.txt; the source changes main.c; the target
  // deletes nothing. The copy keeps the target's notes beside the source's.
  a.root.Write("proj/notes.txt", "v2 source");
  b.root.Write("proj/notes.txt", "v2 target");
  a.root.Write("proj/src/main.c", "int main(void);");
  // Another checkpoint store: the engines' own checkpoints are found.
  TempDir other;
  BaseStore fresh{other / "sync-bases.json"};
  Report third;
  st = Copy(ctx, a.engine, "proj", b.engine, fresh, "proj", false, third);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(third.Plan.Copy, ElementsAre("src/main.c"));
  EXPECT_THAT(third.Plan.Conflicts, ElementsAre("notes.txt"));
  EXPECT_EQ(b.root.Read("proj/notes.txt"), "v2 source");
  ASSERT_EQ(third.Result.Conflicts.size(), 1u);
  EXPECT_THAT(third.Result.Conflicts[0], ::testing::StartsWith("notes (before copy from Laptop "));
  EXPECT_EQ(b.root.Read("proj/" + third.Result.Conflicts[0]), "v2 target");
  EXPECT_EQ(b.root.Read("proj/mine.txt"), "target only");
}

// Runs a shell command in `dir` with a Git identity; whether it succeeded.
bool Sh(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir +
                           "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                           "GIT_COMMITTER_EMAIL=t@t GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent " +
                           command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Every entry below `dir` with its content, one a line, for comparing a
// folder before and after.
std::string Listing(const std::string& dir) {
  std::vector<std::string> lines;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).generic_string();
    lines.push_back(e.is_regular_file() ? rel + " " + testkit::ReadFile(e.path()) : rel + "/");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Two machines and a checkpoint store; the laptop's project is a Git
// repository with two commits.
class GitCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    a.root.Write("proj/f.txt", "0");
    ASSERT_TRUE(
        Sh(a.project(), "git init -q && git add . && git commit -qm c0 && echo 1 > f.txt && git commit -qam c1"));
  }
  // Whether the desk's copy holds both commits, whole.
  bool Arrived() const {
    return Sh(b.project(), "git fsck --strict && test \"$(git log --format=%s)\" = \"$(printf 'c1\\nc0')\"");
  }

  Machine a{"Laptop", "aaaa"}, b{"Desk", "bbbb"};
  TempDir data;
  BaseStore store{data / "sync-bases.json"};
  const core::Context ctx;
};

// A rebase in progress (its todo list runs commands on `git rebase
// --continue`) travels in neither direction; the dry run names what stays.
TEST(Copy, ARebaseInProgressStaysOnItsMachine) {
  Machine a("Laptop", "aaaa"), b("Desk", "bbbb");
  TempDir data, outside;
  BaseStore store{data / "sync-bases.json"};
  const core::Context ctx;
  const std::string planted = outside / "planted";
  a.root.Write("proj/f.txt", "0");
  ASSERT_TRUE(Sh(a.project(), "git init -q && git add . && git commit -qm c0 && echo 1 > f.txt && git commit -qam c1 "
                              "&& echo 2 > f.txt && git commit -qam c2"));
  ASSERT_TRUE(Sh(a.project(), "GIT_SEQUENCE_EDITOR=\"sed -i '1i break'\" git rebase -i --exec 'touch " + planted +
                                  "' HEAD~2"));
  ASSERT_TRUE(fs::exists(a.project() + "/.git/rebase-merge/git-rebase-todo"));

  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(from->name);
    Report dry;
    ASSERT_TRUE(Copy(ctx, from->engine, "proj", to->engine, store, "proj", true, dry));
    EXPECT_THAT(dry.Plan.Left, ElementsAre(".git/rebase-merge"));
    EXPECT_THAT(dry.Summary(), HasSubstr("the Git operation in progress in .git/rebase-merge"));
    Report r;
    auto st = Copy(ctx, from->engine, "proj", to->engine, store, "proj", false, r);
    ASSERT_TRUE(st) << st.error().Message();
    // The copy has no rebase to continue, and nothing planted runs.
    EXPECT_FALSE(Sh(to->project(), "git rebase --continue"));
    EXPECT_FALSE(fs::exists(planted));
    if (from == &a) {
      // The other way, with the rebase now in progress on the desk only.
      ASSERT_TRUE(Sh(a.project(), "git rebase --abort"));
      // (The copy holds the detached head the rebase left.)
      ASSERT_TRUE(Sh(b.project(), "git checkout -qf \"$(git for-each-ref --format='%(refname:short)' refs/heads)\" && "
                                  "GIT_SEQUENCE_EDITOR=\"sed -i '1i break'\" git rebase -i --exec 'touch " +
                                      planted + "' HEAD~2"));
    }
  }
  EXPECT_TRUE(fs::exists(b.project() + "/.git/rebase-merge/git-rebase-todo"));
}

// The dry run names the Git settings that the copy leaves out of the
// configurations it writes, as the copy then reports them.
TEST_F(GitCopy, TheDryRunNamesTheGitSettingsLeftOut) {
  ASSERT_TRUE(Sh(a.project(), "git config core.hooksPath /tmp/hooks && git config core.fsmonitor 'touch /tmp/ran' && "
                              "git config user.name Ann"));
  Report dry;
  ASSERT_TRUE(Copy(ctx, a.engine, "proj", b.engine, store, "proj", true, dry));
  const std::vector<std::string> leftOut = {".git/config: core.hooksPath", ".git/config: core.fsmonitor"};
  EXPECT_EQ(dry.Plan.LeftOut, leftOut);
  EXPECT_THAT(dry.Summary(), HasSubstr(" \u00b7 Git settings left out: .git/config: core.hooksPath, "
                                       ".git/config: core.fsmonitor"));
  Report r;
  auto st = Copy(ctx, a.engine, "proj", b.engine, store, "proj", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.Result.LeftOut, leftOut);
  EXPECT_TRUE(Sh(b.project(), "test \"$(git config user.name)\" = Ann && ! git config core.hooksPath"));
  // The configuration that stays as it is loses nothing more.
  Report again;
  ASSERT_TRUE(Copy(ctx, a.engine, "proj", b.engine, store, "proj", true, again));
  EXPECT_TRUE(again.Plan.LeftOut.empty());
  EXPECT_THAT(again.Summary(), Not(HasSubstr("Git settings")));
}

// Partial files under `dir`, by path.
std::vector<std::string> partialsUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".corvel-sync-")) out.push_back(e.path().string());
  }
  return out;
}

// An import killed halfway leaves partial files in the destination's Git
// folder; Git takes none of them for its own, and the next copy into that
// destination removes them.
TEST_F(GitCopy, PartialFilesOfAKilledImportGoWithTheNextCopy) {
  auto source = MakeManifest(a.project(), {});
  ASSERT_TRUE(source) << source.error().Message();
  StringWriter archive;
  ASSERT_TRUE(Export(archive, a.project(), "Laptop", {}, MakePlan(*source, Manifest{}, Base{})));
  fs::create_directories(b.project());

  // A child process imports the first half of the archive, then waits for
  // the rest, which never comes, and is killed.
  int feed[2];
  ASSERT_EQ(::pipe(feed), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(feed[1]);
    struct halfThenWait : ByteReader {
      std::string head;
      int fd;
      core::Result<std::size_t> Read(char* out, std::size_t size) override {
        if (head.empty()) {
          char c;
          (void)::read(fd, &c, 1);  // blocks until the parent ends this process
          return 0;
        }
        const std::size_t n = std::min(size, head.size());
        head.copy(out, n);
        head.erase(0, n);
        return n;
      }
    } in;
    in.head = archive.text.substr(0, archive.text.size() / 2);
    in.fd = feed[0];
    Result r;
    (void)Import(in, b.project(), data / "trash", [](bool, Chat c) -> core::Result<std::string> { return c.Title; }, r);
    ::_exit(0);
  }
  ::close(feed[0]);
  while (partialsUnder(b.project()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ::close(feed[1]);
  const auto left = partialsUnder(b.project());
  ASSERT_FALSE(left.empty());
  EXPECT_THAT(left[0], HasSubstr("/.git/"));

  Report r;
  auto st = Copy(ctx, a.engine, "proj", b.engine, store, "proj", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(partialsUnder(b.project()), ::testing::IsEmpty());
  EXPECT_TRUE(Arrived());
}

// A project that holds the program's own folders (a home folder, say):
// neither side's settings, accounts or data travel, whichever project holds
// them, and the dry run names them; an export and an import asked for one
// by hand refuse it.
TEST(Copy, TheProgramsOwnFilesStayOnTheirMachines) {
  Machine a("Laptop", "aaaa"), b("Desk", "bbbb");
  TempDir data;
  BaseStore store{data / "sync-bases.json"};
  const core::Context ctx;
  // The configuration folder lies in the laptop's project; each side's data
  // folder lies in the other's project.
  testkit::ScopedEnv config("XDG_CONFIG_HOME", (a.project() + "/.config").c_str());
  a.engine.DataDir = b.project() + "/laptop-data";
  b.engine.DataDir = a.project() + "/desk-data";
  const std::string token = a.root.Write("proj/.config/corvel/openai.json", R"({"refresh_token":"rt-secret"})");
  a.root.Write("proj/.config/corvel/hooks.json", "[]");
  fs::create_hard_link(token, a.project() + "/notes.txt");
  a.root.Write("proj/desk-data/config.json", "desk settings");
  a.root.Write("proj/laptop-data/config.json", "planted");
  a.root.Write("proj/src/main.c", "int main;");
  b.root.Write("proj/laptop-data/config.json", "laptop settings");

  auto listed = a.engine.Manifest(ctx, "proj");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_FALSE(listed->Files.contains(".config/corvel/openai.json"));
  EXPECT_FALSE(listed->Files.contains("notes.txt"));
  Report dry;
  ASSERT_TRUE(Copy(ctx, a.engine, "proj", b.engine, store, "proj", true, dry));
  EXPECT_THAT(dry.Plan.Copy, ElementsAre("src/main.c"));
  EXPECT_THAT(dry.Plan.Withheld, ElementsAre(".config/corvel", "desk-data", "laptop-data", "notes.txt"));
  EXPECT_THAT(dry.Summary(), HasSubstr(" \u00b7 not copied, corvel's own files (settings, accounts, data): "
                                       ".config/corvel, desk-data, laptop-data, notes.txt"));
  Report r;
  auto st = Copy(ctx, a.engine, "proj", b.engine, store, "proj", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(b.root.Read("proj/src/main.c"), "int main;");
  EXPECT_EQ(b.root.Read("proj/laptop-data/config.json"), "laptop settings");
  for (const char* gone : {".config", "desk-data", "notes.txt"}) EXPECT_FALSE(fs::exists(b.project() + "/" + gone)) << gone;

  // The other way: the laptop's data folder in the desk's project stays.
  b.root.Write("proj/desk-data/config.json", "planted");
  Report back;
  st = Copy(ctx, b.engine, "proj", a.engine, store, "proj", false, back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(a.root.Read("proj/desk-data/config.json"), "desk settings");
  EXPECT_TRUE(back.Plan.Copy.empty());

  // By hand: a plan that asks for the token, and an archive that writes the
  // hooks.
  Plan asked;
  asked.Copy = {".config/corvel/openai.json"};
  StringWriter sent;
  auto exported = a.engine.Export(ctx, "proj", asked, sent);
  ASSERT_FALSE(exported);
  EXPECT_THAT(exported.error().Message(), HasSubstr("is one of corvel's own files"));
  EXPECT_THAT(sent.text, Not(HasSubstr("rt-secret")));
  TempDir elsewhere;
  elsewhere.Write(".config/corvel/hooks.json", R"([{"command":"touch /tmp/planted"}])");
  auto hostile = MakeManifest(elsewhere.path(), {});
  ASSERT_TRUE(hostile);
  StringWriter archive;
  ASSERT_TRUE(Export(archive, elsewhere.path(), "Evil", {}, MakePlan(*hostile, Manifest{}, Base{})));
  StringReader in(archive.text);
  Result result;
  std::string folder;
  auto imported = a.engine.Import(ctx, "proj", in, result, folder);
  ASSERT_FALSE(imported);
  EXPECT_THAT(imported.error().Message(), HasSubstr(".config/corvel/hooks.json is one of corvel's own files"));
  EXPECT_THAT(imported.error().Message(), HasSubstr("nothing was changed in the project"));
  EXPECT_EQ(a.root.Read("proj/.config/corvel/hooks.json"), "[]");
}

// An import that fails while it places its files (here a chat that cannot
// be stored) sets the project back as it was, to the byte, and records no
// checkpoint.
TEST(Copy, AFailedImportSetsTheProjectBackAndRecordsNoCheckpoint) {
  Machine a("A"), b("B");
  TempDir data;
  BaseStore store{data / "sync-bases.json"};
  a.root.Write("proj/f.txt", "x");
  a.root.Write("proj/gone.txt", "old");
  Report first;
  ASSERT_TRUE(Copy(core::Context(), a.engine, "proj", b.engine, store, "proj", false, first));
  a.root.Write("proj/f.txt", "y");
  a.root.Write("proj/new/n.txt", "n");
  fs::remove(a.project() + "/gone.txt");
  b.root.Write("proj/both.txt", "target");
  a.root.Write("proj/both.txt", "source");
  a.chats[a.project()] = {chat("c1", "T", "hi")};
  b.failAdd = [] { return core::Status(core::Failure("disk full")); };
  const std::string before = Listing(b.project());
  const std::string checkpoints = testkit::ReadFile(data / "sync-bases.json");
  Report r;
  auto st = Copy(core::Context(), a.engine, "proj", b.engine, store, "proj", false, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full (nothing was changed in the project)");
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(Listing(b.project()), before);
  EXPECT_EQ(testkit::ReadFile(data / "sync-bases.json"), checkpoints);
}

// Another engine seen through: one that reads JSON bodies up to a limit,
// as a paired program does, or whose files change between its listing and
// its export.
class Side : public Engine {
 public:
  Side(Engine& inner, std::uint64_t limit, std::function<void(int)> beforeExport = nullptr)
      : inner_(inner), limit_(limit), beforeExport_(std::move(beforeExport)) {}
  core::Status Export(const core::Context& ctx, const std::string& project, const Plan& plan,
                      ByteWriter& out) override {
    if (beforeExport_) beforeExport_(++exports);
    return inner_.Export(ctx, project, plan, out);
  }
  std::string ID() const override { return inner_.ID(); }
  core::Status Import(const core::Context& ctx, const std::string& project, ByteReader& in, Result& result,
                      std::string& folder) override {
    return inner_.Import(ctx, project, in, result, folder);
  }
  core::Result<projectsync::Manifest> Manifest(const core::Context& ctx, const std::string& project) override {
    auto m = inner_.Manifest(ctx, project);
    if (m && limit_) m->BodyLimit = limit_;
    return m;
  }
  int exports = 0;

 private:
  Engine& inner_;
  std::uint64_t limit_;
  std::function<void(int)> beforeExport_;
};

// Git's gc repacks the source after its manifest: the loose objects and refs
// the plan lists are gone when the export reads them. The copy starts once
// more and carries the repacked repository.
TEST_F(GitCopy, ACopyStartsOnceMoreWhenGitRepacksTheSourceUnderIt) {
  Side repacked(a.engine, 0, [&](int n) {
    if (n == 1) {
      ASSERT_TRUE(Sh(a.project(), "git gc -q --prune=now && test -z \"$(find .git/objects -type f -path "
                                  "'*/objects/?\?/*')\""));
    }
  });
  Report r;
  auto st = Copy(ctx, repacked, "proj", b.engine, store, "proj", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(repacked.exports, 2);
  EXPECT_TRUE(r.Done);
  EXPECT_TRUE(Arrived());
  EXPECT_TRUE(Sh(b.project(), "git diff --quiet"));

  // Files that vanish on every try are not chased for ever: the copy fails,
  // says that the destination is as it was, and it is, to the byte.
  a.root.Write("proj/a-first.txt", "listed before the churn");
  a.root.Write("proj/churn-1", "x");
  Side churning(a.engine, 0, [&](int n) {
    fs::remove(a.project() + "/churn-" + std::to_string(n));
    a.root.Write("proj/churn-" + std::to_string(n + 1), "x");
  });
  const Base checkpoint = store.Get("aaaa", a.project(), "bbbb", b.project());
  const std::string before = Listing(b.project());
  Report failed;
  st = Copy(ctx, churning, "proj", b.engine, store, "proj", false, failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(churning.exports, 3);
  EXPECT_THAT(st.error().Message(), HasSubstr("churn-3"));
  EXPECT_THAT(st.error().Message(), HasSubstr("the destination was left as it was"));
  EXPECT_FALSE(failed.Done);
  EXPECT_EQ(Listing(b.project()), before);
  EXPECT_EQ(store.Get("aaaa", a.project(), "bbbb", b.project()).Files, checkpoint.Files);
}

// Git at work in the source (its index locked): the copy waits for it and
// says so; a lock that stays fails the copy after the time allowed.
TEST_F(GitCopy, ACopyWaitsForGitsOwnLocks) {
  const std::string lock = a.project() + "/.git/index.lock";
  a.root.Write("proj/.git/index.lock", "");
  a.engine.GitWait = std::chrono::milliseconds(0);
  Report held;
  auto st = Copy(ctx, a.engine, "proj", b.engine, store, "proj", false, held);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Git is at work in " + a.project() + " (.git/index.lock still held"));
  EXPECT_FALSE(fs::exists(b.project()));

  // The lock goes once the copy has looked at it twice: the copy waited.
  a.engine.GitWait = std::chrono::minutes(5);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (a.project() + "/.git").c_str(), IN_OPEN | IN_ONLYDIR), 0);
  Report r;
  std::jthread copier([&] { st = Copy(ctx, a.engine, "proj", b.engine, store, "proj", false, r); });
  for (int opened = 0; opened < 2;) {
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 120'000), 1) << "the copy never looked at the lock";
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      if (reinterpret_cast<inotify_event*>(p)->len == 0) ++opened;  // the folder itself
    }
  }
  fs::remove(lock);
  copier.join();
  ::close(watch);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(Arrived());
  EXPECT_THAT(r.Summary(), HasSubstr("waited "));
  EXPECT_THAT(r.Summary(), HasSubstr("for Git's own work in " + a.project() + " (.git/index.lock)"));
}

TEST(Copy, TheDryRunSaysWhenTheOtherSideReadsLessThanTheCopySends) {
  Machine a("A"), b("B");
  TempDir data;
  BaseStore store{data / "s.json"};
  for (int i = 0; i < 20; ++i) a.root.Write("proj/file-" + std::to_string(i) + ".txt", "x");
  const core::Context ctx;
  Report r;
  Side smallSource(a.engine, 1024);
  auto st = Copy(ctx, smallSource, "proj", b.engine, store, "proj", true, r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::MatchesRegex("The other side reads at most 1 KB of a copy plan, and "
                                                            "this one is [0-9]+ KB: update the program there, then "
                                                            "compare again"));
  Side smallTarget(b.engine, 1024);
  st = Copy(ctx, a.engine, "proj", smallTarget, store, "proj", true, r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("reads at most 1 KB of a copy checkpoint"));
  // Within the limits the dry run plans as ever.
  Side roomy(b.engine, 1 << 20);
  st = Copy(ctx, a.engine, "proj", roomy, store, "proj", true, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.Plan.Copy.size(), 20u);
}

TEST(Copy, MissingSourceProject) {
  Machine a("A"), b("B");
  TempDir data;
  Report r;
  auto st = Copy(core::Context(), a.engine, "nope", b.engine, BaseStore{data / "s.json"}, "nope", false, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "This project does not exist on the source");
}

TEST(Report, Summary) {
  Report r;
  r.Plan.Copy = {"a", "b", "c"};
  r.Plan.Chats = {"x"};
  r.Plan.Conflicts = {"d", "e"};
  r.Plan.Bytes = 1500;
  EXPECT_EQ(r.Summary(), "3 file(s), 1 conversation(s), 2 changed on both sides, kept twice \u00b7 1 KB of file data");
  r.Plan.Delete = {"z"};
  r.Plan.Kept = {"k"};
  EXPECT_EQ(r.Summary(),
            "3 file(s), 1 conversation(s), 1 deleted file(s) to the trash, 2 changed on both sides, kept twice \u00b7 "
            "1 KB of file data \u00b7 1 file(s) changed only on the target stay as they are");
  Report kept;
  kept.Plan.Kept = {"k"};
  EXPECT_EQ(kept.Summary(), "Nothing to copy from this side. Changes made only on the destination are kept.");
  kept.Plan.Nested = {"lib/sub", "wt"};
  EXPECT_EQ(kept.Summary(), "Nothing to copy from this side. Changes made only on the destination are kept. \u00b7 not "
                            "copied, copy on their own: the work tree(s) of lib/sub, wt");
  EXPECT_EQ(size(1023), "1023 B");
  EXPECT_EQ(size(1024), "1 KB");
  EXPECT_EQ(size(1'048'576), "1.0 MB");
  EXPECT_EQ(size(1'610'612'736), "1.5 GB");
}

// A paired program in this process: the sync routes of a Local over HTTPS
// with its own certificate, and two routes that fail the way remotes do.
class RemoteMachine {
 public:
  RemoteMachine() : machine("Server", "") {
    auto cert = remoteapi::Certificate(certs.path(), "", "");
    EXPECT_TRUE(cert);
    fingerprint = remoteapi::Fingerprint(*cert);
    machine.engine.Identity = fingerprint;
    net::Router router;
    auto [manifest, exportRoute, importRoute] = machine.engine.Routes();
    router.Handle("GET /api/sync/manifest", [manifest](net::ResponseWriter& w, net::Request& r) {
      if (r.QueryValue("project") == "forbidden") return core::Fail(w, 403, "This device may not copy");
      if (r.QueryValue("project") == "endless") {
        // An answer that never ends, in 1 MiB writes.
        w.WriteHeader(200);
        const std::string chunk(1 << 20, ' ');
        for (int i = 0; i < 1024 && w.Write(chunk); ++i) {
        }
        return;
      }
      if (r.QueryValue("project") == "older") {
        // A program that reads JSON bodies of 1 MiB at most and does not say so.
        return core::WriteJSON(w, 200, core::Json{{"workspace", ""}, {"files", core::Json::object()}});
      }
      if (r.QueryValue("project") == "broken") {
        w.WriteHeader(502);
        w.Write("<html>proxy</html>");
        return;
      }
      manifest(w, r);
    });
    net::RouteOptions big;
    big.max_body_bytes = 64 << 20;
    big.over_limit = net::OverLimit::Cut;
    router.Handle("POST /api/sync/export", exportRoute, big);
    net::RouteOptions stream;
    stream.stream_body = true;
    router.Handle("POST /api/sync/import", importRoute, stream);
    // No base routes: checkpoint saves to this remote succeed silently.
    net::ServerOptions options;
    options.cert_pem = cert->CertPEM;
    options.key_pem = cert->KeyPEM;
    server = std::make_unique<net::Server>(std::move(router), options);
    EXPECT_TRUE(server->Start("127.0.0.1:0"));
  }
  Peer peer(std::string pin) const {
    Peer p;
    p.URL = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";
    p.Token = "t";
    p.Fingerprint = std::move(pin);
    return p;
  }

  TempDir certs;
  Machine machine;
  std::string fingerprint;
  std::unique_ptr<net::Server> server;
};

std::string colonUpper(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

TEST(PeerEngine, CopiesOverPinnedHTTPS) {
  RemoteMachine remote;
  Machine local("Laptop", "aaaa");
  local.root.Write("proj/a.txt", "alpha");
  local.chats[local.project()] = {chat("c1", "First", "hello")};
  TempDir data;
  BaseStore store{data / "sync-bases.json"};
  // A pin written with colons and capitals pins the same certificate.
  Peer peer = remote.peer(colonUpper(remote.fingerprint));
  EXPECT_EQ(peer.ID(), remote.fingerprint);
  Report r;
  auto st = Copy(core::Context(), local.engine, "proj", peer, store, "proj", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(r.Workspace, remote.machine.project());
  EXPECT_EQ(remote.machine.root.Read("proj/a.txt"), "alpha");
  EXPECT_EQ(remote.machine.chats[remote.machine.project()].size(), 1u);

  // And back: the remote exports, this side imports.
  remote.machine.root.Write("proj/b.txt", "beta");
  Report back;
  st = Copy(core::Context(), peer, "proj", local.engine, store, "proj", false, back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(back.Plan.Copy, ElementsAre("b.txt"));
  EXPECT_EQ(local.root.Read("proj/b.txt"), "beta");
}

TEST(PeerEngine, RefusesWhatItCannotTrust) {
  RemoteMachine remote;
  const core::Context ctx;
  struct Case {
    std::string name, url, pin, project, error;
  };
  const std::string good = "https://127.0.0.1:" + std::to_string(remote.server->Port());
  std::string other = remote.fingerprint;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const Case cases[] = {
      {"plain http", "http://127.0.0.1:1", "", "proj", "A paired HTTPS engine is required"},
      {"no host", "https://", "", "proj", "A paired HTTPS engine is required"},
      {"user information", "https://u:p@127.0.0.1:1", "", "proj", "A paired HTTPS engine is required"},
      {"short pin", good, remote.fingerprint.substr(0, 62), "proj", "Invalid certificate fingerprint"},
      {"other certificate", good, other, "proj", "The engine's certificate changed: pair it again"},
      {"remote refusal", good, remote.fingerprint, "forbidden", "This device may not copy"},
      {"not JSON", good, remote.fingerprint, "broken", "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    Peer p;
    p.URL = c.url;
    p.Token = "t";
    p.Fingerprint = c.pin;
    auto m = p.Manifest(ctx, c.project);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.error) << c.name;
  }
  // The scheme is matched in any letter case.
  Peer upper = remote.peer(remote.fingerprint);
  upper.URL = "HTTPS://127.0.0.1:" + std::to_string(remote.server->Port());
  auto found = upper.Manifest(ctx, "unknown");
  EXPECT_TRUE(found) << found.error().Message();
  // An answer is read up to a cap, not for as long as the remote sends.
  Peer p = remote.peer(remote.fingerprint);
  auto endless = p.Manifest(ctx, "endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(), "The paired engine's answer is too large");
  // Unknown projects: an empty manifest, a 404 on export.
  auto m = p.Manifest(ctx, "unknown");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Workspace, "");
  StringWriter out;
  auto ex = p.Export(ctx, "unknown", Plan{}, out);
  ASSERT_FALSE(ex);
  EXPECT_THAT(ex.error().Message(), HasSubstr("does not exist"));
  // A plan over 1 MiB is read: the remote says how much it reads.
  EXPECT_EQ(m->BodyLimit, remoteapi::kSyncBodyCap);
  auto older = p.Manifest(ctx, "older");
  ASSERT_TRUE(older) << older.error().Message();
  EXPECT_EQ(older->BodyLimit, core::kMaxJSONBodyBytes);
  fs::create_directories(remote.machine.project());
  Plan huge;
  huge.Kept.assign(70'000, std::string(20, 'x'));
  ex = p.Export(ctx, "proj", huge, out);
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_THAT(out.text, HasSubstr("sync.json"));
  EXPECT_TRUE(p.SaveBase(ctx, "proj", "me", "/x", Base{}));
}

}  // namespace
}  // namespace corvel::projectsync
