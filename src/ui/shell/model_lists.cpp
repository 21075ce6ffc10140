/*
 * Loads the models of the enabled connections in the background and turns them into the menu from
 * which the current model is chosen. refresh copies what it needs on the UI thread and starts a
 * load thread, which asks the connections in parallel and queues apply back to the UI thread.
 * apply drops a load that is no longer the newest, builds the menu and settles the current model,
 * through choose where an entry is to be picked. The asks work on copies and write separate slots,
 * so the record and the menu need no lock.
 */
#include "ui/shell/model_lists.h"

#include <QMetaObject>

#include "agent/app.h"
#include "agent/connections.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop_record.h"

namespace corvel::ui {

namespace {

// The first n characters (not bytes) of a UTF-8 text, and whether it was longer.
std::pair<std::string, bool> CutChars(const std::string& s, std::size_t n) {
  std::size_t chars = 0, at = 0;
  while (at < s.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    // The lead byte tells the length of the character: cutting "naïve" to 3 characters takes 4
    // bytes, as ï has two.
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // A text that ends inside a character can push `at` past its end.
  at = std::min(at, s.size());
  return {s.substr(0, at), at < s.size()};
}

}  // namespace

// Holds `app` by reference: it must outlive the lister and the copies that running loads keep.
ModelLister EngineModelLister(agent::App& app) {
  return [&app](const core::Context& ctx, const std::string& key,
                const agent::Connection& conn) -> core::Result<std::vector<ModelChoice>> {
    return app.ConnectionModels(ctx, conn, key);
  };
}

bool IsTimeout(const core::Error& err) {
  if (err.Is(core::ErrorKind::DeadlineExceeded)) return true;
  const std::string& m = err.Message();
  return err.Is(core::ErrorKind::Network) &&
         (m.find("timed out") != std::string::npos || m.find("timeout") != std::string::npos ||
          m.find("Timeout") != std::string::npos);
}

ModelMenu BuildModelMenu(const std::vector<agent::Connection>& connections, const std::vector<ModelSlot>& results,
                         const agent::Config& selected) {
  ModelMenu menu;
  // Slots match connections by index. refresh leaves a disabled connection's slot empty, so it
  // adds neither entries nor a reason.
  for (std::size_t i = 0; i < connections.size() && i < results.size(); ++i) {
    const agent::Connection& conn = connections[i];
    const ModelSlot& slot = results[i];
    if (slot.err) {
      menu.unavailable[conn.ID] = conn.Provider == "vllm" ? "Unavailable"
                                  : IsTimeout(*slot.err)  ? "Network timeout"
                                                          : "Models unavailable";
      continue;
    }
    for (const ModelChoice& choice : slot.choices) {
      if (!agent::Includes(conn, choice.ID)) continue;
      auto [name, longer] = CutChars(choice.Name, 38);
      std::string label = name + (longer ? "\u2026" : "") + " \u00b7 " + conn.Name;
      // Labels are map keys and must differ: a second "GPT · Work" in fourth place becomes "GPT ·
      // Work · 4".
      if (menu.choices.contains(label)) label += " \u00b7 " + std::to_string(menu.Options.size() + 1);
      menu.Options.push_back(label);
      menu.choices[label] = choice;
      menu.Details[label] = conn.Provider == "claudecode" ? "Runs in Claude Code's own harness \u00b7 " + choice.ID
                                                          : conn.Name + " \u00b7 " + choice.ID;
      if (conn.ID == selected.ConnectionID && choice.ID == selected.Model) menu.select = label;
    }
  }
  return menu;
}

ModelLists::ModelLists(DesktopRecord& ui, ModelLister lister) : QObject(&ui), lister(std::move(lister)), ui_(ui) {}

// The threads use `this` to queue their results, so they must end before the object does.
ModelLists::~ModelLists() {
  loads_.clear();  // joins
}

void ModelLists::refresh() {
  // Loads that finished are joined here; a running one finishes soon after
  // the root context ends.
  std::erase_if(loads_, [](const Load& l) { return l.done->load(); });
  // Makes earlier loads stale: apply compares its own number with this one.
  const std::uint64_t load = ++modelLoad;
  agent::Config selected = ui_.cfg;
  ui_.modelsLoading = true;
  std::vector<agent::Connection> connections = ui_.connectionsList;
  std::map<std::string, std::string> keys = ui_.keys;
  if (ui_.model) {
    ui_.model->SetText(QString::fromUtf8("Loading models\u2026"));
    ui_.model->SetTrailing("");
    ui_.model->Disable();
  }
  if (ui_.send) ui_.send->Disable();
  core::Context root = ui_.ctx;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, load, root, done, selected = std::move(selected), connections = std::move(connections),
                       keys = std::move(keys), lister = lister]() mutable {
    // Sized in advance and not resized while the asks run, so each writes its own element without
    // a lock.
    std::vector<ModelSlot> results(connections.size());
    {
      std::vector<std::jthread> asks;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!connections[i].Enabled) continue;
        // The captured locals outlive the asks, which are joined at the block's end; `i` changes
        // with the loop and is copied.
        asks.emplace_back([&, i] {
          const agent::Connection& conn = connections[i];
          auto it = keys.find(conn.ID);
          const std::string key = it == keys.end() ? std::string() : it->second;
          auto got = lister(root, key, conn);
          // A ChatGPT list that timed out gets exactly one more try.
          if (!got && conn.Provider == "openai" && IsTimeout(got.error()) && !root.Done()) got = lister(root, key, conn);
          if (got) {
            results[i].choices = std::move(*got);
          } else {
            results[i].err = got.error();
          }
        });
      }
    }  // every ask has stored its slot
    // Hands the results to the UI thread, since apply changes widgets and the record.
    QMetaObject::invokeMethod(
        this,
        [this, load, results = std::move(results), connections = std::move(connections),
         selected = std::move(selected)]() mutable {
          apply(load, std::move(results), std::move(connections), std::move(selected));
        },
        Qt::QueuedConnection);
    *done = true;
  });
  loads_.push_back(Load{std::move(done), std::move(thread)});
}

