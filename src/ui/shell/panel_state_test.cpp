/*
 * Checks how the side panel's tabs travel between the panel's own list, the live state of a chat
 * and the chat's record in the saved JSON. PanelDesktop starts a desktop in a temporary folder
 * from a JSON list of chats and replaces the terminal and browser makers, so restored tabs are
 * plain objects. Cases with a live panel drive it through the sidebar or directly, then compare
 * the shown tabs, the state or the dumped record. Several assign the panel's tabs by hand; these
 * reach home or a chat's state only with the next stash. The last case does without the fixture
 * and runs two desktops in turn on one state file.
 */
#include "ui/shell/panel_state.h"

#include <gtest/gtest.h>

#include "agent/todo_state.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using core::OrderedJson;
using shelltest::ChatRecord;
using shelltest::Desktop;
using testkit::TempDir;

// Gives nothing both for an unknown chat and for one without a "panel" key, so a caller that
// expects no record cannot tell the two apart.
std::optional<OrderedJson> SavedChatPanel(const OrderedJson& state, const std::string& id) {
  for (const auto& c : state["chats"]) {
    if (c["id"] == id && c.contains("panel")) return c["panel"];
  }
  return std::nullopt;
}

// The tab has no content and no terminal, so disposing it does nothing but call cancel, which the
// cases below use to notice the release.
PanelTabPtr Tab(const std::string& kind, const std::string& workspace = "") {
  auto tab = std::make_shared<PanelTab>();
  tab->kind = kind;
  tab->workspace = workspace;
  return tab;
}

// A desktop whose terminals and browser tabs are fakes: terminals fail in
// folders named in `failing`, browser tabs record their page.
struct PanelDesktop {
  explicit PanelDesktop(OrderedJson chats) : d(State(std::move(chats)), &ws) {
    ToolPanel& p = *d.ui->toolPanel;
    p.makeTerminal = [this](const std::string& folder) -> core::Result<PanelTabPtr> {
      // The flag is read at each call, so a case can set it after the desktop is built but before
      // the chat's first restore.
      if (failTerminals) return std::unexpected(core::Error("The terminal's folder does not exist: " + folder));
      ++terminals;
      return Tab("terminal", folder);
    };
    p.makers["browser"] = [](const std::string&, const SavedTab& saved) {
      auto tab = Tab("browser");
      // The record a tab was made from is handed back on saving, so a restored browser tab writes
      // the same JSON again.
      OrderedJson info = saved.Browser.value_or(OrderedJson{{"adaptive", true}});
      tab->browserInfo = [info] { return info; };
      return tab;
    };
  }
  std::string State(OrderedJson chats) {
    OrderedJson s = {{"config", {{"provider", "compatible"}, {"workspace", ws.path()}}}, {"chats", std::move(chats)}};
    return s.dump();
  }
  ToolPanel& panel() { return *d.ui->toolPanel; }
  // Declared before the desktop because members are built in this order and State() needs the
  // folder's path; it also outlives the desktop on destruction.
  TempDir ws;
  Desktop d;
  bool failTerminals = false;
  int terminals = 0;
};

