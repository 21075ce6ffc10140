/*
 * Drives the sidebar inside a complete desktop built from a JSON state, and checks what its rows,
 * menus and sheets do to the desktop's record. A test acts the way a user does, through the rows'
 * onTap and onHover callbacks, key clicks and the buttons of the latest sheet, or calls the
 * sidebar's operations directly. It then reads the result back from the record's projects, chats,
 * current chat and header, and from the texts of the two lists. The slide runs on a manual clock,
 * while the hover delays of the "more" button are waited out in real time.
 */
#include "ui/shell/sidebar.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/manual_clock.h"
#include "ui/kit/sheet.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/main_window.h"
#include "ui/shell/runs.h"

namespace corvel::ui {
namespace {

using core::OrderedJson;
using shelltest::ChatRecord;
using shelltest::Desktop;
using shelltest::Settle;
using testkit::TempDir;

// Texts of a list's rows in order ("" for the empty-list text).
std::vector<QString> Texts(const RowList* list) {
  std::vector<QString> out;
  for (QWidget* w : list->rows()) {
    auto* more = dynamic_cast<MoreRow*>(w);
    // A row that is not a MoreRow counts as the empty-list text, so a result of {""} stands for
    // one row and no chat.
    out.push_back(more ? more->row()->text : QString());
  }
  return out;
}

// Gives the first match; the titles in TwoProjects all differ, so there it is the only one. Tests
// look a row up again after rendering instead of keeping the pointer.
MoreRow* RowNamed(const RowList* list, const QString& text) {
  for (QWidget* w : list->rows()) {
    if (auto* more = dynamic_cast<MoreRow*>(w); more && more->row()->text == text) return more;
  }
  return nullptr;
}

// Two projects: A (the workspace) with chats a1 and a2, B with chat b1.
struct TwoProjects {
  // State() reads the paths of a and b while d is being built. That works because members are
  // constructed in the order of their declaration, so a and b must stay declared ahead of d.
  TwoProjects() : d(State(), &a) {}
  std::string State() {
    // B's chat stands between A's two on purpose: a2 is the second row in A's list but has index 2
    // in the record's chats. Code that mixed up the two positions would fail the tests below.
    OrderedJson s = {{"config", {{"provider", "compatible"}, {"workspace", a.path()}}},
                     {"projects", {a.path(), b.path()}},
                     {"chats",
                      {ChatRecord("a1", "First A", a.path()), ChatRecord("b1", "Only B", b.path()),
                       ChatRecord("a2", "Second A", a.path())}}};
    return s.dump();
  }
  Sidebar& side() { return *d.ui->side; }
  TempDir a, b;
  Desktop d;
};

TEST(Sidebar, ListsProjectsAndTheCurrentProjectsChats) {
  TwoProjects t;
  Settle();
  Sidebar& side = t.side();
  EXPECT_EQ(Texts(side.projectList), (std::vector<QString>{QFileInfo(QString::fromStdString(t.a.path())).fileName(),
                                                           QFileInfo(QString::fromStdString(t.b.path())).fileName()}));
  // The workspace of the configuration is A, so its row is the selected one.
  EXPECT_TRUE(dynamic_cast<MoreRow*>(side.projectList->rows()[0])->row()->selected);
  EXPECT_EQ(Texts(side.chatList), (std::vector<QString>{"First A", "Second A"}));

  // Project B: its one chat; then a project without chats.
  side.selectProject(t.b.path());
  EXPECT_EQ(Texts(side.chatList), (std::vector<QString>{"Only B"}));
  // This folder is in no project list yet; selecting it also appends it, which the check of
  // projects.back() shows.
  TempDir c;
  side.selectProject(c.path());
  EXPECT_EQ(Texts(side.chatList), (std::vector<QString>{""}));
  EXPECT_EQ(t.d.ui->projects.back(), c.path());
  EXPECT_EQ(t.d.ui->header->text(), "New chat");

  // Geometry: 280 wide at the left; the lists scroll inside it.
  EXPECT_EQ(t.d.ui->sidebar->width(), 280);
  EXPECT_GT(side.newChat->mapTo(t.d.ui->window, QPoint(0, 0)).y(), 0);
}

TEST(Sidebar, AWorkspaceMissingFromTheProjectsIsAppended) {
  TempDir listed;
  TempDir ws;
  // The workspace is left out of "projects" here. It has to come after the listed folders, not in
  // front of them.
  OrderedJson s = {{"config", {{"provider", "compatible"}, {"workspace", ws.path()}}}, {"projects", {listed.path()}}};
  Desktop d(s.dump(), &ws);
  EXPECT_EQ(d.ui->projects, (std::vector<std::string>{listed.path(), ws.path()}));
}

TEST(Sidebar, ARunningChatShowsTheDotBadge) {
  TwoProjects t;
  auto chat = t.d.ui->runs->conversation(t.d.ui->chats[0]);
  // An empty ChatRun is enough: the badge depends on the conversation having a run, not on what
  // the run does.
  chat->run = std::make_shared<ChatRun>();
  t.side().renderChats();
  EXPECT_TRUE(RowNamed(t.side().chatList, "First A")->row()->badge);
  EXPECT_FALSE(RowNamed(t.side().chatList, "Second A")->row()->badge);
  chat->run.reset();
  t.side().renderChats();
  EXPECT_FALSE(RowNamed(t.side().chatList, "First A")->row()->badge);
}

TEST(Sidebar, SlidesOutAndBackTowardsTheFartherEnd) {
  // Declared before the desktop, so the clock is there when the desktop is built and is destroyed
  // after it.
  uitest::ManualClock clock;
  TwoProjects t;
  DesktopUI& ui = *t.d.ui;
  Settle();
  t.side().toggle();
  // Half of the 240 ms slide. A linear slide would stand at 0.5 here; the ease-out has already
  // gone below it, which is what makes the next toggle turn back.
  clock.Run(std::chrono::milliseconds(120));
  const float halfway = ui.pane->shown;
  EXPECT_GT(halfway, 0.0f);
  EXPECT_LT(halfway, 0.5f);  // ease-out: past the middle before half the time
  EXPECT_FALSE(ui.sidebar->isHidden());
  EXPECT_FALSE(ui.expand->isHidden());
  // Below 0.5 the toggle turns back to 1.
  t.side().toggle();
  // The expand button goes as soon as the slide turns round, before the clock has moved again.
  EXPECT_TRUE(ui.expand->isHidden());
  // 300 ms is more than the full 240 ms, so the slide has ended whatever point it turned back
  // from.
  clock.Run(std::chrono::milliseconds(300));
  EXPECT_FLOAT_EQ(ui.pane->shown, 1.0f);
  EXPECT_EQ(ui.sidebar->geometry().left(), 0);

  // Ctrl+B: all the way out; the sidebar and the shade hide at the end.
  QTest::keyClick(ui.window, Qt::Key_B, Qt::ControlModifier);
  clock.Run(std::chrono::milliseconds(300));
  EXPECT_FLOAT_EQ(ui.pane->shown, 0.0f);
  EXPECT_TRUE(ui.sidebar->isHidden());
  EXPECT_TRUE(ui.pane->shadeWidget()->isHidden());
  Settle();
  // With the sidebar gone the header begins near the window's left edge; the position is read
  // after Settle so that the new layout counts.
  EXPECT_EQ(ui.headerBar->mapTo(ui.window, QPoint(0, 0)).x(), 24);

  // The expand button brings it back.
  ui.expand->onTap();
  clock.Run(std::chrono::milliseconds(300));
  EXPECT_FLOAT_EQ(ui.pane->shown, 1.0f);
  EXPECT_FALSE(ui.sidebar->isHidden());
}

TEST(Sidebar, MoreButtonFollowsHoverAndItsMenu) {
  TwoProjects t;
  Settle();
  MoreRow* row = RowNamed(t.side().chatList, "First A");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->button()->isHidden());
  row->row()->onHover(true);
  EXPECT_FALSE(row->button()->isHidden());
  // Leaving the row for the button: the hide waits and the button's hover cancels it.
  row->row()->onHover(false);
  row->button()->onHover(true);
  // 90 ms of delay plus 60 ms of margin: a hide that had not been cancelled would have happened by
  // now.
  QTest::qWait(MoreRow::kHideDelayMs + 60);
  EXPECT_FALSE(row->button()->isHidden());
  // The menu keeps it while open, even with the pointer gone.
  row->button()->onTap();
  // Now neither the row nor the button is hovered, so the open menu alone holds the button.
  row->button()->onHover(false);
  QTest::qWait(MoreRow::kHideDelayMs + 60);
  EXPECT_FALSE(row->button()->isHidden());
  auto sheets = t.d.ui->window->findChildren<kit::Sheet*>();
  ASSERT_EQ(sheets.size(), 1);
  // Once the menu has closed, the hide follows after its delay.
  sheets[0]->Hide();
  EXPECT_TRUE(shelltest::WaitFor([&] { return row->button()->isHidden(); }));

