// Whole-program tests of project copies: two corvel-server processes, the
// copy driven from this process over their sync routes with pinned
// certificates, and curl as a hostile client.
#include <filesystem>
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
using ::testing::StartsWith;

struct Machine {
  ServerProcess s;
  std::string token;
  // With a model server, the machine's one connection is that server.
  explicit Machine(FakeModelServer* fake = nullptr) {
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
  projectsync::Peer peer() const {
    projectsync::Peer p;
    p.URL = "https://" + s.address;
    p.Token = token;
    p.Fingerprint = s.fingerprint;
    return p;
  }
  std::string Auth() const { return "Authorization: Bearer " + token; }
  void Write(const std::string& rel, const std::string& text) const {
    const fs::path p = s.workspace / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST(ProjectSync, CopiesBetweenTwoServersWithCheckpointsAndConflicts) {
  Machine a, b;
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
  EXPECT_EQ(there, fs::canonical(b.s.workspace) / "shared");
  EXPECT_EQ(ReadFile(there / "app/main.py"), "print('v1')\n");
  EXPECT_TRUE(fs::exists(there / "README.md"));
  EXPECT_FALSE(fs::exists(there / ".env"));
  EXPECT_FALSE(fs::exists(there / "node_modules"));
  EXPECT_FALSE(fs::exists(there / "keys/server.key"));
  EXPECT_EQ(first.Summary(), "2 file(s) \u00b7 19 B of file data");
  // The new project is registered on the target, and both servers keep the checkpoint.
  auto state = b.s.Curl("GET", "/api/state", "", {b.Auth()});
  EXPECT_THAT(state.Json()["projects"].dump(), HasSubstr("shared"));
  EXPECT_THAT(ReadFile(a.s.data / "sync-bases.json"), HasSubstr(b.s.fingerprint));
  EXPECT_THAT(ReadFile(b.s.data / "sync-bases.json"), HasSubstr(a.s.fingerprint));

  // Both sides change main.py: a second checkpoint store still finds the
  // servers' checkpoints, and the target's version is kept beside.
  a.Write("app/main.py", "print('alpha')\n");
  std::ofstream(there / "app/main.py", std::ios::binary) << "print('beta')\n";
  TempDir other;
  projectsync::BaseStore fresh{other / "sync-bases.json"};
  projectsync::Report second;
  st = projectsync::Copy(ctx, pa, a.s.workspace.string(), pb, fresh, "shared", false, second);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(second.Plan.Conflicts, ElementsAre("app/main.py"));
  EXPECT_TRUE(second.Plan.Copy.empty());
  ASSERT_EQ(second.Result.Conflicts.size(), 1u);
  EXPECT_THAT(second.Result.Conflicts[0], StartsWith("app/main (before copy from "));
  EXPECT_EQ(ReadFile(there / second.Result.Conflicts[0]), "print('beta')\n");
  EXPECT_EQ(ReadFile(there / "app/main.py"), "print('alpha')\n");

  projectsync::Report again;
  ASSERT_TRUE(projectsync::Copy(ctx, pa, a.s.workspace.string(), pb, fresh, "shared", true, again));
  EXPECT_EQ(again.Summary(), "Nothing to copy from this side. Changes made only on the destination are kept.");
}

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
  Shell("tar -P -C " + Quoted(dir) + " --format=pax -cf " + Quoted(tar) + " sync.json files/ok.txt --transform " +
        Quoted("s,files/ok.txt,files/../escape.txt,"));
  const std::string cmd = "curl -sS -k --max-time 30 -X POST -H " + Quoted(b.Auth()) +
                          " -H 'Content-Type: application/x-tar' --data-binary @" + Quoted(tar) + " " +
                          Quoted("https://" + b.s.address + "/api/sync/import?project=landing");
  const std::string out = Shell(cmd);
  EXPECT_THAT(out, HasSubstr("invalid path in the copy: \\\"../escape.txt\\\""));
  EXPECT_FALSE(fs::exists(b.s.workspace / "escape.txt"));
  EXPECT_FALSE(fs::exists(b.s.workspace / "landing/escape.txt"));
  EXPECT_FALSE(fs::exists(b.s.workspace.parent_path() / "escape.txt"));
}

TEST(ProjectSync, ProjectsAreListedAndRegistered) {
  Machine m;
  fs::create_directories(m.s.workspace / "existing");
  Answer listed = m.s.Curl("GET", "/api/projects", "", {m.Auth()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_THAT(listed.Json()["folders"].dump(), HasSubstr("existing"));

  Answer made = m.s.Curl("POST", "/api/projects", R"({"path":"fresh","create":true})", {m.Auth()});
  ASSERT_EQ(made.status, 200) << made.body;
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
  EXPECT_EQ(manifest.Json()["files"]["x.txt"]["size"], 1);
}

TEST(ProjectSync, ChatsTravelAndKeepTheirRevision) {
  FakeModelServer fake;
  fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
  fake.Enqueue(Reply::Text("Hello from the model"));
  Machine a(&fake), b;
  Answer sent = a.s.Curl("POST", "/api/send", R"({"text":"hello there"})", {a.Auth()});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.Json().value("chat", "");
  Json chat;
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
  EXPECT_GT(fs::file_size(server.s.data / "sync-bases.json"), 1u << 20);

  // Back into a new project here: the server exports after a plan of
  // 20,000 files, and saves the checkpoint of that pair too (a failed save
  // fails the copy).
  projectsync::Report back;
  st = projectsync::Copy(ctx, peer, "big", here.engine, store, "returned", false, back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back.Result.Files, 20'000);
  EXPECT_EQ(ReadFile(here.root / "returned/d99/file-with-a-longer-name-199.txt"), "99/199\n");

  // Another machine's store finds the server's checkpoint of the first
  // copy: nothing to copy.
  TempDir elsewhere;
  projectsync::BaseStore fresh{elsewhere / "sync-bases.json"};
  projectsync::Report again;
  st = projectsync::Copy(ctx, here.engine, project.string(), peer, fresh, "big", true, again);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(again.Plan.Empty());
}

TEST(ProjectSync, AServerRefusesGitHooksAndSettingsThatRunCommands) {
  Machine b;
  TempDir scratch;
  struct Plant {
    std::string name, rel, content, error;
  };
  const Plant plants[] = {
      {"submodule hook", ".git/modules/sub/hooks/post-checkout", "#!/bin/sh\nid\n",
       ".git/modules/sub/hooks/post-checkout is a Git hook"},
      {"trailer command", ".git/config", "[trailer \"x\"]\n\tcommand = id\n", "it sets trailer.x.command"},
  };
  for (const auto& p : plants) {
    const std::string dir = scratch / p.name;
    fs::create_directories(fs::path(dir) / "files" / p.rel);
    fs::remove(fs::path(dir) / "files" / p.rel);
    std::ofstream(dir + "/sync.json") << R"({"from":"evil"})";
    std::ofstream(dir + "/files/" + p.rel) << p.content;
    fs::permissions(dir + "/files/" + p.rel, fs::perms::owner_all);
    const std::string tar = dir + ".tar";
    Shell("tar -C " + Quoted(dir) + " --format=pax -cf " + Quoted(tar) + " sync.json " + Quoted("files/" + p.rel));
    const std::string out = Shell("curl -sS -k --max-time 30 -X POST -H " + Quoted(b.Auth()) +
                                  " -H 'Content-Type: application/x-tar' --data-binary @" + Quoted(tar) + " " +
                                  Quoted("https://" + b.s.address + "/api/sync/import?project=landing"));
    EXPECT_THAT(out, HasSubstr(p.error)) << p.name;
    EXPECT_FALSE(fs::exists(b.s.workspace / "landing" / p.rel)) << p.name;
  }
}

}  // namespace
