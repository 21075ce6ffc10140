// The settings screen as a user reaches it in the composed window: the
// sidebar's row, every section's page, the editors' entries, the guards on
// the way out and where typed keys go.
#include <QLabel>
#include <QLineEdit>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <thread>

#include "desktop/program.h"
#include "kit/loopback_port.h"
#include "kit/scoped_env.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/measure.h"
#include "ui/kit/primitives.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/composer.h"
#include "ui/chat/drafts.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/update_watcher.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;

TEST(DesktopSettings, TheSidebarRowOpensEverySectionAndBackReturnsToTheChat) {
  Program p;
  Program::tap(p.row("Settings"));
  ASSERT_TRUE(p.ui->settingsOpen());
  EXPECT_EQ(p.ui->header->text(), "Settings");
  // Each section's page shows a text of its own.
  const std::vector<std::pair<QString, QString>> pages = {
      {"Connections", "Fake"},
      {"Instructions", "Instructions"},
      {"Updates", "corvel updates"},
      {"General", "General"},
  };
  for (const auto& [section, text] : pages) {
    Program::tap(p.row(section));
    EXPECT_TRUE(p.shows(text)) << section.toStdString() << ":\n" << p.visibleText().toStdString();
  }
  Program::tap(p.row("Updates"));
  EXPECT_TRUE(p.shows("This is corvel")) << p.visibleText().toStdString();
  Program::tap(p.row("Back to corvel"));
  EXPECT_FALSE(p.ui->settingsOpen());
  EXPECT_TRUE(p.ui->prompt->isVisible());
}

// The Updates page's texts take the height their words need at the page's
// width, so the status and "Check now" stand right under the description,
// on screen.
TEST(DesktopSettings, TheUpdatesPageKeepsItsStatusAndCheckNowOnScreen) {
  // An update address where nothing listens: the page is set up and its
  // check fails at once.
  const std::string address = "https://127.0.0.1:" + std::to_string(testkit::UnusedLoopbackPort()) + "/manifest.json";
  testkit::ScopedEnv updates("CORVEL_UPDATE_URL", address.c_str());
  Program p;
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Updates"));
  ASSERT_TRUE(WaitFor([&] { return !p.ui->updates->state().checking; }));
  Settle();
  kit::TapRow* check = p.row("Check now");
  ASSERT_TRUE(check);
  QLabel *description = nullptr, *status = nullptr;
  for (QLabel* l : p.ui->window->findChildren<QLabel*>()) {
    if (!l->isVisible()) continue;
    if (l->text().startsWith("corvel checks its release page")) description = l;
    if (l->text().startsWith("This is corvel")) status = l;
  }
  ASSERT_TRUE(description && status);
  auto rect = [&](QWidget* w) { return QRect(w->mapTo(p.ui->window, QPoint(0, 0)), w->size()); };
  for (QLabel* l : {description, status}) {
    EXPECT_LE(l->height(), l->heightForWidth(l->width()) + 1) << l->text().toStdString();
  }
  EXPECT_LE(rect(status).top() - rect(description).bottom(), 16);
  EXPECT_TRUE(p.ui->window->rect().contains(rect(check))) << rect(check).y();
  // The block sits on a settings card, as every page's rows do.
  bool onCard = false;
  for (QWidget* w = description; w; w = w->parentWidget()) onCard = onCard || qobject_cast<kit::Surface*>(w);
  EXPECT_TRUE(onCard);
  // The description is muted under the page's own texts.
  EXPECT_GT(desktoptest::PixelsOf(description, kit::colorMuted), 0);
  EXPECT_EQ(desktoptest::PixelsOf(description, kit::colorText, 40), 0);
  EXPECT_GT(desktoptest::PixelsOf(status, kit::colorText), 0);
}

// The connection editor's entries can be seen and typed into.
TEST(DesktopSettings, TheConnectionEditorsEntriesAreOnScreen) {
  Program p;
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
  QLineEdit* name = nullptr;
  int entries = 0;
  for (auto* e : p.ui->window->findChildren<QLineEdit*>()) {
    if (!e->isVisible()) continue;
    ++entries;
    EXPECT_GE(e->height(), 20) << e->text().toStdString() << " " << e->placeholderText().toStdString();
    if (e->text() == "Fake") name = e;
  }
  EXPECT_GE(entries, 3);  // name, base URL, key (and the model search)
  ASSERT_NE(name, nullptr);
  name->setFocus();
  QTest::keyClicks(name, " two");
  EXPECT_EQ(name->text(), "Fake two");
}

