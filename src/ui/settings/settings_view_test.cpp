/*
 * Runs the settings screen inside a test desktop and works it as a user would: tapping rows,
 * clicking toggles, typing into fields and pressing sheet buttons, then reading the labels shown.
 * `Words`, `Has` and `RowNamed` search the widget tree, and `PageDesktop` starts with two
 * connections on the Connections page. Where a result arrives later the tests poll with `WaitFor`;
 * `Settle` lets discarded widgets go before the tree is searched again. Outside calls such as
 * sign-in are replaced through the view's function members.
 */
#include "ui/settings/settings_view.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include "ui/kit/flow_text.h"
#include "ui/kit/primitives.h"
#include "ui/manual_clock.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/pages.h"
#include "ui/settings/test_desktop.h"
#include "ui/settings/widgets.h"
#include "ui/shell/main_window.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::SettingsDesktop;
using testing::Settle;

// The texts of the flowing texts and labels inside a widget, in order.
std::vector<QString> Words(QWidget* w) {
  std::vector<QString> out;
  // `findChildren` visits descendants only, so the text of `w` itself is not in the list. The
  // spans of one flowing text are joined, so a sentence in several styles counts as one entry.
  for (QObject* o : w->findChildren<QObject*>()) {
    if (auto* f = qobject_cast<kit::FlowText*>(o)) {
      QString t;
      for (const auto& s : f->spans) t += QString::fromStdString(s.text);
      out.push_back(t);
    } else if (auto* l = qobject_cast<Label*>(o)) {
      out.push_back(l->text());
    }
  }
  return out;
}

