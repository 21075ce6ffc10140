// The General settings page as a user meets it: the workspace's "Change…",
// clearing the agents' browsing data and the screen shared with Computer
// Use; and the sidebar's other folder choice, adding a project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "browser/engine.h"
#include "agent/user_hooks.h"
#include "computeruse/session.h"
#include "desktop/program.h"
#include "kit/descriptors.h"
#include "kit/scoped_env.h"
#include "ui/chat/composer.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;

// The desktop's one chooser answers `answer` in place of the toolkit's
// dialog and notes what it was asked in `asked`.
void AnswerAtTheChooser(Program& p, const std::vector<std::string>& answer, PickRequest& asked) {
  Composer* composer = ComposerOf(*p.ui);
  ASSERT_NE(composer, nullptr);
  composer->fileDialog = [&answer, &asked](QWidget*, const PickRequest& request)
      -> core::Result<std::vector<std::string>> {
    asked = request;
    return answer;
  };
}

void OpenGeneral(Program& p) {
  Program::tap(p.row("Settings"));
  Program::tap(p.row("General"));
}

// Closes the notice on top and gives its text.
QString TakeNotice(Program& p, const QString& title) {
  if (!WaitFor([&] { return p.sheetTitled(title) != nullptr; })) return "no notice " + title;
  QString text = p.visibleText();
  Program::tap(p.row("Close"));
  return text;
}

TEST(DesktopGeneral, ChangeMovesTheWorkspaceAndShowsThePageAgain) {
  Program p;
  testkit::TempDir other;
  std::vector<std::string> answer;
  PickRequest asked;
  AnswerAtTheChooser(p, answer, asked);
  OpenGeneral(p);
  EXPECT_TRUE(p.shows(QString::fromStdString(p.ws.path())));

  // The same folder changes nothing.
  answer = {p.ws.path()};
  Program::tap(p.row(QString::fromUtf8("Change\u2026")));
  EXPECT_EQ(asked.title, "Choose the workspace");
  EXPECT_TRUE(asked.folder);
  EXPECT_FALSE(asked.multiple);
  EXPECT_EQ(asked.start, p.ws.path());
  EXPECT_EQ(p.ui->cfg.Workspace, p.ws.path());
  EXPECT_TRUE(p.sheets().empty());

  answer = {other.path() + "/missing"};
  Program::tap(p.row(QString::fromUtf8("Change\u2026")));
  EXPECT_TRUE(TakeNotice(p, "Workspace").contains("missing")) << p.visibleText().toStdString();
  EXPECT_EQ(p.ui->cfg.Workspace, p.ws.path());

  answer = {other.path()};
  Program::tap(p.row(QString::fromUtf8("Change\u2026")));
  const std::string resolved = std::filesystem::canonical(other.path()).string();
  EXPECT_EQ(p.ui->cfg.Workspace, resolved);
  EXPECT_NE(std::ranges::find(p.ui->projects, resolved), p.ui->projects.end());
  EXPECT_TRUE(p.ui->settingsOpen());
  EXPECT_TRUE(p.shows("Project folder"));
  EXPECT_TRUE(p.shows(QString::fromStdString(resolved)));
  EXPECT_FALSE(p.ui->current.has_value()) << "the new project starts on its new-chat screen";
}

// The "+" of the sidebar's "Projects" asks the same chooser for a folder,
// then lists and selects it; a file is refused with a notice.
TEST(DesktopGeneral, TheSidebarsPlusAddsTheChosenFolderAsAProject) {
  Program p;
  testkit::TempDir other;
  std::vector<std::string> answer{other.path()};
  PickRequest asked;
  AnswerAtTheChooser(p, answer, asked);
  Program::tap(p.ui->side->addButton);
  EXPECT_EQ(asked.title, "Add a project folder");
  EXPECT_TRUE(asked.folder);
  EXPECT_FALSE(asked.multiple);
  const std::string resolved = std::filesystem::canonical(other.path()).string();
  ASSERT_TRUE(WaitFor([&] { return p.ui->cfg.Workspace == resolved; }));
  EXPECT_NE(std::ranges::find(p.ui->projects, resolved), p.ui->projects.end());
  EXPECT_TRUE(p.shows(QString::fromStdString(std::filesystem::path(resolved).filename().string())));

  const std::size_t listed = p.ui->projects.size();
  answer = {other.path() + "/file.txt"};
  std::ofstream(answer[0]) << "x";
  Program::tap(p.ui->side->addButton);
  EXPECT_TRUE(TakeNotice(p, "Add project").contains("The workspace must be a directory"));
  EXPECT_EQ(p.ui->projects.size(), listed);
  EXPECT_EQ(p.ui->cfg.Workspace, resolved);
}