// A long error in the editor's status line wraps there, every line of it in
// sight, instead of being cut to one line; the buttons beside it keep their
// height.
TEST(DesktopSettings, TheConnectionEditorsStatusShowsALongErrorWhole) {
  Program p;
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
  QLineEdit* url = nullptr;
  for (auto* e : p.ui->window->findChildren<QLineEdit*>()) {
    if (e->isVisible() && e->text() == QString::fromStdString(p.fake.BaseURL())) url = e;
  }
  ASSERT_NE(url, nullptr);
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::UnusedLoopbackPort()) +
                             "/a/service/path/that/is/long/enough/to/need/a/few/lines/in/the/status/v1";
  url->setText(QString::fromStdString(closed));
  Program::tap(p.row("Load models"));
  kit::StatusText* status = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (auto* t : p.ui->window->findChildren<kit::StatusText*>()) {
      if (t->isVisible() && !t->text().isEmpty() && !t->text().startsWith("Loading")) status = t;
    }
    return status != nullptr;
  }, std::chrono::seconds(60)));
  Settle();
  const float line = kit::textSize("Ag", kit::TextStyle{}, status->size).height();
  if (status->text().size() > 80) {
    EXPECT_GT(status->textHeight(), 1.5f * line) << status->text().toStdString();
  }
  // The slot takes the wrapped height once the editor has laid out again.
  EXPECT_TRUE(WaitFor([&] { return status->height() + 1 >= status->textHeight(); }, std::chrono::seconds(60)))
      << status->height() << " < " << status->textHeight() << ": " << status->text().toStdString();
  // The line lies inside the window.
  const QRect at(status->mapTo(p.ui->window, QPoint(0, 0)), status->geometry().size());
  EXPECT_TRUE(p.ui->window->rect().contains(at));
  // The bar's buttons keep their own height beside the taller status.
  for (const char* text : {"Cancel", "Save connection"}) {
    kit::TapRow* button = p.row(text);
    ASSERT_NE(button, nullptr) << text;
    EXPECT_LE(button->height(), button->minSize().height() + 1) << text;
  }
}

// In a small window the bottom bar's buttons keep their whole width inside
// the window; the editors' status line gives way instead.
TEST(DesktopSettings, TheEditorsButtonsAreWholeInASmallWindow) {
  Program p;
  p.ui->window->resize(900, 600);
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
  const struct {
    const char* page;
    std::function<void()> open;
    const char* save;
  } pages[] = {
      {"connection editor", [] {}, "Save connection"},
      {"model preferences",
       [&] {
         Program::tap(p.row("Load models"));
         ASSERT_TRUE(WaitFor([&] { return p.row("Configure") != nullptr; }));
         Program::tap(p.row("Configure"));
       },
       "Save model settings"},
  };
  const QRect window = p.ui->window->rect();
  for (const auto& page : pages) {
    SCOPED_TRACE(page.page);
    page.open();
    Settle();
    for (const char* text : {"Cancel", page.save}) {
      kit::TapRow* button = p.row(text);
      ASSERT_NE(button, nullptr) << text;
      const QRect at(button->mapTo(p.ui->window, QPoint(0, 0)), button->geometry().size());
      EXPECT_TRUE(window.contains(at)) << text;
      EXPECT_GE(button->width() + 1, button->minSize().width()) << text;
    }
  }
}

TEST(DesktopSettings, CtrlKOnAnEditorWithChangesAsksItsGuardFirst) {
  Program p;
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
  QLineEdit* name = nullptr;
  for (auto* e : p.ui->window->findChildren<QLineEdit*>()) {
    if (e->isVisible() && e->text() == "Fake") name = e;
  }
  ASSERT_NE(name, nullptr);
  name->setFocus();
  QTest::keyClicks(name, "X");
  QTest::keyClick(name, Qt::Key_K, Qt::ControlModifier);
  Settle();
  ASSERT_NE(p.sheetTitled("Unsaved changes"), nullptr);
  EXPECT_TRUE(p.ui->settingsOpen());
  Program::tap(p.row("Go back"));
  EXPECT_TRUE(p.ui->settingsOpen());
  EXPECT_EQ(name->text(), "FakeX");

  QTest::keyClick(p.focused(), Qt::Key_K, Qt::ControlModifier);
  Settle();
  Program::tap(p.row("Discard"));
  EXPECT_FALSE(p.ui->settingsOpen());
  EXPECT_FALSE(p.ui->current.has_value());
  EXPECT_TRUE(p.ui->prompt->isVisible());
  EXPECT_TRUE(p.ui->welcome->isVisible());
  EXPECT_EQ(p.ui->connectionsList.front().Name, "Fake");
}

