// The desktop's side of a project copy: how the local copy engine finds,
// names and makes projects, and how arriving chats join the desktop's
// chats (updated in place, or kept twice as copies).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/program.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"
#include "projectsync/archive.h"
#include "projectsync/chat.h"
#include "ui/remote/project_copy.h"

namespace corvel::ui {
namespace {

namespace fs = std::filesystem;
using desktoptest::Program;
using testkit::Reply;

TEST(DesktopProjectCopy, ProjectsAreFoundByFolderOrUniqueNameAndMadeUnderTheHomeFolder) {
  testkit::TempDir home;
  testkit::ScopedEnv homeEnv("HOME", home.path().c_str());
  Program p;
  const std::string a = p.home.path() + "/one/app", b = p.home.path() + "/two/app";
  fs::create_directories(a);
  fs::create_directories(b);
  p.ui->projects = {a, b};
  projectsync::Local local = SyncEngine(*p.ui);

  auto twice = local.Resolve("app", false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "More than one project has this name: select its full folder");
  EXPECT_EQ(local.Resolve(a, false).value(), a);
  EXPECT_EQ(local.Resolve(fs::path(p.ws.path()).filename().string(), false).value(), p.ws.path());

  auto missing = local.Resolve("nothing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No project \"nothing\" on this computer: file does not exist");
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::NotFound));
  for (const char* bad : {".", ".git", "\\", "/"}) {
    auto refused = local.Resolve(bad, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "Invalid project name") << bad;
  }

  auto made = local.Resolve("/elsewhere/fresh", true);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, home.path() + "/corvel-projects/fresh");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_NE(std::find(p.ui->projects.begin(), p.ui->projects.end(), *made), p.ui->projects.end());
  EXPECT_TRUE(p.shows("fresh")) << "the sidebar lists the new project";
}

// A project that holds the desktop's own folder (its state, settings and
// accounts, here the home folder) copies without it, and no copy writes
// there.
TEST(DesktopProjectCopy, TheDesktopsOwnFilesStayOutOfCopies) {
  Program p;
  const std::string project = p.home.path();
  p.ui->projects.push_back(project);
  p.home.Write("config/corvel/openai.json", R"({"refresh_token":"rt-secret"})");
  p.home.Write("notes.txt", "mine");
  projectsync::Local local = SyncEngine(*p.ui);
  auto m = local.Manifest(core::Context(), project);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->Files.contains("notes.txt"));
  for (const auto& [rel, state] : m->Files) EXPECT_FALSE(rel.starts_with("config/corvel/")) << rel;
  EXPECT_EQ(m->Withheld, std::vector<std::string>{"config/corvel"});

  testkit::TempDir elsewhere;
  elsewhere.Write("config/corvel/hooks.json", R"([{"command":"touch /tmp/planted"}])");
  auto theirs = projectsync::MakeManifest(elsewhere.path(), {});
  ASSERT_TRUE(theirs);
  projectsync::StringWriter archive;
  ASSERT_TRUE(projectsync::Export(archive, elsewhere.path(), "Evil", {},
                                  projectsync::MakePlan(*theirs, projectsync::Manifest{}, projectsync::Base{})));
  projectsync::StringReader in(archive.text);
  projectsync::Result result;
  std::string folder;
  auto imported = local.Import(core::Context(), project, in, result, folder);
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().Message().find("config/corvel/hooks.json is one of corvel's own files"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(p.home.path() + "/config/corvel/hooks.json"));
}

TEST(DesktopProjectCopy, ArrivingChatsUpdateTheirChatOrArriveAsCopies) {
  Program p;
  p.fake.Enqueue(Reply::Text("first answer"));
  p.send("the original");
  ASSERT_TRUE(p.idle());
  const SavedChat original = p.ui->chats.at(0);
  p.ui->chats.at(0).Config.Session = "old-session";
  projectsync::Local local = SyncEngine(*p.ui);

  // What the server sends back: the same chat, changed there.
  std::vector<projectsync::Chat> mine = local.Chats(p.ws.path());
  ASSERT_EQ(mine.size(), 1u);
  projectsync::Chat incoming = mine[0];
  incoming.Title = "changed on the server";
  // It last ran on another model there.
  incoming.Config.RanWith = agent::RunIdentity{"openrouter", "", "", "other-model"};
  incoming.Items.push_back(agent::ChatItem{.ID = "abcdefabcdefabcd", .Kind = "assistant", .Text = "from the server"});

  // Not changed here: updated in place, its session dropped, the handoff
  // check pointed at where it last ran.
  ASSERT_EQ(local.AddChat(p.ws.path(), incoming, false).value(), "changed on the server");
  ASSERT_EQ(p.ui->chats.size(), 1u);
  const SavedChat& updated = p.ui->chats.at(0);
  EXPECT_EQ(updated.ID, original.ID);
  EXPECT_EQ(updated.Config.Session, "");
  ASSERT_TRUE(updated.Config.RanWith.has_value());
  EXPECT_EQ(updated.Config.RanWith->Provider, "openrouter");
  EXPECT_EQ(updated.Config.RanWith->Model, "other-model");
  EXPECT_EQ(updated.Config.Model, original.Config.Model) << "the chat keeps its own settings";
  EXPECT_TRUE(p.shows("from the server")) << "the open chat shows the new transcript at once";

  // Changed on both sides: a copy first in the list, the original untouched.
  ASSERT_EQ(local.AddChat(p.ws.path(), incoming, true).value(), "changed on the server (copy)");
  ASSERT_EQ(p.ui->chats.size(), 2u);
  EXPECT_NE(p.ui->chats.at(0).ID, original.ID);
  EXPECT_EQ(p.ui->chats.at(0).ID.size(), 16u);
  EXPECT_EQ(p.ui->chats.at(0).Config.Workspace, p.ws.path());
  EXPECT_EQ(p.ui->chats.at(1).ID, original.ID);
  EXPECT_EQ(p.ui->chats.at(*p.ui->current).ID, original.ID) << "the open chat stays open";

  // The same identifier arriving for another project never moves the chat.
  testkit::TempDir other;
  ASSERT_EQ(local.AddChat(other.path(), incoming, false).value(), "changed on the server (copy)");
  ASSERT_EQ(p.ui->chats.size(), 3u);
  EXPECT_EQ(p.ui->chats.at(0).Config.Workspace, other.path());
  EXPECT_EQ(p.ui->chats.at(2).Config.Workspace, p.ws.path());

  // A running chat is never overwritten, and its project cannot be copied.
  p.key(Qt::Key_K, Qt::ControlModifier);
  desktoptest::Settle();
  p.fake.Enqueue(testkit::Reply::Text("slow").StallFor(std::chrono::seconds(3)));
  p.send("keep going");
  const std::string runningID = p.ui->chats.at(*p.ui->current).ID;
  std::optional<projectsync::Chat> same;
  for (const auto& c : local.Chats(p.ws.path())) {
    if (c.ID == runningID) same = c;
  }
  ASSERT_TRUE(same.has_value());
  auto running = local.AddChat(p.ws.path(), *same, false);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().Message(), "\u201ckeep going\u201d is running here: stop it before copying");
  auto busy = local.Resolve(p.ws.path(), false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "Stop the running project conversations before copying");
  ASSERT_TRUE(p.idle());
  EXPECT_TRUE(local.Saved());
}

}  // namespace
}  // namespace corvel::ui
