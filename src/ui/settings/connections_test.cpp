/*
 * Checks the start-up migration and offer, the effort and tier helpers, and what selecting or
 * showing a model does to the desktop. The cases build a SettingsDesktop, set its `ui` state
 * directly, call one function and compare the state afterwards. Command lookups are passed in as
 * lambdas, so the start-up results do not depend on what is installed. Later steps within a case
 * often build on the state left by earlier ones, so their order matters.
 */
#include "ui/settings/connections.h"

#include <gtest/gtest.h>

#include "ui/settings/model_controls.h"
#include "ui/settings/test_desktop.h"

namespace corvel::ui {
namespace {

using testing::Conn;
using testing::Model;
using testing::SettingsDesktop;

// The default connection "stale" matches no real one, so a test can tell that the migration has
// overwritten it.
SavedChat Chat(std::string provider, std::string base, std::string connection = "stale") {
  SavedChat chat;
  chat.Config.Provider = std::move(provider);
  chat.Config.BaseURL = std::move(base);
  chat.Config.ConnectionID = std::move(connection);
  chat.Config.Model = "m";
  return chat;
}

TEST(InitializeConnections, StartUpCases) {
  // These two replace the search of PATH: one finds every command, the other none.
  const auto found = [](const std::string&) { return true; };
  const auto missing = [](const std::string&) { return false; };
  {  // A fresh installation: nothing migrates and nothing is offered.
    SettingsDesktop d(false);
    InitializeConnections(*d.ui, false, found);
    EXPECT_TRUE(d.ui->connectionsList.empty());
    EXPECT_FALSE(d.ui->claudeOffered);
    EXPECT_EQ(d.ui->approvalMode, "approval");
  }
  {  // An old state: one connection per distinct provider and address.
    SettingsDesktop d(false);
    d.ui->cfg.Provider = "openrouter";
    d.ui->cfg.Model = "x";
    // The configuration and the first and third chats share provider "openrouter" and an empty
    // address, and the second chat differs. Three chats therefore end with two connections, the
    // configuration's own one first.
    d.ui->chats = {Chat("openrouter", ""), Chat("vllm", "http://gpu:8000/v1"), Chat("openrouter", "")};
    // A mode that is already set must survive; only an empty one becomes "approval".
    d.ui->approvalMode = "yolo";
    InitializeConnections(*d.ui, false, missing);
    ASSERT_EQ(d.ui->connectionsList.size(), 2u);
    const auto& router = d.ui->connectionsList[0];
    const auto& vllm = d.ui->connectionsList[1];
    EXPECT_EQ(router.Name, "OpenRouter");
    EXPECT_EQ(vllm.Name, "Local vLLM");
    EXPECT_EQ(vllm.BaseURL, "http://gpu:8000/v1");
    EXPECT_TRUE(vllm.Enabled && vllm.AllModels);
    EXPECT_EQ(router.ID.size(), 48u);
    EXPECT_EQ(d.ui->cfg.ConnectionID, router.ID);
    EXPECT_EQ(d.ui->chats[0].Config.ConnectionID, router.ID);
    EXPECT_EQ(d.ui->chats[1].Config.ConnectionID, vllm.ID);
    EXPECT_EQ(d.ui->chats[2].Config.ConnectionID, router.ID);
    EXPECT_EQ(d.ui->approvalMode, "yolo");
    EXPECT_FALSE(d.ui->claudeOffered);  // not installed: asked again next start
  }
  {  // A stored list: no migration, and the offer adds Claude Code once.
    SettingsDesktop d(false);
    d.ui->connectionsList = {Conn("a", "A")};
    d.ui->cfg.Model = "x";
    // With listStored true the model in cfg no longer triggers a migration, so "A" stays first and
    // the offer is appended behind it.
    InitializeConnections(*d.ui, true, found);
    ASSERT_EQ(d.ui->connectionsList.size(), 2u);
    const auto& cc = d.ui->connectionsList[1];
    EXPECT_EQ(cc.Name, "Claude Code");
    EXPECT_EQ(cc.Provider, "claudecode");
    EXPECT_EQ(cc.AuthProfile, cc.ID);
    EXPECT_EQ(cc.Models, (std::vector<std::string>{"opus", "sonnet", "fable", "haiku"}));
    EXPECT_FALSE(cc.AllModels);
    EXPECT_TRUE(d.ui->claudeOffered);
    // The second call returns early on claudeOffered, although the lookup would still find the
    // command.
    InitializeConnections(*d.ui, true, found);
    EXPECT_EQ(d.ui->connectionsList.size(), 2u);
  }
  {  // A disabled Claude Code connection makes the search unnecessary.
    SettingsDesktop d(false);
    auto cc = Conn("cc", "Mine", "claudecode");
    cc.Enabled = false;
    d.ui->connectionsList = {cc};
    bool searched = false;
    // The assignment is also the return value, so the lookup records that it was called and would
    // report the command as found.
    InitializeConnections(*d.ui, true, [&](const std::string&) { return searched = true; });
    EXPECT_FALSE(searched);
    EXPECT_TRUE(d.ui->claudeOffered);
    EXPECT_EQ(d.ui->connectionsList.size(), 1u);
  }
}

TEST(ModelEfforts, NearestAndTrailing) {
  // `fallback` becomes the model's DefaultEffort and `want` is the expected level.
  struct Case {
    std::string wanted, fallback;
    std::vector<std::string> levels;
    std::string want;
  };
  // In the first two rows the wanted level is not listed and a neighbour answers. The third has
  // neither a wanted level nor a default, so "medium" is the reference and "high" is nearer than
  // "minimal". The fourth measures from the default "low", and the last has no levels to choose
  // from.
  for (const Case& c : std::vector<Case>{
           {"high", "", {"low", "medium", "max"}, "medium"},
           {"xhigh", "", {"high", "max"}, "high"},
           {"", "", {"minimal", "high"}, "high"},
           {"", "low", {"minimal", "high"}, "minimal"},
           {"high", "", {}, ""},
       }) {
    auto m = Model("m", "M", c.levels);
    m.DefaultEffort = c.fallback;
    EXPECT_EQ(NearestModelEffort(c.wanted, m), c.want) << c.wanted;
  }
  auto fast = Model("m", "M", {"low", "high"}, {{"priority", "Fast", ""}});
  agent::Config cfg;
  cfg.Effort = "high";
  cfg.ServiceTier = "priority";
  // "high" gives the label "High", and the tier "priority" is shown by its name "Fast".
  EXPECT_EQ(ModelTrailing(fast, cfg), "High \u00b7 Fast");
  cfg.ServiceTier = "default";
  EXPECT_EQ(ModelTrailing(fast, cfg), "High");
  // An empty effort still adds a part, labelled "Default", because the model lists efforts. The
  // empty tier falls back to the model's default, which adds nothing here.
  cfg.Effort.clear();
  cfg.ServiceTier.clear();
  EXPECT_EQ(ModelTrailing(fast, cfg), "Default");
  // Without listed efforts or tiers there are no parts, so the text is empty.
  EXPECT_EQ(ModelTrailing(Model("p", "P"), cfg), "");
}

TEST(SelectModel, BuildsTheNextRunsConfiguration) {
  SettingsDesktop d;
  auto conn = Conn("c", "Router", "openrouter");
  // The connection's values are the base and those under ModelOptions["m"] go on top: "order"
  // changes from "a" to "b", "sort" stays, and "seed" joins "temperature".
  conn.Routing = {{"order", {"a"}}, {"sort", "price"}};
  conn.Parameters = {{"temperature", 0.5}};
  conn.ModelOptions["m"] = agent::ModelPreferences{{{"order", {"b"}}}, {{"seed", 7}}};
  // The name of 40 characters is longer than the button shows, and the default tier "flex" must
  // not replace the explicit "default" set below.
  auto choice = Model("m", std::string(40, 'n'), {"low", "high"}, {{"flex", "Flex", ""}}, "flex");
  choice.Connection = conn;
  choice.ReasoningMode = "effort";

  d.ui->cfg.Provider = "compatible";
  d.ui->cfg.ConnectionID = "old";
  d.ui->cfg.Model = "before";
  d.ui->cfg.Effort = "medium";
  d.ui->cfg.ServiceTier = "default";
  d.ui->cfg.Session = "s1";
  d.ui->chats.push_back(SavedChat{});
  // Makes the added chat the open one, so the selection has to be written to its configuration as
  // well.
  d.ui->current = 0;
  SelectModel(*d.ui, choice);

  const agent::Config& cfg = d.ui->cfg;
  EXPECT_EQ(cfg.ConnectionID, "c");
  EXPECT_EQ(cfg.Provider, "openrouter");
  EXPECT_EQ(cfg.Model, "m");
  EXPECT_EQ(cfg.ReasoningMode, "effort");
  EXPECT_EQ(cfg.Effort, "low");  // nearer to medium than high, listed first
  EXPECT_EQ(cfg.ServiceTier, "default");
  EXPECT_EQ(cfg.Routing, (core::Json{{"order", {"b"}}, {"sort", "price"}}));
  EXPECT_EQ(cfg.Parameters, (core::Json{{"temperature", 0.5}, {"seed", 7}}));
  EXPECT_EQ(cfg.Workspace, d.ws.path());
  EXPECT_EQ(cfg.Session, "s1");
  ASSERT_TRUE(cfg.RanWith);
  // RanWith describes the configuration from before the selection, not the model just chosen.
  EXPECT_EQ(cfg.RanWith->ConnectionID, "old");
  EXPECT_EQ(cfg.RanWith->Model, "before");
  EXPECT_EQ(d.ui->chats[0].Config.Model, "m");
  // The button keeps 32 of the 40 characters and ends with an ellipsis.
  EXPECT_EQ(d.ui->model->text, QString(32, 'n') + QString::fromUtf8("\u2026"));
  // No tier follows the effort, because the explicit "default" hides it.
  EXPECT_EQ(d.ui->model->trailing, "Low");
  // Editing the connection later does not reach the configuration.
  conn.Routing["order"] = {"z"};
  EXPECT_EQ(d.ui->cfg.Routing["order"], core::Json({"b"}));

  // An unlisted tier is dropped; a Claude Code model is marked as one.
  auto cc = Model("opus", "Opus", {"medium"});
  cc.Connection = Conn("cc", "Claude", "claudecode");
  // The Opus choice is built without tiers, so "priority" cannot be carried over.
  d.ui->cfg.ServiceTier = "priority";
  SelectModel(*d.ui, cc);
  EXPECT_EQ(d.ui->cfg.ServiceTier, "");
  EXPECT_EQ(d.ui->model->text, QString::fromUtf8("Opus \u00b7 Claude Code"));
  // A second selection does not overwrite RanWith with "m", the model that was selected in
  // between.
  EXPECT_EQ(d.ui->cfg.RanWith->Model, "before");  // kept from before
}

TEST(SelectModel, AChatWithoutALastRunRemembersItsModel) {
  SettingsDesktop d;
  d.ui->cfg.Provider = "claudecode";
  d.ui->cfg.ConnectionID = "cc";
  d.ui->cfg.AuthProfile = "p";
  d.ui->cfg.Model = "sonnet";
  auto next = Model("m", "M");
  next.Connection = Conn("c", "C");
  SelectModel(*d.ui, next);
  ASSERT_TRUE(d.ui->cfg.RanWith);
  // Provider, connection and sign-in profile come from the configuration that was current before
  // the selection.
  EXPECT_EQ(*d.ui->cfg.RanWith, (agent::RunIdentity{"claudecode", "cc", "p", ""}));
}

TEST(ShowChatModel, SelectsAKnownModelAndWaitsForALoadOtherwise) {
  SettingsDesktop d;
  d.ui->connectionsList = {Conn("a", "A")};
  d.catalogue["a"] = {Model("m1", "One"), Model("m2", "Two", {"low", "high"})};
  // The load fills the menu from the catalogue; without it ShowChatModel would not know "m2".
  ASSERT_TRUE(d.Load());
  d.ui->cfg.ConnectionID = "a";
  d.ui->cfg.Model = "m2";
  d.ui->cfg.Effort = "high";
  ShowChatModel(*d.ui);
  // The menu entry joins the model's name and the connection's name, while the button shows the
  // model's name alone.
  EXPECT_EQ(d.ui->models->menu.select, "Two \u00b7 A");
  EXPECT_EQ(d.ui->model->text, "Two");
  EXPECT_EQ(d.ui->model->trailing, "High");

  // Unknown while a load runs: nothing happens until it ends.
  d.ui->cfg.Model = "m3";
  d.ui->modelsLoading = true;
  // The counter tells whether ShowChatModel has started another load.
  const auto loads = d.ui->models->modelLoad;
  ShowChatModel(*d.ui);
  EXPECT_EQ(d.ui->models->modelLoad, loads);
  d.ui->modelsLoading = false;
  ShowChatModel(*d.ui);
  // With the flag cleared, the same unknown model starts exactly one load.
  EXPECT_EQ(d.ui->models->modelLoad, loads + 1);
}

}  // namespace
}  // namespace corvel::ui