TEST(DesktopSettings, KeysTypedOnTheSettingsScreenDoNotReachTheComposer) {
  Program p;
  Program::tap(p.row("Settings"));
  p.type("hello");
  EXPECT_TRUE(p.ui->prompt->toPlainText().isEmpty());
  Program::tap(p.row("Back to corvel"));
  p.type("hi");
  EXPECT_EQ(p.ui->prompt->toPlainText(), "hi");
}

// Keys typed on each settings page (found as the screen lists them), with
// no field of the page focused, after the run on screen ended there or
// after an approval was answered there: the window system hands them to
// the window's keyboard, which is the page's, never the composer hidden
// behind it. Text and Enter reach no model request and no draft.
TEST(DesktopSettings, KeysTypedOnAPageAfterARunOrAnApprovalEndsThereReachNoChat) {
  Program p;
  auto* entry = static_cast<ChatEntry*>(p.ui->prompt);
  auto* composer = ComposerOf(*p.ui);
  const std::string patch = "*** Begin Patch\n*** Add File: notes.txt\n+note\n*** End Patch\n";
  int asked = 0;
  for (const SettingsSection& section : settingsSections()) {
    for (const bool approval : {false, true}) {
      SCOPED_TRACE(std::string(section.name) + (approval ? ", approval denied" : ", run ended"));
      auto go = std::make_shared<std::atomic<bool>>(false);
      testkit::Reply first =
          approval ? testkit::Reply::Stream({testkit::chunk::ToolCall(0, "call_1", "apply_patch",
                                                                      core::Json{{"patch", patch}}.dump()),
                                             testkit::chunk::Finish("tool_calls")})
                   : testkit::Reply::Text("answered");
      first.hold = [go](const std::stop_token& stop) {
        while (!*go && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !stop.stop_requested();
      };
      p.fake.Enqueue(std::move(first));
      if (approval) p.fake.Enqueue(testkit::Reply::Text("not written"));
      if (p.ui->settingsOpen()) Program::tap(p.row("Back to corvel"));
      p.send(QString("question %1").arg(++asked));
      Program::tap(p.row("Settings"));
      Program::tap(p.row(section.name));
      ASSERT_TRUE(p.ui->settingsOpen());
      if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
      *go = true;
      if (approval) {
        ASSERT_TRUE(WaitFor([&] { return p.row("Deny") != nullptr; }));
        Program::tap(p.row("Deny"));
      }
      ASSERT_TRUE(p.idle());
      ASSERT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
      Settle();
      const std::size_t requests = p.chatRequests().size();
      QWindow* window = p.ui->window->windowHandle();
      for (char c : std::string("typed here")) QTest::keyClick(window, c);
      QTest::keyClick(window, Qt::Key_Return);
      Settle();
      QWidget* keyboard = QApplication::focusWidget();
      EXPECT_NE(keyboard, p.ui->prompt);
      EXPECT_TRUE(keyboard == nullptr || keyboard->isVisible()) << keyboard->metaObject()->className();
      EXPECT_TRUE(p.ui->settingsOpen());
      EXPECT_TRUE(p.idle(std::chrono::milliseconds(0))) << "no run started";
      EXPECT_EQ(p.chatRequests().size(), requests);
      EXPECT_EQ(entry->text(), "");
      EXPECT_EQ(composer->drafts->get(entry->draftKey()), "");
    }
  }
}

// Tab typed in the open model menu moves its keyboard focus to the next
// column, as Right does: MODEL, REASONING, then ACCOUNT again.
TEST(DesktopSettings, TabWalksTheModelMenusColumns) {
  Program p;
  ASSERT_TRUE(p.loadModels(
      {{{"id", Program::kModel}, {"supported_reasoning_efforts", {"low", "high"}}, {"default_reasoning_effort", "high"}}}));
  Program::tap(p.ui->model);
  ASSERT_EQ(p.sheets().size(), 1u);
  kit::Sheet* menu = p.sheets().back();
  ASSERT_TRUE(menu->menu());
  const struct {
    const char* column;
    QString firstRow;
    int active;
  } steps[] = {
      {"MODEL", Program::kModel, 0},
      {"REASONING", "Low", -1},
      {"ACCOUNT", "Fake", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.column);
    p.key(Qt::Key_Tab);
    ASSERT_TRUE(menu->isOpen());
    ASSERT_FALSE(menu->items.empty());
    EXPECT_EQ(menu->items.front()->text, step.firstRow);
    EXPECT_EQ(menu->active, step.active);
  }
  EXPECT_TRUE(menu->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == menu);
}

TEST(DesktopSettings, TheLastConnectionRemovedStaysRemovedAfterARestart) {
  Program p;
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
  Program::tap(p.row("Remove"));
  ASSERT_NE(p.sheetTitled("Remove connection?"), nullptr);
  Program::tap(p.row("Remove"));
  ASSERT_TRUE(p.ui->connectionsList.empty());
  EXPECT_TRUE(p.shows("No connection yet")) << p.visibleText().toStdString();
  EXPECT_EQ(p.saved()["connections"], core::OrderedJson::array());
  p.restart();
  EXPECT_TRUE(p.ui->connectionsList.empty());
  EXPECT_EQ(p.saved()["connections"], core::OrderedJson::array());
}

// A ChatGPT sign-out that ends after the user opened another editor leaves
// that editor (and its unsaved changes) alone.
TEST(DesktopSettings, ALateChatGPTRemovalLeavesTheEditorOpenNow) {
  Program p(nullptr, [](core::OrderedJson& state) {
    state["connections"].push_back({{"id", "gpt"},
                                    {"name", "ChatGPT"},
                                    {"provider", "openai"},
                                    {"authProfile", "p1"},
                                    {"enabled", true},
                                    {"allModels", true}});
  });
  auto* view = SettingsOf(*p.ui);
  ASSERT_NE(view, nullptr);
  std::atomic<bool> release{false};
  view->disconnect = [&](const core::Context&, const std::string&) -> core::Result<std::string> {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string();
  };
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  ASSERT_TRUE(p.shows("ChatGPT"));
  // The second "Edit" is ChatGPT's.
  std::vector<kit::TapRow*> edits;
  for (auto* r : p.ui->window->findChildren<kit::TapRow*>()) {
    if (r->isVisible() && r->text == "Edit") edits.push_back(r);
  }
  ASSERT_EQ(edits.size(), 2u);
  std::sort(edits.begin(), edits.end(), [](auto* a, auto* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
  Program::tap(edits[1]);
  Program::tap(p.row("Remove"));
  Program::tap(p.row("Remove"));
  // Meanwhile: back to the list, into Fake's editor, a change.
  Program::tap(p.row("Cancel"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
  QLineEdit* name = nullptr;
  for (auto* e : p.ui->window->findChildren<QLineEdit*>()) {
    if (e->isVisible() && e->text() == "Fake") name = e;
  }
  ASSERT_NE(name, nullptr);
  name->setFocus();
  QTest::keyClicks(name, "X");
  release = true;
  ASSERT_TRUE(WaitFor([&] { return p.ui->connectionsList.size() == 1; }));
  Settle();
  EXPECT_TRUE(name->isVisible());
  EXPECT_EQ(name->text(), "FakeX");
  EXPECT_EQ(view->frames.size(), 2u);
}

// A used settings file (chats on the sidebar): each row of the General page
// takes the height its texts need at the page's width, not the height of a
// narrow first pass, so rows stand close and the tool-permissions picker is
// on screen beside its description.
TEST(DesktopSettings, TheGeneralPagesRowsKeepTheirHeightWithAUsedSettingsFile) {
  Program p;
  for (int i = 0; i < 3; ++i) {
    p.fake.Enqueue(testkit::Reply::Text("ok"));
    p.send("hello");
    ASSERT_TRUE(p.idle());
  }
  p.restart();
  Program::tap(p.row("Settings"));
  Program::tap(p.row("General"));
  Settle();
  QWidget* page = SettingsOf(*p.ui)->shownContent();
  ASSERT_TRUE(page);
  auto rect = [&](QWidget* w) { return QRect(w->mapTo(p.ui->window, QPoint(0, 0)), w->size()); };
  int cards = 0;
  for (QObject* c : page->children()) {
    auto* card = qobject_cast<kit::Surface*>(c);
    if (!card || !card->isVisible()) continue;
    ++cards;
    EXPECT_LE(card->height(), int(std::ceil(card->minSize().height())) + 1) << "card at y " << rect(card).y();
  }
  EXPECT_GE(cards, 5);
  kit::TapRow* picker = p.row("Approval required");
  ASSERT_TRUE(picker);
  EXPECT_TRUE(p.ui->window->rect().contains(rect(picker))) << rect(picker).y();
}

}  // namespace
}  // namespace corvel::ui