void ModelLists::apply(std::uint64_t load, std::vector<ModelSlot> results, std::vector<agent::Connection> connections,
                       agent::Config selected) {
  // A stale load returns before touching modelsLoading or the buttons, whose state belongs to the
  // newest load.
  if (ui_.ctx.Done() || load != modelLoad) return;
  ui_.modelsLoading = false;
  menu = BuildModelMenu(connections, results, selected);
  if (ui_.model) ui_.model->Enable();
  if (!menu.Options.empty()) {
    if (!menu.select.empty()) {
      choose(menu.select);
    } else if (menu.unavailable.contains(selected.ConnectionID) && !selected.Model.empty()) {
      // The chosen model's connection failed to list: a passing failure
      // keeps the chat on its model rather than moving it to another.
      if (ui_.model) ui_.model->SetText(QString::fromStdString(selected.Model));
    } else {
      // Also covers a selected connection that was removed or disabled: it has no reason in
      // `unavailable`, so the first entry takes over.
      choose(menu.Options.front());
    }
    if (ui_.send) ui_.send->Enable();
  } else {
    ui_.cfg.Model.clear();
    if (ui_.model) ui_.model->SetText("No model available");
  }
  ui_.phoneSettings();
  for (auto& applied : onApplied) applied();
}

void ModelLists::choose(const std::string& label) {
  auto it = menu.choices.find(label);
  if (it == menu.choices.end()) return;
  const ModelChoice& choice = it->second;
  // An installed `select` does the switch itself; only the mark in the menu is set here.
  if (select) {
    menu.select = label;
    select(choice);
    return;
  }
  // Takes over just the connection's fields and the model, leaving the rest of the configuration
  // as it was.
  auto rebind = [&](agent::Config& c) {
    agent::Config fresh = agent::ConfigOf(choice.Connection, c.Workspace);
    c.ConnectionID = fresh.ConnectionID;
    c.AuthProfile = fresh.AuthProfile;
    c.Provider = fresh.Provider;
    c.BaseURL = fresh.BaseURL;
    c.Routing = fresh.Routing;
    c.Parameters = fresh.Parameters;
    c.Model = choice.ID;
  };
  rebind(ui_.cfg);
  // The chat on screen holds its own configuration, so it must be switched along with `cfg`.
  if (ui_.current && *ui_.current < ui_.chats.size()) rebind(ui_.chats[*ui_.current].Config);
  menu.select = label;
  if (ui_.model) ui_.model->SetText(QString::fromStdString(label));
}

}  // namespace corvel::ui