  // A disabled row never shows it.
  row->row()->Disable();
  row->row()->onHover(true);
  EXPECT_TRUE(row->button()->isHidden());
}

TEST(Projects, ChoosingTheCurrentProjectAgainDoesNothing) {
  TwoProjects t;
  // Opens a chat first, because choosing another project would leave it for the "New chat" screen.
  // A chat that is still open shows that the choice was ignored.
  t.side().reloadChat("a1");
  ASSERT_TRUE(t.d.ui->current);
  t.side().selectProject(t.a.path());
  EXPECT_TRUE(t.d.ui->current);
  EXPECT_EQ(t.d.ui->header->text(), "First A");
}

TEST(Projects, RemoveTextCountsTheChats) {
  // The name is the last part of the path. The sentence about chats appears only for a count above
  // zero.
  EXPECT_EQ(Sidebar::removeProjectText("/w/proj", 3),
            QString::fromUtf8("“proj” will no longer be listed in corvel. Its 3 chat(s) will be removed from "
                              "corvel. No files in the directory will be changed."));
  EXPECT_EQ(Sidebar::removeProjectText("/w/proj", 0),
            QString::fromUtf8("“proj” will no longer be listed in corvel. No files in the directory will be changed."));
}

TEST(Projects, RemovingTheCurrentProjectMovesToTheFirstRemaining) {
  TwoProjects t;
  DesktopUI& ui = *t.d.ui;
  t.side().reloadChat("a2");
  t.side().removeProject(t.a.path());
  auto* sheet = t.d.sheets.last();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->width, 440);
  // Dismissing changes nothing.
  sheet->row("Cancel")->onTap();
  // All three chats are still there, since the removal runs from the "Remove" row only.
  EXPECT_EQ(ui.chats.size(), 3u);