bool Has(QWidget* w, const QString& text) {
  auto words = Words(w);
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Gives the first match in the tree, so among several "Edit" rows it is the one of the first
// connection; null when no row has the text.
kit::TapRow* RowNamed(QWidget* w, const QString& text) {
  for (auto* r : w->findChildren<kit::TapRow*>()) {
    if (r->text == text) return r;
  }
  return nullptr;
}

TEST(SettingsScreen, OpensNavigatesAndReturnsToTheLastSection) {
  SettingsDesktop d;
  SettingsView& v = *d.view;
  OpenSettings(*d.ui, "");
  EXPECT_TRUE(v.open);
  EXPECT_EQ(v.section, "General");
  EXPECT_TRUE(v.rows["General"]->selected);
  EXPECT_FALSE(v.side->isHidden());
  EXPECT_TRUE(d.ui->split->isHidden());
  EXPECT_TRUE(d.ui->panelToggle->isHidden());
  EXPECT_EQ(d.ui->header->text(), "Settings");
  EXPECT_TRUE(v.bar->isHidden());

  v.rows["Instructions"]->onTap();
  EXPECT_EQ(v.section, "Instructions");
  EXPECT_TRUE(v.rows["Instructions"]->selected);
  EXPECT_FALSE(v.rows["General"]->selected);
  EXPECT_TRUE(Has(v.shownContent(), "User preferences"));

  RowNamed(v.side, "Back to corvel")->onTap();
  EXPECT_FALSE(v.open);
  EXPECT_FALSE(d.ui->split->isHidden());
  EXPECT_FALSE(d.ui->panelToggle->isHidden());
  EXPECT_EQ(d.ui->header->text(), "New chat");
  OpenSettings(*d.ui, "");
  EXPECT_EQ(v.section, "Instructions");

  // An unknown name builds General's page, and no row is marked.
  v.show("Nowhere");
  EXPECT_EQ(v.section, "Nowhere");
  EXPECT_TRUE(Has(v.shownContent(), "General"));
  for (auto& [name, row] : v.rows) EXPECT_FALSE(row->selected) << name;
}

TEST(SettingsScreen, GuardsAskAndLeaveCallbacksRunOnce) {
  SettingsDesktop d;
  SettingsView& v = *d.view;
  v.openOn("Connections");
  int left = 0;
  // The guard only keeps the steps it is given, like a question the user has not answered yet, so
  // the test decides when one runs.
  std::vector<std::function<void()>> asked;
  SettingsFrame editor;
  editor.content = new Label("Editor", kit::colorText, 14);
  editor.actions = {new Label("Button", kit::colorText, 14)};
  editor.leave = [&] { ++left; };
  editor.beforeLeave = [&](std::function<void()> step) { asked.push_back(std::move(step)); };
  v.push(std::move(editor));
  EXPECT_FALSE(v.bar->isHidden());

  // Another section, closing and Escape all ask the editor first.
  v.show("General");
  v.close();
  QTest::keyClick(d.ui->window, Qt::Key_Escape);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(v.frames.size(), 2u);  // the user stayed
  EXPECT_TRUE(v.open);

  // The kept step calls `showNow` and asks nobody again: both frames are dropped, the editor's
  // leave callback runs once, and the single page left has no buttons, so the bar goes too.
  asked[0]();  // the user discarded: General is shown
  EXPECT_EQ(left, 1);
  EXPECT_EQ(v.section, "General");
  EXPECT_EQ(v.frames.size(), 1u);
  EXPECT_TRUE(v.bar->isHidden());

  // Escape on a section page closes the screen.
  QTest::keyClick(d.ui->window, Qt::Key_Escape);
  EXPECT_FALSE(v.open);
  EXPECT_EQ(left, 1);

  // After done, neither guard nor leave callback runs.
  v.openOn("Connections");
  SettingsFrame saved;
  saved.content = new Label("Editor", kit::colorText, 14);
  saved.leave = [&] { ++left; };
  saved.beforeLeave = [&](std::function<void()> step) { asked.push_back(std::move(step)); };
  v.push(std::move(saved));
  // With 2 frames `done` clears both callbacks and then rebuilds the section page, so `left` stays
  // 1 and `asked` stays at the 3 steps from above.
  v.done();
  EXPECT_EQ(v.frames.size(), 1u);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(asked.size(), 3u);
}

TEST(SettingsScreen, AHiddenPanelToggleStaysHiddenAndANewChatLeavesTheScreen) {
  SettingsDesktop d;
  d.ui->panelToggle->hide();
  d.view->openOn("");
  d.view->closeNow();
  EXPECT_TRUE(d.ui->panelToggle->isHidden());

  d.view->openOn("Connections");
  d.ui->startNew();  // hides the settings slot
  // The view still counts as open although its slot is hidden, so `openOn` has to close it and
  // open it again. `section` survives that, and the empty name leads back to Connections.
  d.view->openOn("");
  EXPECT_FALSE(d.ui->prefs->isHidden());
  EXPECT_FALSE(d.view->view->isHidden());
  EXPECT_EQ(d.view->section, "Connections");
}

TEST(PageKit, CardsRowsToggleAndCopies) {
  // Separators: none for one row, two for three.
  for (int n : {1, 3}) {
    std::vector<QWidget*> rows;
    for (int i = 0; i < n; ++i) rows.push_back(settingRow("T", "", nullptr));
    std::unique_ptr<QWidget> c(card(rows));
    int rules = 0;
    // A separator is recognised by its height of 1 and its colour; a match adds 1 to the count, so
    // 3 rows must give 2.
    for (auto* r : c->findChildren<Rect*>()) rules += r->minimum.height() == 1 && r->fill == kit::Opaque(0x1E1E1E);
    EXPECT_EQ(rules, n - 1);
  }

  uitest::ManualClock clock;
  int calls = 0;
  Toggle t(false, [&](bool) { ++calls; });
  EXPECT_EQ(t.trackColor(), kit::Opaque(0x2A2A2A));
  t.set(false);
  EXPECT_FALSE(t.animating());
  EXPECT_EQ(calls, 0);
  QTest::mouseClick(&t, Qt::LeftButton);
  EXPECT_TRUE(t.on);
  // At 65 ms the knob is about halfway, so the second click meets it in motion. After 16 ms more
  // it must lie between 0 and `mid`: it turns round where it is instead of jumping to an end.
  clock.Advance(65ms);
  const float mid = t.at;
  EXPECT_GT(mid, 0.3f);
  EXPECT_LT(mid, 0.7f);
  QTest::mouseClick(&t, Qt::LeftButton);  // reverses from where the knob is
  clock.Advance(16ms);
  EXPECT_LT(t.at, mid);
  EXPECT_GT(t.at, 0.f);
  clock.Run(200ms);
  EXPECT_FLOAT_EQ(t.at, 0);
  // One call for each of the two clicks; the earlier `set(false)` changed nothing and adds none.
  EXPECT_EQ(calls, 2);
  Toggle on(true);
  EXPECT_EQ(on.trackColor(), kit::Opaque(0xFFB000));
  EXPECT_EQ(on.knobColor(), kit::Opaque(0x111111));
  EXPECT_EQ(on.knobRect(), QRectF(19, 3, 14, 14));

  EXPECT_EQ(jsonEntryText(core::Json()), "{}");
  EXPECT_EQ(jsonEntryText(core::Json::object()), "{}");
  EXPECT_EQ(jsonEntryText(core::Json{{"a", 1}}), "{\n  \"a\": 1\n}");

  auto conn = Conn("c", "C", "openrouter");
  conn.Routing = {{"order", {"x"}}};
  conn.Models = {"m"};
  agent::Connection copy = cloneConnection(conn);
  EXPECT_EQ(copy, conn);
  // Changing the nested table shows that the copy does not share it with the original; the
  // equality check alone could not tell.
  copy.Routing["order"] = {"y"};
  EXPECT_EQ(conn.Routing["order"], core::Json({"x"}));
}

// The connections are filled in before the page is opened, because the page is built from them
// when it is shown. "a" has a stored key; "b" uses the openai provider and is listed as a ChatGPT
// account.
struct PageDesktop : SettingsDesktop {
  PageDesktop() {
    ui->connectionsList = {Conn("a", "Alpha"), Conn("b", "Beta", "openai")};
    ui->keys["a"] = "sk-a";
    view->openOn("Connections");
  }
  QWidget* page() { return view->shownContent(); }
};

TEST(ConnectionsPage, ListsSwitchesAndEmptyList) {
  PageDesktop d;
  EXPECT_TRUE(Has(d.page(), "Alpha"));
  EXPECT_TRUE(Has(d.page(), "ChatGPT account"));
  auto toggles = d.page()->findChildren<Toggle*>();
  ASSERT_EQ(toggles.size(), 2);
  const auto loads = d.ui->models->modelLoad;
  // The switch acts at once, without an editor or a save, and starts one reload of the models.
  QTest::mouseClick(toggles[0], Qt::LeftButton);
  EXPECT_FALSE(d.ui->connectionsList[0].Enabled);
  EXPECT_EQ(d.ui->models->modelLoad, loads + 1);

  d.ui->connectionsList.clear();
  d.view->show("Connections");
  EXPECT_TRUE(Has(d.page(), "No connection yet"));
  EXPECT_TRUE(Has(d.page(), "Add one to get started."));
}

TEST(ConnectionsPage, AddingSavesOnlyThroughTheEditor) {
  PageDesktop d;
  RowNamed(d.page(), "Add connection")->onTap();
  ASSERT_EQ(d.view->frames.size(), 2u);
  EXPECT_TRUE(Has(d.page(), "New connection"));
  // Leaving without an edit asks nothing and adds nothing.
  d.view->back();
  EXPECT_EQ(d.view->frames.size(), 1u);
  EXPECT_EQ(d.ui->connectionsList.size(), 2u);
  Settle();  // the editor's widgets go

  RowNamed(d.page(), "Add connection")->onTap();
  auto edits = d.page()->findChildren<QLineEdit*>();
  ASSERT_EQ(edits.size(), 4);  // name, address, key, model search
  // A blank name is refused with a message in the bar, and the editor stays. The typed blanks
  // still count as an edit, which is why leaving then asks.
  edits[0]->setText("  ");
  kit::TapRow* save = RowNamed(d.view->bar, "Save connection");
  ASSERT_NE(save, nullptr);
  save->onTap();
  EXPECT_TRUE(Has(d.view->bar, "Enter a connection name."));
  // Leaving now asks first; "Go back" stays.
  d.view->back();
  ASSERT_EQ(d.sheets.openCount(), 1u);
  EXPECT_TRUE(d.sheets.press("Go back"));
  EXPECT_EQ(d.view->frames.size(), 2u);

  edits[0]->setText(" Local ");
  edits[1]->setText("http://127.0.0.1:8000/v1");
  edits[2]->setText("sk-new");
  save->onTap();
  ASSERT_EQ(d.ui->connectionsList.size(), 3u);
  // A new connection is appended, so it is at index 2 after Alpha and Beta. Its name loses the
  // surrounding blanks, and its key is stored under the new connection's ID.
  const auto& added = d.ui->connectionsList[2];
  EXPECT_EQ(added.Name, "Local");
  EXPECT_EQ(added.Provider, "compatible");
  EXPECT_EQ(added.BaseURL, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(d.ui->keys[added.ID], "sk-new");
  EXPECT_EQ(d.view->frames.size(), 1u);
  EXPECT_TRUE(Has(d.page(), "Local"));
}

TEST(ConnectionsPage, RemovingAsksAndSignsAChatGPTAccountOutFirst) {
  PageDesktop d;
  std::vector<std::string> signedOut;
  core::Result<std::string> answer = std::string("Disconnected locally, but remote revocation was not confirmed.");
  d.view->disconnect = [&](const core::Context&, const std::string& profile) {
    signedOut.push_back(profile);
    return answer;
  };
  // The list of sheets keeps those already closed, so counts are taken from here: the cancelled
  // question is +1, the plain removal +2, the ChatGPT question +3, and the sheet after the failed
  // sign-out +4, which the wait below looks for.
  const std::size_t before = d.sheets.sheets.size();
  bool done = false;
  removeConnection(*d.view, d.ui->connectionsList[0], [&] { done = true; });
  ASSERT_EQ(d.sheets.sheets.size(), before + 1);
  EXPECT_TRUE(d.sheets.press("Cancel"));
  EXPECT_EQ(d.ui->connectionsList.size(), 2u);

  removeConnection(*d.view, d.ui->connectionsList[0], [&] { done = true; });
  EXPECT_TRUE(d.sheets.press("Remove"));
  // A plain connection goes as soon as the button is pressed, together with its key, with no wait
  // and no sign-out.
  EXPECT_TRUE(done);
  ASSERT_EQ(d.ui->connectionsList.size(), 1u);
  EXPECT_FALSE(d.ui->keys.contains("a"));
  EXPECT_TRUE(signedOut.empty());

  // ChatGPT: a failed sign-out keeps the connection.
  auto chatgpt = d.ui->connectionsList[0];
  chatgpt.AuthProfile = "profile-b";
  answer = core::Unexpected(core::Error("profile unreadable"));
  done = false;
  removeConnection(*d.view, chatgpt, [&] { done = true; });
  EXPECT_TRUE(d.sheets.press("Remove"));
  ASSERT_TRUE(d.WaitFor([&] { return d.sheets.sheets.size() >= before + 4; }));
  EXPECT_FALSE(done);
  EXPECT_EQ(d.ui->connectionsList.size(), 1u);
  EXPECT_EQ(signedOut, (std::vector<std::string>{"profile-b"}));

  // An unconfirmed revocation still removes it and tells the user.
  answer = std::string("Disconnected locally, but remote revocation was not confirmed.");
  removeConnection(*d.view, chatgpt, [&] { done = true; });
  EXPECT_TRUE(d.sheets.press("Remove"));
  ASSERT_TRUE(d.WaitFor([&] { return done; }));
  EXPECT_TRUE(d.ui->connectionsList.empty());
}

TEST(ConnectionEditor, RemoveLeavesTheEditorAndShowsTheList) {
  PageDesktop d;
  RowNamed(d.page(), "Edit")->onTap();
  ASSERT_EQ(d.view->frames.size(), 2u);
  EXPECT_TRUE(Has(d.page(), "Remove this connection"));
  // The tap on the page's row only opens the question; the second "Remove" is the button of that
  // sheet. The editor is then left, and the page under it no longer lists Alpha.
  RowNamed(d.page(), "Remove")->onTap();
  EXPECT_TRUE(d.sheets.press("Remove"));
  EXPECT_EQ(d.view->frames.size(), 1u);
  EXPECT_EQ(d.ui->connectionsList.size(), 1u);
  EXPECT_FALSE(Has(d.page(), "Alpha"));
}

}  // namespace
}  // namespace corvel::ui

