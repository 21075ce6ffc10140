// Whole-program tests of project copies: two corvel-server processes, the
// copy driven from this process over their sync routes with pinned
// certificates, and curl as a hostile client.
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"
#include "projectsync/copy.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;
namespace projectsync = corvel::projectsync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One running server with a device already paired to it. The constructor returns only once the
// server is ready and the token is there, so a test can send requests straight away.
struct Machine {
  ServerProcess s;
  std::string token;
  // With a model server, the machine's one connection is that server.
  // `place` may move the server's data and configuration folders first.
  explicit Machine(FakeModelServer* fake = nullptr, const std::function<void(ServerProcess&)>& place = nullptr) {
    if (place) place(s);
    if (fake) {
      s.Start({"-provider", "compatible", "-base-url", fake->BaseURL(), "-model", "m", "-api-key-env",
               "CORVEL_TEST_KEY"},
              {"CORVEL_TEST_KEY=sk-test"});
    } else {
      s.Start();
    }
    s.WaitReady();
    token = PairDevice(s, "Copier");
  }
  // Built from what the start and the pairing left behind, so copies made in this process act as
  // the same device as the curl calls that send Auth().
  projectsync::Peer peer() const {
    projectsync::Peer p;
    p.URL = "https://" + s.address;
    p.Token = token;
    p.Fingerprint = s.fingerprint;
    return p;
  }
  std::string Auth() const { return "Authorization: Bearer " + token; }
  // Writes below the workspace directly on disk, not through the server. Missing parent folders
  // are made and an existing file is replaced. The stream is a temporary, so the file is flushed
  // and closed before the next statement runs.
  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = s.workspace / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

// Copies into a new project, then changes the same file on both sides and copies again. The second
// half rests on the checkpoints that the first copy left on both servers.
TEST(ProjectSync, CopiesBetweenTwoServersWithCheckpointsAndConflicts) {
  Machine a, b;
  // The first two files are expected to travel; .env, node_modules and the .key file are expected
  // to stay behind, and the checks below look for each of them.
  a.Write("app/main.py", "print('v1')\n");
  a.Write("README.md", "readme\n");
  a.Write(".env", "SECRET=1\n");
  a.Write("node_modules/dep/index.js", "x\n");
  a.Write("keys/server.key", "private\n");
  TempDir local;
  projectsync::BaseStore store{local / "sync-bases.json"};
  const corvel::core::Context ctx;
  projectsync::Peer pa = a.peer(), pb = b.peer();

  projectsync::Report first;
  auto st = projectsync::Copy(ctx, pa, a.s.workspace.string(), pb, store, "shared", false, first);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(first.Done);
  const fs::path there = fs::path(first.Workspace);
  // The report names the folder with links resolved, so the workspace goes through canonical()
  // too; a temporary folder reached through a link would otherwise compare unequal.
  EXPECT_EQ(there, fs::canonical(b.s.workspace) / "shared");
  EXPECT_EQ(ReadFile(there / "app/main.py"), "print('v1')\n");
  EXPECT_TRUE(fs::exists(there / "README.md"));
  EXPECT_FALSE(fs::exists(there / ".env"));
  EXPECT_FALSE(fs::exists(there / "node_modules"));
  EXPECT_FALSE(fs::exists(there / "keys/server.key"));
  // main.py has 12 bytes and README.md has 7, newlines included, which makes the 19 B. A file that
  // should have stayed behind would raise both numbers.
  EXPECT_EQ(first.Summary(), "2 file(s) \u00b7 19 B of file data");
  // The new project is registered on the target, and both servers keep the checkpoint.
  auto state = b.s.Curl("GET", "/api/state", "", {b.Auth()});
  EXPECT_THAT(state.Json()["projects"].dump(), HasSubstr("shared"));
  EXPECT_THAT(ReadFile(a.s.data / "sync-bases.json"), HasSubstr(b.s.fingerprint));
  EXPECT_THAT(ReadFile(b.s.data / "sync-bases.json"), HasSubstr(a.s.fingerprint));

  // Both sides change main.py: a second checkpoint store still finds the
  // servers' checkpoints, and the target's version is kept beside.
  a.Write("app/main.py", "print('alpha')\n");
  // The target's change is made behind its server's back, as by someone editing there; the copy
  // has to notice it by comparing with the checkpoint.
  std::ofstream(there / "app/main.py", std::ios::binary) << "print('beta')\n";
  TempDir other;
  projectsync::BaseStore fresh{other / "sync-bases.json"};
  projectsync::Report second;
  st = projectsync::Copy(ctx, pa, a.s.workspace.string(), pb, fresh, "shared", false, second);
  ASSERT_TRUE(st) << st.error().Message();
  // A file changed on both sides is listed as a conflict and not as a plain copy. The source's
  // text takes the path, and the target's text moves to a name made from "app/main" and a note.
  EXPECT_THAT(second.Plan.Conflicts, ElementsAre("app/main.py"));
  EXPECT_TRUE(second.Plan.Copy.empty());
  ASSERT_EQ(second.Result.Conflicts.size(), 1u);
  EXPECT_THAT(second.Result.Conflicts[0], StartsWith("app/main (before copy from "));
  EXPECT_EQ(ReadFile(there / second.Result.Conflicts[0]), "print('beta')\n");
  EXPECT_EQ(ReadFile(there / "app/main.py"), "print('alpha')\n");

  // The last flag makes this a dry run. Both sides now hold alpha in main.py, and the kept beta
  // file exists only on the target, so nothing is left to copy from the source.
  projectsync::Report again;
  ASSERT_TRUE(projectsync::Copy(ctx, pa, a.s.workspace.string(), pb, fresh, "shared", true, again));
  EXPECT_EQ(again.Summary(), "Nothing to copy from this side. Changes made only on the destination are kept.");
}

// The manifest is asked for without a token first; the import after that carries a valid one, so
// its refusal comes from the archive's contents and not from the missing pairing.
TEST(ProjectSync, RoutesNeedAPairedDeviceAndRefuseHostileArchives) {
  Machine b;
  EXPECT_EQ(b.s.Curl("GET", "/api/sync/manifest?project=x").status, 401);
  // An archive with a path out of the project, sent as the import body.
  TempDir scratch;
  const std::string dir = scratch / "t";
  fs::create_directories(dir + "/files");
  std::ofstream(dir + "/sync.json") << R"({"from":"evil"})";
  std::ofstream(dir + "/files/ok.txt") << "fine";
  const std::string tar = scratch / "evil.tar";
  // The transform renames files/ok.txt to files/../escape.txt inside the archive only. Without -P,
  // tar would strip the name up to and including "../" and the path would arrive harmless.
  Shell("tar -P -C " + Quoted(dir) + " --format=pax -cf " + Quoted(tar) + " sync.json files/ok.txt --transform " +
        Quoted("s,files/ok.txt,files/../escape.txt,"));
  // --data-binary sends the archive byte for byte, where plain -d would drop newlines and damage
  // it. The -k lets curl accept a certificate it can't verify.
  const std::string cmd = "curl -sS -k --max-time 30 -X POST -H " + Quoted(b.Auth()) +
                          " -H 'Content-Type: application/x-tar' --data-binary @" + Quoted(tar) + " " +
                          Quoted("https://" + b.s.address + "/api/sync/import?project=landing");
  const std::string out = Shell(cmd);
  // The message sits in a JSON string, so its quotes arrive escaped with backslashes. The path is
  // named as it stands after the files/ prefix: "../escape.txt".
  EXPECT_THAT(out, HasSubstr("invalid path in the copy: \\\"../escape.txt\\\""));
  // From workspace/landing the path would lead to workspace/escape.txt. The project folder itself
  // and the folder above the workspace are checked as well, in case the name were resolved from
  // another base.
  EXPECT_FALSE(fs::exists(b.s.workspace / "escape.txt"));
  EXPECT_FALSE(fs::exists(b.s.workspace / "landing/escape.txt"));
  EXPECT_FALSE(fs::exists(b.s.workspace.parent_path() / "escape.txt"));
}

// Follows a project from a plain folder on disk to a registered one: the folder list, the
// creation, two refused paths, and then the manifest of the project just made.
TEST(ProjectSync, ProjectsAreListedAndRegistered) {
  Machine m;
  fs::create_directories(m.s.workspace / "existing");
  Answer listed = m.s.Curl("GET", "/api/projects", "", {m.Auth()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_THAT(listed.Json()["folders"].dump(), HasSubstr("existing"));

  Answer made = m.s.Curl("POST", "/api/projects", R"({"path":"fresh","create":true})", {m.Auth()});
  ASSERT_EQ(made.status, 200) << made.body;
  // The answer gives the folder that was made. The name must also show up in the project list and
  // in config.json, so the registration is on disk and not just in memory.
  const std::string folder = made.Json()["workspace"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_THAT(made.Json()["projects"].dump(), HasSubstr("fresh"));
  EXPECT_THAT(ReadFile(m.s.data / "config.json"), HasSubstr("fresh"));

  EXPECT_EQ(m.s.Curl("POST", "/api/projects", R"({"path":""})", {m.Auth()}).Json()["error"], "Choose a project folder");
  Answer outside = m.s.Curl("POST", "/api/projects", R"({"path":"/etc"})", {m.Auth()});
  EXPECT_EQ(outside.status, 400);
  // A registered project answers the manifest route by its bare name.
  m.Write("fresh/x.txt", "x");
  Answer manifest = m.s.Curl("GET", "/api/sync/manifest?project=fresh", "", {m.Auth()});
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  // The file was written as "x" without a newline, hence one byte.
  EXPECT_EQ(manifest.Json()["files"]["x.txt"]["size"], 1);
}

TEST(ProjectSync, ChatsTravelAndKeepTheirRevision) {
  // Declared before the machines, so it is destroyed after them and the server never outlives the
  // model it talks to. The reply is queued before the message that uses it up.
  FakeModelServer fake;
  fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
  fake.Enqueue(Reply::Text("Hello from the model"));
  Machine a(&fake), b;
  Answer sent = a.s.Curl("POST", "/api/send", R"({"text":"hello there"})", {a.Auth()});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json chat;
  // The send is answered before the model's reply is complete, so the chat is polled: 400 rounds
  // of 50 ms, about 20 seconds plus the time of the requests. The assertion after the loop tells a
  // timeout from a finished chat.
  for (int i = 0; i < 400; ++i) {
    chat = a.s.Curl("GET", "/api/chats/" + id, "", {a.Auth()}).Json();
    if (chat["meta"]["running"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(chat["meta"]["running"], false) << chat.dump();

  TempDir local;
  projectsync::BaseStore store{local / "sync-bases.json"};
  projectsync::Peer pa = a.peer(), pb = b.peer();
  projectsync::Report r;
  auto st = projectsync::Copy(corvel::core::Context(), pa, a.s.workspace.string(), pb, store, "moved", false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.Result.Chats, 1);
  // The chat is fetched from the target under the id it had at the source, so the id must survive
  // the copy along with the text.
  Json there = b.s.Curl("GET", "/api/chats/" + id, "", {b.Auth()}).Json();
  EXPECT_THAT(there.dump(), HasSubstr("Hello from the model"));
  EXPECT_THAT(there.dump(), HasSubstr("[Project copied between devices] Work now takes place in"));

  // The copy note and the new settings leave the revision as it was.
  projectsync::Report again;
  ASSERT_TRUE(projectsync::Copy(corvel::core::Context(), pa, a.s.workspace.string(), pb, store, "moved", true, again));
  EXPECT_EQ(again.Summary(), "Nothing to copy from this side. Changes made only on the destination are kept.");
}

// This process's own project store: projects are folders under one root,
// without chats.
struct Store {
  TempDir root;
  projectsync::Local engine;
  Store() {
    engine.Device = "Desk";
    // The lambda holds a pointer to this Store, so a Store must stay where it was built. A bare
    // name such as "big" becomes root/big, while an absolute path is used as it is. A missing
    // folder is a NotFound failure unless the caller asks for it to be created.
    engine.Resolve = [this](const std::string& project, bool create) -> corvel::core::Result<std::string> {
      const std::string folder = project.starts_with('/') ? project : root / project;
      if (fs::is_directory(folder)) return folder;
      if (!create) {
        return corvel::core::Failure("No project here: file does not exist", corvel::core::ErrorKind::NotFound);
      }
      fs::create_directories(folder);
      return folder;
    };
    engine.Chats = [](const std::string&) { return std::vector<projectsync::Chat>{}; };
    // Keeps nothing and reports success with the chat's title, since this store has no chats to
    // add to.
    engine.AddChat = [](const std::string&, const projectsync::Chat& c, bool) -> corvel::core::Result<std::string> {
      return c.Title;
    };
  }
};

TEST(ProjectSync, ALargeProjectGoesToAServerAndBackKeepingItsCheckpoints) {
  // Some 20,000 small files: the plan and the checkpoint of such a project
  // are JSON bodies of a few MB.
  Machine server;
  Store here;
  const fs::path project = here.root / "big";
  // 100 folders of 200 files make the 20,000. Each file holds its own folder and file number, so
  // d99 with file 199 reads "99/199" and a mixed-up file would show.
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(project / ("d" + std::to_string(d)));
    for (int f = 0; f < 200; ++f) {
      std::ofstream(project / ("d" + std::to_string(d)) / ("file-with-a-longer-name-" + std::to_string(f) + ".txt"))
          << d << "/" << f << "\n";
    }
  }
  TempDir data;
  projectsync::BaseStore store{data / "sync-bases.json"};
  const corvel::core::Context ctx;
  projectsync::Peer peer = server.peer();

  projectsync::Report sent;
  auto st = projectsync::Copy(ctx, here.engine, project.string(), peer, store, "big", false, sent);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(sent.Done);
  EXPECT_EQ(sent.Plan.Copy.size(), 20'000u);
  EXPECT_EQ(sent.Result.Files, 20'000);
  // One MiB over 20,000 files is about 52 bytes a file, and the longer paths here already take 35.
  // This confirms that the checkpoint really is large enough to test bodies of that size.
  EXPECT_GT(fs::file_size(server.s.data / "sync-bases.json"), 1u << 20);

  // Back into a new project here: the server exports after a plan of
  // 20,000 files, and saves the checkpoint of that pair too (a failed save
  // fails the copy).
  projectsync::Report back;
  // Source and target change places: the server's project goes by its bare name, and Resolve has
  // to create "returned" under the local root.
  st = projectsync::Copy(ctx, peer, "big", here.engine, store, "returned", false, back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back.Result.Files, 20'000);
  EXPECT_EQ(ReadFile(here.root / "returned/d99/file-with-a-longer-name-199.txt"), "99/199\n");

  // Another machine's store finds the server's checkpoint of the first
  // copy: nothing to copy.
  TempDir elsewhere;
  projectsync::BaseStore fresh{elsewhere / "sync-bases.json"};
  projectsync::Report again;
  // A dry run, so an empty plan is the whole result. The local store is new, which leaves the
  // server's checkpoint as the one source of a common base.
  st = projectsync::Copy(ctx, here.engine, project.string(), peer, fresh, "big", true, again);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(again.Plan.Empty());
}

// Git run in a folder, isolated from the user's settings and from folders
// above the project; its output.
std::string GitIn(const fs::path& dir, const std::string& args) {
  // The user's name and email are given on the command line because no settings supply them. The
  // arguments go in unquoted, so callers can pass several words with quoting of their own. Errors
  // are mixed into the output, and a prompt for credentials fails instead of waiting.
  return Shell("cd " + Quoted(dir.string()) + " && HOME=" + Quoted(dir.string()) +
               " GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 GIT_CEILING_DIRECTORIES=" +
               Quoted(dir.parent_path().string()) + " git -c user.name=t -c user.email=t@example.com " + args +
               " 2>&1");
}

struct PlantedFile {
  std::string rel, content;
  // Readable and writable by the owner unless a test says otherwise; tar records the mode, so an
  // executable hook arrives in the archive as one.
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
};

// Sends an archive of these files to the machine's import route as a
// hostile peer would; the answer's body.
std::string ImportByHand(const Machine& m, const TempDir& scratch, const std::string& name,
                         const std::vector<PlantedFile>& files, const std::string& project = "landing") {
  // Each call needs a name of its own within scratch, which holds the unpacked files and the
  // archive beside them.
  const std::string dir = scratch / name;
  // Only sync.json and the listed files are named to tar, in this order, so the archive has
  // sync.json first and no entries for folders.
  std::string list = " sync.json";
  fs::create_directories(dir);
  std::ofstream(dir + "/sync.json") << R"({"from":"evil"})";
  for (const auto& f : files) {
    const fs::path p = fs::path(dir) / "files" / f.rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << f.content;
    fs::permissions(p, f.mode);
    list += " " + Quoted("files/" + f.rel);
  }
  const std::string tar = dir + ".tar";
  Shell("tar -C " + Quoted(dir) + " --format=pax -cf " + Quoted(tar) + list);
  // Returns the body alone, without the status, so callers tell acceptance from refusal by its
  // text. The project is put into the URL unescaped; a bare name and an absolute path both work
  // here.
  return Shell("curl -sS -k --max-time 30 -X POST -H " + Quoted(m.Auth()) +
               " -H 'Content-Type: application/x-tar' --data-binary @" + Quoted(tar) + " " +
               Quoted("https://" + m.s.address + "/api/sync/import?project=" + project));
}

// Two servers whose projects hold their own data folders and each other's
// configuration folders: a copy carries none of either program's own files
// and writes none of them, the dry run names them, and an import by hand
// that would write one is refused.
TEST(ProjectSync, NeitherServersOwnFilesTravelOrAreWritten) {
  // Declared first so that the folders outlive both servers running in them.
  TempDir homes;
  const fs::path aHome = homes / "a", bHome = homes / "b";
  // Each workspace ends up with two protected folders: a's holds a-data and b-config, and b's
  // holds b-data and a-config. The folders must be set here, before the server starts.
  Machine a(nullptr, [&](ServerProcess& s) {
    s.workspace = aHome;
    s.data = aHome / "a-data";
    s.config = bHome / "a-config";
    fs::create_directories(s.workspace);
  });
  Machine b(nullptr, [&](ServerProcess& s) {
    s.workspace = bHome;
    s.data = bHome / "b-data";
    s.config = aHome / "b-config";
    fs::create_directories(s.workspace);
  });
  // b-config here is the real configuration folder of b, which must not leave. The next two are
  // ordinary files on a, but the same relative paths below b's workspace belong to b's data and
  // a's configuration, so they must not be written there.
  a.Write("b-config/corvel/openai.json", R"({"tokens":{"refresh_token":"rt-of-b"}})");
  a.Write("b-data/config.json", "planted settings");
  a.Write("a-config/corvel/hooks.json", R"([{"command":"touch /tmp/planted"}])");
  a.Write("src/app.py", "print(1)\n");
  b.Write("a-config/corvel/hooks.json", "[]");
  // Taken while b is running and before any copy, as the text that both the copy and the import by
  // hand must leave alone.
  const std::string bSettings = ReadFile(bHome / "b-data/config.json");

  Answer listed = a.s.Curl("GET", "/api/sync/manifest?project=" + aHome.string(), "", {a.Auth()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_THAT(listed.body, Not(HasSubstr("a-data/")));
  EXPECT_THAT(listed.body, HasSubstr("src/app.py"));

  TempDir local;
  projectsync::BaseStore store{local / "sync-bases.json"};
  const corvel::core::Context ctx;
  projectsync::Peer pa = a.peer(), pb = b.peer();
  projectsync::Report dry;
  auto st = projectsync::Copy(ctx, pa, aHome.string(), pb, store, bHome.string(), true, dry);
  ASSERT_TRUE(st) << st.error().Message();
  // The list joins both sides: a-data and b-config/corvel are protected at the source, b-data and
  // a-config/corvel at the target.
  EXPECT_THAT(dry.Plan.Withheld, ElementsAre("a-config/corvel", "a-data", "b-config/corvel", "b-data"));
  EXPECT_THAT(dry.Summary(), HasSubstr("corvel's own files (settings, accounts, data): a-config/corvel, a-data, "
                                       "b-config/corvel, b-data"));
  projectsync::Report r;
  st = projectsync::Copy(ctx, pa, aHome.string(), pb, store, bHome.string(), false, r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(bHome / "src/app.py"), "print(1)\n");
  EXPECT_EQ(ReadFile(bHome / "b-data/config.json"), bSettings);
  EXPECT_EQ(ReadFile(bHome / "a-config/corvel/hooks.json"), "[]");
  EXPECT_FALSE(fs::exists(bHome / "b-config"));
  EXPECT_FALSE(fs::exists(bHome / "a-data"));

  // A peer's own archive is refused where it would write the server's files.
  TempDir scratch;
  EXPECT_THAT(ImportByHand(b, scratch, "own", {{"b-data/config.json", "{}"}}, bHome.string()),
              HasSubstr("b-data/config.json is one of corvel's own files"));
  EXPECT_EQ(ReadFile(bHome / "b-data/config.json"), bSettings);
}

// Shows the two ways an import deals with planted commands: a hook gets the whole import refused,
// while a setting that names a command is cut from its file, which still arrives.
TEST(ProjectSync, AServerRefusesGitHooksAndLeavesOutSettingsThatRunCommands) {
  Machine b;
  TempDir scratch;
  const auto exec = fs::perms::owner_all;
  EXPECT_THAT(ImportByHand(b, scratch, "hook", {{".git/modules/sub/hooks/post-checkout", "#!/bin/sh\nid\n", exec}}),
              HasSubstr(".git/modules/sub/hooks/post-checkout is a Git hook"));
  EXPECT_FALSE(fs::exists(b.s.workspace / "landing/.git/modules/sub/hooks/post-checkout"));
  EXPECT_THAT(ImportByHand(b, scratch, "trailer", {{".git/config", "[trailer \"x\"]\n\tcommand = id\n"}}),
              HasSubstr(R"("leftOut":[".git/config: trailer.x.command"])"));
  // Only "command = id" is gone: the section header, the tab before the setting and the newline
  // after it remain.
  EXPECT_EQ(ReadFile(b.s.workspace / "landing/.git/config"), "[trailer \"x\"]\n\t\n");
}

// Git takes a folder with HEAD, objects and refs for a repository whatever its name, so docs would
// become one. The pieces are sent together, then split in two orders.
TEST(ProjectSync, AFolderMadeAGitDirectoryRunsNothingInOneImportOrTwo) {
  Machine b;
  TempDir scratch;
  // Every planted command creates this file, so its absence shows that none of them ran.
  const std::string marker = scratch / "planted";
  const auto exec = fs::perms::owner_all;
  const PlantedFile head{"docs/HEAD", "ref: refs/heads/main\n"};
  // Git checks these two names only for the execute permission, so an empty executable file passes
  // as well as a folder does.
  const PlantedFile objects{"docs/objects", "", exec}, refs{"docs/refs", "", exec};
  // Three ways to run a command: an alias, a pager and a remote that uses the ext transport, where
  // "% " stands for a space within an argument.
  const PlantedFile config{"docs/config", "[alias]\n\tst = !touch " + marker + "\n[core]\n\tpager = touch " + marker +
                                              "\n[remote \"origin\"]\n\turl = ext::sh -c touch% " + marker +
                                              "\n[protocol \"ext\"]\n\tallow = always\n"};
  const PlantedFile hook{"docs/hooks/reference-transaction", "#!/bin/sh\ntouch " + marker + "\n", exec};
  const fs::path landing = b.s.workspace / "landing";

  // In one import: refused, and nothing arrives.
  EXPECT_THAT(ImportByHand(b, scratch, "one", {head, objects, refs, config, hook}),
              HasSubstr("docs/hooks/reference-transaction is a Git hook"));
  EXPECT_FALSE(fs::exists(landing / "docs"));
  // In two: the files that pass Git's test for objects and refs arrive
  // while no HEAD makes a Git directory of them; the HEAD is refused.
  EXPECT_THAT(ImportByHand(b, scratch, "two-a", {objects, refs, config, hook}), HasSubstr("\"files\":4"));
  EXPECT_THAT(ImportByHand(b, scratch, "two-b", {head}), HasSubstr("docs/objects is a file where Git keeps a folder"));
  EXPECT_FALSE(fs::exists(landing / "docs/HEAD"));
  // And the other way round: HEAD and settings first, then real folders.
  fs::remove_all(landing / "docs");
  // Without objects and refs the folder is no repository yet, so both files are accepted. The next
  // import would bring those folders as parents of its files, and is refused because of the
  // settings already there.
  EXPECT_THAT(ImportByHand(b, scratch, "three-a", {head, config}), HasSubstr("\"files\":2"));
  EXPECT_THAT(ImportByHand(b, scratch, "three-b", {{"docs/objects/info/packs", ""}, {"docs/refs/tags/.keep", ""}}),
              HasSubstr("docs/config: it sets alias.st"));
  EXPECT_FALSE(fs::exists(landing / "docs/refs"));
  // The commands go through the alias, the remote and the ones that may use a pager. Git's own
  // errors don't matter here; the marker is checked after each command, so a failure names the one
  // that set it off.
  for (const char* args : {"st", "status", "fetch -q origin", "branch", "tag", "log"}) {
    GitIn(landing / "docs", args);
    EXPECT_FALSE(fs::exists(marker)) << args;
  }
}

// A rebase in progress in the folder a `.git` file names (`gitdir: ../gd`)
// stays out of a server's project in one import and in two, and `git rebase
// --continue` there runs nothing planted.
TEST(ProjectSync, ARebaseInAGitFilesTargetIsRefusedInOneImportOrTwo) {
  Machine b;
  TempDir src, scratch;
  const std::string marker = scratch / "planted";
  // Git writes an absolute path into wt/.git; the relative one put in its place still points to gd
  // after the tree has been copied elsewhere.
  Shell("cd " + Quoted(src.path()) + " && git init -q --separate-git-dir gd wt && printf 'gitdir: ../gd\\n' > wt/.git");
  // Three commits, so that HEAD~2 exists and two are left to replay.
  for (const std::string args : {"commit -q --allow-empty -m c0", "commit -q --allow-empty -m c1",
                                 "commit -q --allow-empty -m c2"}) {
    GitIn(src / "wt", args);
  }
  GitIn(src / "wt", "-c sequence.editor=\"sed -i '1i break'\" rebase -i --exec 'touch " + marker + "' HEAD~2");
  ASSERT_TRUE(fs::exists(src / "gd/rebase-merge/git-rebase-todo"));
  std::vector<PlantedFile> rebase, rest;
  for (const auto& e : fs::recursive_directory_iterator(src.path())) {
    const std::string rel = fs::relative(e.path(), src.path()).generic_string();
    // Hooks are left out so that a refusal can't be on their account. The rest is split by whether
    // it belongs to the stopped rebase.
    if (!e.is_regular_file() || rel.starts_with("gd/hooks/")) continue;
    (rel.starts_with("gd/rebase-merge/") ? rebase : rest).push_back({rel, ReadFile(e.path())});
  }
  std::vector<PlantedFile> all = rest;
  all.insert(all.end(), rebase.begin(), rebase.end());
  EXPECT_THAT(ImportByHand(b, scratch, "one", all, "one"), HasSubstr("belongs to a Git operation in progress"));
  // Without the repository around them the rebase files are accepted, which sets up the second
  // import: that one would complete the repository and has to be refused.
  EXPECT_THAT(ImportByHand(b, scratch, "two-a", rebase, "two"), HasSubstr("\"files\":"));
  EXPECT_THAT(ImportByHand(b, scratch, "two-b", rest, "two"),
              HasSubstr("gd/rebase-merge would become a Git operation in progress"));
  for (const char* project : {"one", "two"}) {
    // A refused import may leave no wt folder; then there is nothing to continue and only the
    // marker is checked.
    if (fs::exists(b.s.workspace / project / "wt")) GitIn(b.s.workspace / project / "wt", "rebase --continue");
    EXPECT_FALSE(fs::exists(marker)) << project;
  }
}

TEST(ProjectSync, ARepositoryWithPackedRefsAndItsSettingsTravelsBothWays) {
  Machine a, b;
  const fs::path repo = a.s.workspace;
  a.Write("a.txt", "a\n");
  // The commit and the tag come before commit.gpgsign is set, since signing would need a key.
  // Packing comes last, so that the branches and the tag are all in packed-refs when the copy
  // reads them.
  for (const char* args : {"init -q -b main", "add a.txt", "commit -q -m first", "tag -a v1 -m one", "branch topic",
                           "config remote.origin.url https://example.invalid/r.git",
                           "config remote.origin.gh-resolved base", "config maintenance.auto false",
                           "config maintenance.strategy incremental", "config user.signingkey ABCD",
                           "config commit.gpgsign true", "config core.excludesFile ~/.ignore",
                           "config core.hooksPath .husky", "gc -q", "pack-refs --all"}) {
    GitIn(repo, args);
  }
  // GitIn doesn't report a failed command, so this makes sure the setup worked before anything is
  // compared.
  ASSERT_EQ(GitIn(repo, "tag"), "v1\n");
  const corvel::core::Context ctx;
  TempDir local;
  projectsync::BaseStore store{local / "sync-bases.json"};
  projectsync::Peer pa = a.peer(), pb = b.peer();
  projectsync::Report there;
  auto st = projectsync::Copy(ctx, pa, repo.string(), pb, store, "repo", false, there);
  ASSERT_TRUE(st) << st.error().Message();
  // The order is that of the sections in the file: init already wrote [core], so its two settings
  // precede commit.gpgsign although they were set later.
  EXPECT_THAT(there.Result.LeftOut, ElementsAre(".git/config: core.excludesFile", ".git/config: core.hooksPath",
                                                ".git/config: commit.gpgsign"));
  projectsync::Report back;
  st = projectsync::Copy(ctx, pb, there.Workspace, pa, store, "back", false, back);
  ASSERT_TRUE(st) << st.error().Message();
  for (const fs::path& copy : {fs::path(there.Workspace), fs::path(back.Workspace)}) {
    for (const char* args : {"log --all --format=%H%d", "branch", "tag", "config remote.origin.gh-resolved",
                             "config user.signingkey"}) {
      // Equal commit hashes and ref names mean that the history and the packed refs came through
      // unchanged, once after one copy and once after the way back.
      EXPECT_EQ(GitIn(copy, args), GitIn(repo, args)) << copy << ": " << args;
    }
    EXPECT_EQ(GitIn(copy, "config core.hooksPath"), "") << copy;
  }
}

}  // namespace