TEST(DesktopGeneral, ClearAsksFirstThenErasesTheBrowserProfile) {
  Program p;
  const std::string profile = browser::ProfileDir();
  ASSERT_FALSE(profile.empty());
  std::filesystem::create_directories(profile + "/Default");
  std::ofstream(profile + "/Default/Cookies") << "session";
  OpenGeneral(p);
  EXPECT_TRUE(p.shows(QString::fromStdString(profile))) << "the description names the profile folder";

  kit::TapRow* clear = p.row(QString::fromUtf8("Clear\u2026"));
  Program::tap(clear);
  ASSERT_NE(p.sheetTitled("Clear browsing data?"), nullptr);
  Program::tap(p.row("Cancel"));
  EXPECT_TRUE(std::filesystem::exists(profile + "/Default/Cookies"));
  EXPECT_FALSE(clear->disabled);

  Program::tap(clear);
  Program::tap(p.row("Clear"));
  EXPECT_TRUE(TakeNotice(p, "Browsing data").contains("The browser's data is cleared."));
  EXPECT_FALSE(std::filesystem::exists(profile + "/Default/Cookies"));
  EXPECT_FALSE(clear->disabled);
}

TEST(DesktopGeneral, TheSharedScreenRowShowsTheGrantForgetsItAndReportsAFailedChange) {
  Program p;
  const QString firstUse = "The first use asks which screen to share.";
  OpenGeneral(p);
  EXPECT_TRUE(p.shows(firstUse));
  EXPECT_TRUE(p.row("Forget")->disabled);

  ASSERT_TRUE(computeruse::SaveComputerGrant({.Token = "x11:desktop", .Width = 1280, .Height = 800, .X = 0, .Y = 0}));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("General"));
  EXPECT_TRUE(p.shows(QString::fromUtf8("the screen of 1280 \u00d7 800 at 0, 0"))) << p.visibleText().toStdString();
  ASSERT_FALSE(p.row("Forget")->disabled);
  Program::tap(p.row("Forget"));
  EXPECT_TRUE(computeruse::LoadComputerGrant().Token.empty());
  EXPECT_FALSE(std::filesystem::exists(computeruse::computerGrantPath()));
  EXPECT_TRUE(p.shows(firstUse));
  EXPECT_TRUE(p.row("Forget")->disabled);

  // A helper that cannot start: the screen stays as it was.
  testkit::ScopedEnv helper("CORVEL_COMPUTER_HELPER", "/nonexistent/corvel-computer-helper");
  Program::tap(p.row(QString::fromUtf8("Change screen\u2026")));
  EXPECT_TRUE(TakeNotice(p, "Computer Use").contains("The screen did not change: ")) << p.visibleText().toStdString();
  EXPECT_FALSE(p.row(QString::fromUtf8("Change screen\u2026"))->disabled);
  EXPECT_TRUE(p.shows(firstUse));
}

// "Open file" of the hook commands writes the template when there is no
// file yet and hands the file to the system's opener; an opener that
// starts but fails is told, with what it said. The opener holds none of
// the program's sockets, with the phone server listening and a phone's
// connection open.
TEST(DesktopGeneral, OpenFileWritesTheHooksTemplateAndHandsItToTheOpener) {
  Program p;
  OpenGeneral(p);
  ASSERT_NE(p.phone(), nullptr);
  testkit::LoopbackConnection phone(p.phone()->port());
  ASSERT_TRUE(phone.ok());
  const std::string path = agent::HooksPath();
  const struct {
    const char* name;
    int code;
    const char* complaint;
  } cases[] = {{"opened", 0, ""}, {"failed", 3, "xdg-open: no method available for opening hooks.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    desktoptest::FakeOpener opener(c.code, c.complaint);
    Program::tap(p.row("Open file"));
    ASSERT_TRUE(WaitFor([&] { return !opener.opened().empty(); }));
    EXPECT_EQ(opener.opened(), path + "\n");
    EXPECT_EQ(opener.sockets(), "0\n");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (c.code == 0) {
      EXPECT_EQ(p.sheetTitled("Hooks"), nullptr);
    } else {
      const QString notice = TakeNotice(p, "Hooks");
      EXPECT_TRUE(notice.contains(QString("The file could not be opened: ") + c.complaint)) << notice.toStdString();
      EXPECT_TRUE(notice.contains(QString::fromStdString(path)));
    }
  }
}

}  // namespace
}  // namespace corvel::ui