namespace corvel::ui {
namespace {

TEST(ModelCatalogue, LoadsSearchesAndChoosesTheOfferedModels) {
  PageDesktop d;
  for (int i = 0; i < 200; ++i) {
    d.catalogue["a"].push_back(testing::Model("model-" + std::to_string(i), "Model " + std::to_string(i)));
  }
  RowNamed(d.page(), "Edit")->onTap();
  EXPECT_TRUE(Has(d.page(), "No catalog loaded"));
  RowNamed(d.page(), "Load models")->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return Has(d.view->bar, "200 models loaded."); }));
  Settle();
  auto modelToggles = [&] {
    auto all = d.page()->findChildren<Toggle*>();
    return std::vector<Toggle*>(all.begin() + 2, all.end());  // after "Enabled" and "Show every model"
  };
  // The list is cut at 150 rows: of the 200 models the other 50 appear only as the number in "50
  // more".
  EXPECT_EQ(modelToggles().size(), 150u);
  EXPECT_TRUE(Has(d.page(), "50 more"));

  auto* search = d.page()->findChildren<QLineEdit*>().back();
  // The search ignores case and surrounding blanks; the count below is 1 + 10 = 11.
  search->setText("  MODEL 19 ");  // "Model 19" and "Model 190" to "Model 199"
  Settle();
  EXPECT_EQ(modelToggles().size(), 11u);
  search->setText("nothing like it");
  Settle();
  EXPECT_TRUE(Has(d.page(), "No model matches"));

  // Switching one model off while every model is shown keeps the others.
  search->setText("Model 199");
  Settle();
  ASSERT_EQ(modelToggles().size(), 1u);
  // Switching one model off turns `AllModels` off and writes out the other 199 names. They come
  // from the whole catalogue, not from the single row the search leaves or the 150 rows shown
  // without one.
  QTest::mouseClick(modelToggles()[0], Qt::LeftButton);
  RowNamed(d.view->bar, "Save connection")->onTap();
  const auto& saved = d.ui->connectionsList[0];
  EXPECT_FALSE(saved.AllModels);
  ASSERT_EQ(saved.Models.size(), 199u);
  EXPECT_EQ(saved.Models.front(), "model-0");
  EXPECT_EQ(std::ranges::count(saved.Models, "model-199"), 0);
}