  t.side().removeProject(t.a.path());
  t.d.sheets.last()->row("Remove")->onTap();
  EXPECT_EQ(ui.projects, (std::vector<std::string>{t.b.path()}));
  ASSERT_EQ(ui.chats.size(), 1u);
  EXPECT_EQ(ui.chats[0].ID, "b1");
  EXPECT_EQ(ui.cfg.Workspace, t.b.path());
  // The open chat a2 belonged to the removed project, so no chat is open afterwards.
  EXPECT_FALSE(ui.current);
  EXPECT_EQ(Texts(t.side().chatList), (std::vector<QString>{"Only B"}));

  // The last project: no project remains.
  t.side().removeProject(t.b.path());
  t.d.sheets.last()->row("Remove")->onTap();
  EXPECT_TRUE(ui.projects.empty());
  EXPECT_TRUE(ui.chats.empty());
  EXPECT_EQ(ui.cfg.Workspace, "");
}

TEST(Projects, RemovingAnotherProjectKeepsTheOpenChat) {
  TwoProjects t;
  t.side().reloadChat("a2");
  t.side().removeProject(t.b.path());
  t.d.sheets.last()->row("Remove")->onTap();
  ASSERT_TRUE(t.d.ui->current);
  // Removing b1 at index 1 moves a2 from index 2 to index 1. The current index has to move along,
  // or it would point past the end of the two chats left.
  EXPECT_EQ(t.d.ui->chats[*t.d.ui->current].ID, "a2");
  EXPECT_EQ(t.d.ui->cfg.Workspace, t.a.path());
}