TEST(PanelState, RecordOmitsEmptyKeys) {
  SavedPanel p;
  EXPECT_EQ(PanelRecord(p).dump(), "{}");
  p.Open = true;
  // A value that a float holds exactly, so the text comes out as 412.5; 412.3 would show the
  // float's rounding in its digits.
  p.Width = 412.5f;
  p.Active = -1;
  p.Tabs = {SavedTab{"terminal", std::nullopt, 0}, SavedTab{"tool", std::nullopt, 7},
            SavedTab{"browser", OrderedJson{{"url", "https://x"}}, 0}};
  const std::string text = PanelRecord(p).dump();
  EXPECT_EQ(text, R"({"open":true,"width":412.5,"active":-1,"tabs":[{"kind":"terminal"},{"kind":"tool","index":7},)"
                  R"({"kind":"browser","browser":{"url":"https://x"}}]})");
  auto back = ReadPanelRecord(OrderedJson::parse(text));
  ASSERT_TRUE(back);
  // Comparing the text again covers the omitted keys as well: they must read back as the defaults
  // that are omitted on writing.
  EXPECT_EQ(PanelRecord(*back).dump(), text);
  EXPECT_FALSE(ReadPanelRecord(OrderedJson::array()));
}

TEST(PanelState, AClosedEmptyPanelSavesNoKeyUntilOpenedOnce) {
  PanelDesktop t(OrderedJson::array({ChatRecord("c1", "One", "")}));
  t.d.ui->chats[0].Config.Workspace = t.ws.path();
  t.d.ui->side->reloadChat("c1");
  EXPECT_FALSE(SavedChatPanel(t.d.saved(), "c1"));

  // Open, the panel saves its state; a width is saved once one is chosen.
  t.panel().slide(1);
  auto panel = SavedChatPanel(t.d.saved(), "c1");
  ASSERT_TRUE(panel);
  // The panel has no tabs, so active is -1 and gets written, while the width is still 0 and is
  // not.
  EXPECT_EQ(panel->dump(), R"({"open":true,"active":-1})");
  // A negative drag widens the panel and gives the chat a width of its own. That width is why a
  // record remains after the panel is closed, without the "open" key.
  t.panel().dragged(-20);
  t.panel().slide(0);
  panel = SavedChatPanel(t.d.saved(), "c1");
  ASSERT_TRUE(panel);
  EXPECT_GT((*panel)["width"].get<float>(), 320);
  EXPECT_FALSE(panel->contains("open"));
}

TEST(PanelState, RestoreSkipsUnknownKindsAndShiftsTheActiveTab) {
  OrderedJson saved = {{"open", true},
                       {"width", 450},
                       {"active", 2},
                       {"tabs", {{{"kind", "terminal"}}, {{"kind", "gadget"}}, {{"kind", "browser"}}}}};
  PanelDesktop t(OrderedJson::array({ChatRecord("c1", "One", "", saved)}));
  t.d.ui->chats[0].Config.Workspace = t.ws.path();
  PanelState& s = t.panel().stateOf(std::string("c1"));
  ASSERT_EQ(s.tabs.size(), 2u);
  EXPECT_EQ(s.tabs[0]->kind, "terminal");
  EXPECT_EQ(s.tabs[0]->workspace, t.ws.path());
  EXPECT_EQ(s.tabs[1]->kind, "browser");
  EXPECT_EQ(s.active, 1);
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.width, 450);
  // Asked again: the same live state, no second restore.
  t.panel().stateOf(std::string("c1"));
  // A second restore would have made another terminal and raised the count to 2.
  EXPECT_EQ(t.terminals, 1);
}

TEST(PanelState, ATerminalThatCannotStartIsLeftOut) {
  // The terminal that fails is also the active tab. Nothing takes its place at restore, hence the
  // -1 below, and only showing the chat selects a tab.
  OrderedJson saved = {{"active", 0}, {"tabs", {{{"kind", "terminal"}}, {{"kind", "todo"}}, {{"kind", "browser"}}}}};
  PanelDesktop t(OrderedJson::array({ChatRecord("c1", "One", "", saved)}));
  t.failTerminals = true;
  PanelState& s = t.panel().stateOf(std::string("c1"));
  ASSERT_EQ(s.tabs.size(), 2u);
  EXPECT_EQ(s.tabs[0]->kind, "todo");
  EXPECT_EQ(s.tabs[1]->kind, "browser");
  EXPECT_EQ(s.active, -1);
  // Shown, the first tab becomes the active one.
  t.d.ui->chats[0].Config.Workspace = t.ws.path();
  t.d.ui->side->reloadChat("c1");
  EXPECT_EQ(t.panel().active, 0);
}