TEST(ModelCatalogue, AChosenListKeepsUnlistedNamesAndAppends) {
  PageDesktop d;
  d.ui->connectionsList[0].AllModels = false;
  // Neither name appears in the catalogue below, yet both must survive the save in their places,
  // with the newly chosen "m2" added at the end.
  d.ui->connectionsList[0].Models = {"opus", "sonnet"};
  d.catalogue["a"] = {testing::Model("m1", "One"), testing::Model("m2", "Two")};
  d.view->show("Connections");
  RowNamed(d.page(), "Edit")->onTap();
  RowNamed(d.page(), "Load models")->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return Has(d.view->bar, "2 models loaded."); }));
  Settle();
  auto toggles = d.page()->findChildren<Toggle*>();
  // Two toggles belong to the editor itself; m1 follows at index 2 and m2 at index 3.
  ASSERT_EQ(toggles.size(), 4);
  EXPECT_FALSE(toggles[2]->on);
  QTest::mouseClick(toggles[3], Qt::LeftButton);
  // Leaving now asks about the change; "Discard" drops it.
  d.view->back();
  EXPECT_TRUE(d.sheets.press("Discard"));
  EXPECT_EQ(d.ui->connectionsList[0].Models, (std::vector<std::string>{"opus", "sonnet"}));
  Settle();  // the discarded editor's widgets go
  RowNamed(d.page(), "Edit")->onTap();
  RowNamed(d.page(), "Load models")->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return Has(d.view->bar, "2 models loaded."); }));
  Settle();
  QTest::mouseClick(d.page()->findChildren<Toggle*>()[3], Qt::LeftButton);
  RowNamed(d.view->bar, "Save connection")->onTap();
  EXPECT_EQ(d.ui->connectionsList[0].Models, (std::vector<std::string>{"opus", "sonnet", "m2"}));
}

}  // namespace
}  // namespace corvel::ui