TEST(Projects, AddProjectSelectsResolvesAndReports) {
  TwoProjects t;
  DesktopUI& ui = *t.d.ui;
  std::vector<std::string> answer;
  PickRequest asked;
  t.side().pick = [&](const PickRequest& req, std::function<void(std::vector<std::string>)> chosen) {
    asked = req;
    chosen(answer);
  };

  // Already listed, not current: selected without a second entry.
  answer = {t.b.path()};
  t.side().addProject();
  EXPECT_EQ(asked.title, "Add a project folder");
  EXPECT_TRUE(asked.folder);
  EXPECT_FALSE(asked.multiple);
  // The chooser starts in the folder that holds the current project, which was still A when it was
  // asked.
  EXPECT_EQ(asked.start, std::filesystem::path(t.a.path()).parent_path().string());
  EXPECT_EQ(ui.cfg.Workspace, t.b.path());
  EXPECT_EQ(ui.projects.size(), 2u);

  // The current project: only the lists are rebuilt.
  t.side().addProject();
  EXPECT_EQ(ui.projects.size(), 2u);

  // A file is not a workspace.
  answer = {t.a.path() + "/file.txt"};
  // The file must exist, so that the refusal comes from its being a file and not from a missing
  // path. The temporary stream closes at the end of this statement.
  std::ofstream(answer[0]) << "x";
  t.side().addProject();
  ASSERT_TRUE(t.d.sheets.last());
  EXPECT_EQ(ui.projects.size(), 2u);
  EXPECT_EQ(ui.cfg.Workspace, t.b.path());
  // One sheet in all: the two earlier calls of addProject opened none.
  EXPECT_EQ(t.d.sheets.sheets.size(), 1u);
}

TEST(Projects, DeletingTheOpenChatShowsTheNewChatScreen) {
  TwoProjects t;
  DesktopUI& ui = *t.d.ui;
  t.side().reloadChat("a2");
  EXPECT_EQ(ui.header->text(), "Second A");
  // Index 2 is a2. The run and the queued message below show that deleting a chat also stops its
  // work and drops what was waiting.
  auto chat = ui.runs->conversation(ui.chats[2]);
  auto run = std::make_shared<ChatRun>();
  bool cancelled = false;
  run->cancel = [&] { cancelled = true; };
  chat->run = run;
  agent::Message later;
  later.Role = "user";
  later.Content = "later";
  chat->queue.push_back(later);

  t.side().deleteChat("a2");
  EXPECT_EQ(t.d.sheets.last()->row("Delete")->danger, true);
  t.d.sheets.last()->row("Delete")->onTap();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(chat->queue.empty());
  EXPECT_FALSE(ui.current);
  EXPECT_EQ(ui.header->text(), "New chat");
  EXPECT_EQ(Texts(t.side().chatList), (std::vector<QString>{"First A"}));
  ASSERT_EQ(ui.chats.size(), 2u);

  // Deleting another chat keeps the open one open.
  t.side().reloadChat("b1");
  // Goes past the confirmation sheet. With a2 gone, a1 and b1 are left; removing a1 moves b1 from
  // index 1 to 0, and the current index must follow.
  t.side().removeChat("a1");
  ASSERT_TRUE(ui.current);
  EXPECT_EQ(ui.chats[*ui.current].ID, "b1");
}

TEST(Projects, RenameTakesTheFirst80CharactersAsTyped) {
  struct Case {
    QString typed;
    std::string stored;
  };
  const QString hundred = QString(100, QChar(u'é'));
  // An é takes two bytes in UTF-8, so the 80 characters kept are 160 bytes and a cut by bytes
  // would show. Blanks are stored as typed, while an empty entry leaves the old title.
  const std::vector<Case> cases = {
      {hundred, QString(80, QChar(u'é')).toStdString()},
      {"   ", "   "},
      {"", "First A"},
  };
  for (const Case& c : cases) {
    // A fresh desktop for each case, as the rename changes the title that the next case expects to
    // find.
    TwoProjects t;
    t.side().reloadChat("a1");
    t.side().renameChat("a1");
    auto* sheet = t.d.sheets.last();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->width, 420);
    auto* entry = sheet->body->findChild<QLineEdit*>();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text(), "First A");
    entry->setText(c.typed);
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_FALSE(sheet->open);
    EXPECT_EQ(t.d.ui->chats[0].Title, c.stored);
    EXPECT_EQ(t.d.ui->header->text(), QString::fromStdString(c.stored));
  }
}

}  // namespace
}  // namespace corvel::ui