TEST(PanelState, ToolTabsWithoutTheirItemAreDroppedWhenShown) {
  OrderedJson saved = {{"active", 1},
                       {"tabs", {{{"kind", "tool"}, {"index", 1}}, {{"kind", "tool"}, {"index", 0}}, {{"kind", "todo"}}}}};
  PanelDesktop t(OrderedJson::array({ChatRecord("c1", "One", "", saved)}));
  t.d.ui->chats[0].Config.Workspace = t.ws.path();
  // Restore skips kinds without a maker, so "tool" needs one here for the tabs to get as far as
  // the check made when the chat is shown.
  t.panel().makers["tool"] = [](const std::string&, const SavedTab& s) {
    auto tab = Tab("tool");
    tab->index = s.Index;
    return tab;
  };
  auto chat = t.d.ui->runs->conversation(t.d.ui->chats[0]);
  // Item 0 is the user's and item 1 a tool's, so of the two "tool" tabs only the one with index 1
  // points at a tool item. The list must be set before the chat is shown, since that is when the
  // tabs are checked.
  chat->Items = agent::SharedItems::List{agent::ChatItem{.Kind = "user"}, agent::ChatItem{.Kind = "tool"}};
  t.d.ui->side->reloadChat("c1");
  ASSERT_EQ(t.panel().tabs.size(), 2u);
  EXPECT_EQ(t.panel().tabs[0]->index, 1);
  EXPECT_EQ(t.panel().tabs[1]->kind, "todo");
  EXPECT_EQ(t.panel().active, 0);  // the active tab was dropped
}

TEST(PanelState, TheNewChatScreensTabsGoToTheFirstChat) {
  PanelDesktop t(OrderedJson::array());
  ToolPanel& p = t.panel();
  std::string adoptedBy;
  auto browser = Tab("browser");
  browser->adopted = [&](const std::string& id) { adoptedBy = id; };
  // The tab is in the panel's list only; it reaches the chat because adopt() stashes into home
  // before it moves home over.
  p.tabs.push_back(browser);
  p.choose(0);
  p.slide(1);

  p.adopt("new1");
  EXPECT_EQ(adoptedBy, "new1");
  EXPECT_EQ(p.owner, std::optional<std::string>("new1"));
  EXPECT_TRUE(p.home.tabs.empty());
  EXPECT_FALSE(p.home.open);
  PanelState& s = p.stateOf(std::string("new1"));
  ASSERT_EQ(s.tabs.size(), 1u);
  // The very same tab object must arrive, not one rebuilt from a record.
  EXPECT_EQ(s.tabs[0], browser);
  EXPECT_TRUE(s.open);

  // Back on the new-chat screen: no tabs.
  t.d.ui->startNew();
  EXPECT_TRUE(p.tabs.empty());
  EXPECT_EQ(p.active, -1);
}

TEST(PanelState, TheNewChatScreenClosesTabsOfAnotherWorkspace) {
  PanelDesktop t(OrderedJson::array());
  ToolPanel& p = t.panel();
  TempDir other;
  bool closed = false;
  auto foreign = Tab("terminal", t.ws.path());
  foreign->cancel = [&] { closed = true; };
  // One tab for each outcome: one of the project being left, one of no project and one of the
  // project being entered. The active one is last, so losing the first moves it from 2 to 1.
  p.tabs = {foreign, Tab("browser"), Tab("files", other.path())};
  p.active = 2;
  t.d.ui->side->selectProject(other.path());  // shows the new-chat screen in `other`
  EXPECT_TRUE(closed);
  ASSERT_EQ(p.tabs.size(), 2u);
  EXPECT_EQ(p.tabs[0]->kind, "browser");
  EXPECT_EQ(p.tabs[1]->kind, "files");
  EXPECT_EQ(p.active, 1);
}

TEST(PanelState, FirstTasksOfAChatOffScreenOpenItsTaskListOnce) {
  PanelDesktop t(OrderedJson::array({ChatRecord("c1", "One", ""), ChatRecord("c2", "Two", "")}));
  for (auto& c : t.d.ui->chats) c.Config.Workspace = t.ws.path();
  // Puts the other chat on screen, so that the update for c1 cannot touch the shown tabs.
  t.d.ui->side->reloadChat("c2");
  auto chat = t.d.ui->runs->conversation(t.d.ui->chats[0]);
  chat->todo = std::make_shared<agent::TodoState>(
      std::vector<agent::TodoItem>{agent::TodoItem{.ID = "aaaaaaaaaaaa", .Text = "step", .Status = "pending"}});
  t.panel().todoUpdated("c1");
  const auto panel = SavedChatPanel(t.d.saved(), "c1");
  ASSERT_TRUE(panel);
  // The task list is the first tab, and its position 0 is left out of the record like the width
  // that was never set.
  EXPECT_EQ(panel->dump(), R"({"open":true,"tabs":[{"kind":"todo"}]})");

  // The user closes it; a second update does not reopen it.
  t.d.ui->side->reloadChat("c1");
  EXPECT_EQ(t.panel().target, 1);
  ASSERT_EQ(t.panel().tabs.size(), 1u);
  EXPECT_EQ(t.panel().tabs[0]->kind, "todo");
  EXPECT_TRUE(t.d.ui->panelToggle->selected);
  t.panel().slide(0);
  // The count stays at 1, and only a step up from 0 opens the list.
  t.panel().todoUpdated("c1");
  EXPECT_EQ(t.panel().target, 0);
}