namespace corvel::ui {
namespace {

TEST(ModelPreferences, ParameterTablesAreChecked) {
  struct Case {
    std::string text, error;
  };
  // Field names are compared with case, so "Model" passes where "model" is refused. In the last
  // entry the message names "model" although "tools" stands first in the text.
  for (const Case& c : std::vector<Case>{
           {"  ", ""},
           {"{}", ""},
           {"{\"Model\": 1}", ""},
           {"null", "Expected a JSON object"},
           {"[1]", "Invalid JSON object: "},
           {"{", "Invalid JSON object: "},
           {"{\"temperature\": 1, \"stream\": true}", "stream is managed by corvel; use its dedicated setting"},
           {"{\"tools\": [], \"model\": \"x\"}", "model is managed by corvel; use its dedicated setting"},
       }) {
    auto got = requestParameters(c.text);
    // An empty `error` means the text must be accepted; otherwise only the start of the message is
    // compared, since more detail may follow it.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << c.text;
    }
  }
  EXPECT_TRUE(requestParameters("").value().is_null());
}

TEST(ModelPreferences, SavedIntoTheEditorAndThenTheConnection) {
  PageDesktop d;
  d.ui->connectionsList[0].Provider = "openrouter";
  // The preferences start with a routing table and no parameters, so the test can change one and
  // see the other come through unchanged.
  d.ui->connectionsList[0].ModelOptions["m1"] = agent::ModelPreferences{{{"sort", "price"}}, {}};
  auto m = testing::Model("m1", "One", {"low", "xhigh"});
  m.Source = "Provider model catalog";
  d.catalogue["a"] = {m};
  d.view->show("Connections");
  RowNamed(d.page(), "Edit")->onTap();
  RowNamed(d.page(), "Load models")->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return Has(d.view->bar, "1 model loaded."); }));
  Settle();
  RowNamed(d.page(), "Configure")->onTap();
  ASSERT_EQ(d.view->frames.size(), 3u);
  EXPECT_TRUE(Has(d.page(), "Low, Extra high (Provider model catalog)"));
  auto entries = d.page()->findChildren<QPlainTextEdit*>();
  ASSERT_EQ(entries.size(), 2);  // routing, parameters
  EXPECT_EQ(entries[0]->toPlainText(), "{\n  \"sort\": \"price\"\n}");
  // A field the program sets is refused whatever its value; the message appears in the bar and the
  // page stays open for a correction.
  entries[1]->setPlainText("{\"stream\": false}");
  RowNamed(d.view->bar, "Save model settings")->onTap();
  EXPECT_TRUE(Has(d.view->bar, "stream is managed by corvel; use its dedicated setting"));
  entries[1]->setPlainText("{\"temperature\": 0.2}");
  RowNamed(d.view->bar, "Save model settings")->onTap();
  // Saving with 3 frames returns to the same editor, whose working copy now holds the preferences;
  // the connection itself gets them with the second save.
  ASSERT_EQ(d.view->frames.size(), 2u);
  Settle();
  RowNamed(d.view->bar, "Save connection")->onTap();
  const auto& prefs = d.ui->connectionsList[0].ModelOptions.at("m1");
  EXPECT_EQ(prefs.Parameters, (core::Json{{"temperature", 0.2}}));
  EXPECT_EQ(prefs.Provider, (core::Json{{"sort", "price"}}));
}

}  // namespace
}  // namespace corvel::ui

