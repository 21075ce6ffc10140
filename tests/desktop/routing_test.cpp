// OpenRouter routing as a user sets it: the connection's routing JSON in
// the connection editor, a model's upstream provider and fallback switch on
// its preferences page, the check on save, and what then reaches the model.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <algorithm>
#include <gtest/gtest.h>

#include "desktop/program.h"
#include "kit/scoped_env.h"
#include "ui/kit/picker.h"
#include "ui/settings/page_kit.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;
using testkit::Reply;

// A start whose one connection is OpenRouter (its address is the fake's).
void RouterState(core::OrderedJson& state) {
  // Only these fields of the first connection change; whatever else the starting state holds for
  // it stays. The config block repeats the id, provider and address so that both places name the
  // same connection.
  state["connections"][0]["id"] = "router";
  state["connections"][0]["name"] = "Router";
  state["connections"][0]["provider"] = "openrouter";
  state["connections"][0]["baseURL"] = "https://openrouter.ai/api/v1";
  state["config"]["connectionId"] = "router";
  state["config"]["provider"] = "openrouter";
  state["config"]["baseURL"] = "https://openrouter.ai/api/v1";
}

// The connection editor and the model page both name their field "routingEntry", so visibility
// picks the one on screen. Null means none is visible, which the type change below relies on.
QPlainTextEdit* Entry(const Program& p, const char* name) {
  for (auto* e : p.ui->window->findChildren<QPlainTextEdit*>(name)) {
    if (e->isVisible()) return e;
  }
  return nullptr;
}

// The routing object the model was last sent (null: none).
core::Json LastProvider(const Program& p) {
  // No request and a request without the key both give JSON null, so a comparison with the wanted
  // object fails cleanly in either case.
  auto requests = p.chatRequests();
  if (requests.empty() || !requests.back().json.contains("provider")) return nullptr;
  return requests.back().json["provider"];
}

void OpenEditor(Program& p) {
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Connections"));
  Program::tap(p.row("Edit"));
}

TEST(DesktopRouting, TheConnectionsRoutingIsCheckedOnSaveReachesTheModelAndIsKept) {
  // Declared before the program, so the key is set when it starts and is still set while it is
  // torn down.
  testkit::ScopedEnv key("OPENROUTER_API_KEY", "router-key");
  Program p(nullptr, RouterState);
  OpenEditor(p);
  QPlainTextEdit* routing = Entry(p, "routingEntry");
  ASSERT_NE(routing, nullptr) << "an OpenRouter connection shows its routing";
  EXPECT_TRUE(p.shows("OpenRouter routing (JSON)"));
  EXPECT_EQ(routing->toPlainText(), "{}");

  // The first two parse but are not objects; the third is cut short and does not parse. The editor
  // has to stay open after each refusal, as the next round uses the same field and button.
  for (const char* bad : {"[]", "null", "{\"order\": "}) {
    routing->setPlainText(bad);
    Program::tap(p.row("Save connection"));
    EXPECT_TRUE(p.shows("Routing must be a JSON object.")) << bad;
    EXPECT_TRUE(p.ui->connectionsList.front().Routing.is_null()) << bad;
  }
  routing->setPlainText(R"({"order": ["deepinfra"], "sort": "price"})");
  Program::tap(p.row("Save connection"));
  const core::Json want = {{"order", {"deepinfra"}}, {"sort", "price"}};
  EXPECT_EQ(p.ui->connectionsList.front().Routing, want);
  EXPECT_TRUE(p.shows("Add connection")) << "the editor closed";

  Program::tap(p.row("Back to corvel"));
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  p.fake.Enqueue(Reply::Text("routed"));
  p.send("hi");
  ASSERT_TRUE(p.idle());
  EXPECT_EQ(LastProvider(p), want);

  // After the restart the list can only come from what was saved, not from the editor's memory.
  p.restart();
  ASSERT_FALSE(p.ui->connectionsList.empty());
  EXPECT_EQ(p.ui->connectionsList.front().Routing, want);

  // Another type drops the routing on save.
  OpenEditor(p);
  Program::tap(p.row("OpenRouter"));
  Program::tap(p.row("OpenAI-compatible API"));
  EXPECT_EQ(Entry(p, "routingEntry"), nullptr);
  EXPECT_FALSE(p.shows("OpenRouter routing (JSON)"));
  // The address entry is found by the text it holds, so this must run before anything else changes
  // that address.
  for (auto* e : p.ui->window->findChildren<QLineEdit*>()) {
    if (e->isVisible() && e->text().startsWith("https://openrouter.ai")) e->setText(QString::fromStdString(p.fake.BaseURL()));
  }
  Program::tap(p.row("Save connection"));
  EXPECT_EQ(p.ui->connectionsList.front().Provider, "compatible");
  EXPECT_TRUE(p.ui->connectionsList.front().Routing.is_null());
}