TEST(PanelState, RemovingTheShownChatReleasesItsTabsAndKeepsTheNewChatScreens) {
  PanelDesktop t(OrderedJson::array({ChatRecord("c1", "One", "")}));
  t.d.ui->chats[0].Config.Workspace = t.ws.path();
  ToolPanel& p = t.panel();
  auto homeTab = Tab("browser");
  p.tabs = {homeTab};
  p.active = 0;
  // Leaving the new-chat screen stores its tab in home, from where it must return at the end.
  t.d.ui->side->reloadChat("c1");
  EXPECT_TRUE(p.tabs.empty());
  bool released = false;
  auto chatTab = Tab("terminal", t.ws.path());
  chatTab->cancel = [&] { released = true; };
  // Set by hand and never stashed, so the release below also shows that removing a chat covers
  // tabs its state does not know yet.
  p.tabs = {chatTab};
  p.active = 0;

  t.d.ui->side->removeChat("c1");
  EXPECT_TRUE(released);
  EXPECT_FALSE(p.hasState("c1"));
  EXPECT_FALSE(p.owner);
  ASSERT_EQ(p.tabs.size(), 1u);
  EXPECT_EQ(p.tabs[0], homeTab);
}

TEST(PanelState, AChatKeepsItsTabsAcrossARestart) {
  TempDir ws, config;
  OrderedJson s = {{"config", {{"provider", "compatible"}, {"workspace", ws.path()}}},
                   {"chats", {ChatRecord("c1", "One", ws.path()), ChatRecord("c2", "Two", ws.path())}}};
  std::filesystem::create_directories(config.path() + "/corvel");
  const std::string path = config.path() + "/corvel/state.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a desktop loads it.
  std::ofstream(path) << s.dump();
  auto start = [&](agent::App& app) {
    auto ui = std::make_unique<DesktopUI>(app, ws.path(), StateLocation{path, false, {}});
    ui->load();
    ui->createWindow();
    // The makers are replaced before any chat is shown, because a chat's tabs are restored on
    // first use and would otherwise go through the real ones.
    ui->toolPanel->makeTerminal = [](const std::string& folder) -> core::Result<PanelTabPtr> {
      return Tab("terminal", folder);
    };
    ui->toolPanel->makers["files"] = [](const std::string&, const SavedTab&) { return Tab("files"); };
    return ui;
  };
  {
    agent::App app;
    auto ui = start(app);
    ui->side->reloadChat("c1");
    ui->toolPanel->tabs = {Tab("terminal", ws.path()), Tab("files", ws.path())};
    ui->toolPanel->choose(1);
    ui->toolPanel->slide(1);
    // Switching away stashes c1 and writes its record, with the second tab active and the panel
    // open.
    ui->side->reloadChat("c2");
    ui->release();
  }
  agent::App app;
  auto ui = start(app);
  ui->side->reloadChat("c1");
  ToolPanel& p = *ui->toolPanel;
  ASSERT_EQ(p.tabs.size(), 2u);
  EXPECT_EQ(p.tabs[0]->kind, "terminal");
  EXPECT_EQ(p.tabs[1]->kind, "files");
  EXPECT_EQ(p.active, 1);
  EXPECT_EQ(p.target, 1);
  // The other chat never had tabs or an open panel, so nothing of c1's may show up under it.
  ui->side->reloadChat("c2");
  EXPECT_TRUE(p.tabs.empty());
  EXPECT_EQ(p.target, 0);
}

}  // namespace
}  // namespace corvel::ui