namespace corvel::ui {
namespace {

TEST(ConnectionEditor, ChatGPTSignIn) {
  PageDesktop d;
  // The sign-in waits on this box; the test holds it too and delivers the outcome with `Offer`.
  auto box = std::make_shared<agent::Mailbox<core::Status>>();
  std::string email;
  bool startFails = true;
  d.view->beginSignIn = [&](const core::Context&, const std::string& profile) -> core::Result<agent::OpenAISignIn> {
    EXPECT_EQ(profile, "profile-b");
    if (startFails) return core::Failure("port in use");
    return agent::OpenAISignIn{"https://auth.invalid/authorize", box};
  };
  d.view->accountEmail = [&](const std::string&) -> core::Result<std::string> { return email; };
  d.ui->connectionsList[1].AuthProfile = "profile-b";
  d.view->show("Connections");
  auto edits = d.page()->findChildren<kit::TapRow*>();
  int editRows = 0;
  for (auto* r : edits) {
    // The second "Edit" is Beta's; `&&` lets the count go up only on rows with that text.
    if (r->text == "Edit" && ++editRows == 2) r->onTap();
  }
  ASSERT_EQ(d.view->frames.size(), 2u);
  EXPECT_TRUE(Has(d.page(), "Not signed in."));
  kit::TapRow* button = RowNamed(d.page(), "Continue with ChatGPT");
  kit::TapRow* link = RowNamed(d.page(), "Open sign-in in your browser");
  ASSERT_TRUE(button && link);

  button->onTap();
  // Disabled while a sign-in runs, so it cannot be started twice; a failure to start enables it
  // again.
  EXPECT_TRUE(button->disabled);
  ASSERT_TRUE(d.WaitFor([&] { return Has(d.view->bar, "port in use"); }));
  EXPECT_FALSE(button->disabled);

  startFails = false;
  button->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return Has(d.view->bar, "Open the link, authorize corvel, then return here."); }));
  EXPECT_FALSE(link->isHidden());
  EXPECT_TRUE(button->disabled);
  // Set before the outcome is offered, because the page shows the address once the sign-in has
  // succeeded.
  email = "someone@example.invalid";
  box->Offer(core::Status{});
  ASSERT_TRUE(d.WaitFor(
      [&] { return Has(d.view->bar, "Account connected. Load its models to choose which ones to show."); }));
  EXPECT_TRUE(Has(d.page(), "someone@example.invalid"));
  EXPECT_TRUE(link->isHidden());
  EXPECT_FALSE(button->disabled);
}

}  // namespace
}  // namespace corvel::ui