TEST(DesktopRouting, AModelsProviderIsFetchedChosenSavedAndShownAgain) {
  testkit::ScopedEnv key("OPENROUTER_API_KEY", "router-key");
  Program p(nullptr, RouterState);
  const std::string endpoints = std::string("/v1/models/") + Program::kModel + "/endpoints";
  OpenEditor(p);
  Program::tap(p.row("Load models"));
  // The model rows appear only once the load has answered, so the tap on "Configure" has to wait
  // for one.
  ASSERT_TRUE(WaitFor([&] { return p.row("Configure") != nullptr; }));
  Program::tap(p.row("Configure"));
  ASSERT_TRUE(p.shows("Upstream provider")) << p.visibleText().toStdString();
  QPlainTextEdit* routing = Entry(p, "routingEntry");
  ASSERT_NE(routing, nullptr);
  EXPECT_EQ(routing->toPlainText(), "{}") << "opening the page writes nothing";
  kit::TapRow* picker = p.row("Automatic");
  ASSERT_NE(picker, nullptr);

  // A refused key: the service's error, and the picker keeps its options.
  p.fake.SetGetReply(Reply::Status(401, R"({"error":{"message":"No auth credentials found","code":401}})"), endpoints);
  Program::tap(p.row("Fetch providers"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("No auth credentials found"); })) << p.visibleText().toStdString();
  auto* providers = picker->findChild<kit::Picker*>();
  ASSERT_NE(providers, nullptr);
  EXPECT_EQ(providers->Options, QStringList{"Automatic"});

  // One endpoint has a tag, the other only a display name. The second is offered under a name made
  // from it: "Together AI" becomes "together-ai".
  p.fake.SetGetReply(
      Reply::Json({{"data", {{"endpoints", {{{"tag", "deepinfra/fp8"}}, {{"provider_name", "Together AI"}}}}}}}),
      endpoints);
  Program::tap(p.row("Fetch providers"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("2 providers available."); })) << p.visibleText().toStdString();
  EXPECT_EQ(routing->toPlainText(), "{}");
  Program::tap(picker);
  Program::tap(p.row("together-ai"));
  // Choosing a provider writes a one-element order and also spells out allow_fallbacks as true,
  // though the switch was not touched.
  EXPECT_EQ(routing->toPlainText(), jsonEntryText({{"allow_fallbacks", true}, {"order", {"together-ai"}}}));
  Toggle* fallbacks = nullptr;
  // The loop keeps the last visible toggle, so the fallback switch must be the last one showing on
  // this page.
  for (auto* t : p.ui->window->findChildren<Toggle*>()) {
    if (t->isVisible()) fallbacks = t;
  }
  ASSERT_NE(fallbacks, nullptr);
  EXPECT_TRUE(fallbacks->on) << "no stored value shows the switch on";
  QTest::mouseClick(fallbacks, Qt::LeftButton);
  Settle();
  const core::Json want = {{"allow_fallbacks", false}, {"order", {"together-ai"}}};
  EXPECT_EQ(core::Json::parse(routing->toPlainText().toStdString()), want);

  // Two saves in this order: the page's own first, then the connection's, after which the list is
  // expected to hold the model's options.
  Program::tap(p.row("Save model settings"));
  Program::tap(p.row("Save connection"));
  ASSERT_EQ(p.ui->connectionsList.front().ModelOptions.count(Program::kModel), 1u);
  EXPECT_EQ(p.ui->connectionsList.front().ModelOptions.at(Program::kModel).Provider, want);

  Program::tap(p.row("Back to corvel"));
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  p.fake.Enqueue(Reply::Text("routed"));
  p.send("hi");
  ASSERT_TRUE(p.idle());
  // The connection's own routing was never edited here, so this object comes from the model's
  // options.
  EXPECT_EQ(LastProvider(p), want);

  // The stored routing shows again as it was saved.
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Edit"));
  Program::tap(p.row("Load models"));
  ASSERT_TRUE(WaitFor([&] { return p.row("Configure") != nullptr; }));
  Program::tap(p.row("Configure"));
  // The stored provider is shown as the choice without another tap on "Fetch providers".
  ASSERT_NE(p.row("together-ai"), nullptr);
  // The page was opened anew, so the switch and the routing field are looked up again instead of
  // using the earlier pointers.
  fallbacks = nullptr;
  for (auto* t : p.ui->window->findChildren<Toggle*>()) {
    if (t->isVisible()) fallbacks = t;
  }
  ASSERT_NE(fallbacks, nullptr);
  EXPECT_FALSE(fallbacks->on);
  routing = Entry(p, "routingEntry");
  ASSERT_NE(routing, nullptr);
  EXPECT_EQ(routing->toPlainText(), jsonEntryText(want));
  Program::tap(p.row("together-ai"));
  Program::tap(p.row("Automatic"));
  // Going back to "Automatic" empties the order but keeps the key, and the fallback choice stays
  // false.
  EXPECT_EQ(core::Json::parse(routing->toPlainText().toStdString()),
            (core::Json{{"allow_fallbacks", false}, {"order", core::Json::array()}}));
}

}  // namespace
}  // namespace corvel::ui