namespace corvel::ui {
namespace {

TEST(GeneralPage, HookCommandsAreEditedThroughTheirCheck) {
  testkit::TempDir config;
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  // This variable moves the user's configuration folder, so it is pointed at a temporary one
  // before the desktop is built. The inner block destroys the desktop before the variable is put
  // back and before the folder goes.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
  {
    SettingsDesktop d;
    d.view->openOn("General");
    auto countShown = [&](const char* n) {
      // The text searched for begins with a blank, so "10 configured" does not pass for 0; what
      // follows "in" is left open.
      for (const QString& w : Words(d.view->shownContent())) {
        if (w.contains(QString(" %1 configured, in ").arg(n))) return true;
      }
      return false;
    };
    EXPECT_TRUE(countShown("0"));
    RowNamed(d.view->shownContent(), "Edit")->onTap();
    ASSERT_EQ(d.sheets.openCount(), 1u);
    auto* entry = d.sheets.sheets.back()->body->findChild<QPlainTextEdit*>();
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->toPlainText().contains("PreToolUse"));
    // This is valid JSON, but "Nope" is not accepted as a hook event, so the check fails and
    // nothing is saved.
    entry->setPlainText("{\"hooks\": {\"Nope\": []}}");
    EXPECT_TRUE(d.sheets.press("Save"));
    EXPECT_EQ(d.sheets.openCount(), 1u);  // the error stays with the text
    EXPECT_TRUE(countShown("0"));
    entry->setPlainText(
        "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"true\"}]}]}}");
    EXPECT_TRUE(d.sheets.press("Save"));
    EXPECT_EQ(d.sheets.openCount(), 0u);
    Settle();
    EXPECT_TRUE(countShown("1"));
  }
  // A null array means the variable was not set at the start. It is then removed again, because
  // leaving it set to an empty value would not be the same.
  if (before.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", before);
  }
}

}  // namespace
}  // namespace corvel::ui
