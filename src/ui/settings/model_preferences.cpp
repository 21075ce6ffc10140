// The preferences page of one model of a connection.
#include "ui/settings/pages.h"

#include <QMetaObject>
#include <QPlainTextEdit>

#include "agent/connections.h"
#include "ui/kit/picker.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"
#include "ui/shell/model_lists.h"

namespace corvel::ui {

namespace {

// The routing controls of an OpenRouter model: the upstream provider and
// the fallback switch, both written into the routing entry's JSON.
struct RoutingControls {
  // Guarded pointers turn null when Qt deletes their widget. The handlers of the picker and the
  // switch and the fetch task share this struct, so it can outlive the page, and rewrite() then
  // stops at its first test.
  QPointer<QPlainTextEdit> entry;
  QPointer<kit::Picker> provider;
  QPointer<Toggle> fallbacks;

  // Sets `order` and `allow_fallbacks` from the controls; other keys stay,
  // text that is no JSON object is replaced.
  void rewrite() {
    if (!entry || !provider || !fallbacks) return;
    // With exceptions off, bad text parses to a discarded value. For example, {"sort": "x"} with
    // "Automatic" picked and the switch on keeps "sort" and gains an empty "order" and
    // "allow_fallbacks" true.
    core::Json table = core::Json::parse(entry->toPlainText().toStdString(), nullptr, false);
    if (table.is_discarded() || !table.is_object()) table = core::Json::object();
    // The list is built anew and holds one name at most, so several names typed into "order" give
    // way to the picked one.
    table["order"] = core::Json::array();
    if (provider->Selected != "Automatic" && !provider->Selected.isEmpty()) {
      table["order"].push_back(provider->Selected.toStdString());
    }
    table["allow_fallbacks"] = fallbacks->on;
    entry->setPlainText(jsonEntryText(table));
  }
};

}  // namespace

// Edits one model's options on a new page and hands the result to `store`; the connection passed
// in is not changed. The JSON entries are the source of truth: save reads their text, and the
// picker and the switch count only through what rewrite() puts into the routing text.
void modelPreferencesEditor(SettingsView& view, const agent::Connection& work, const std::string& apiKey,
                            const agent::ModelChoice& choice,
                            std::function<void(const agent::ModelPreferences&)> store) {
  DesktopUI& ui = view.ui;
  agent::ModelPreferences prefs;
  if (auto it = work.ModelOptions.find(choice.ID); it != work.ModelOptions.end()) prefs = it->second;
  const bool router = work.Provider == "openrouter";
  // Built for each provider type; outside OpenRouter it is deleted again below, and its null
  // pointer tells the save handler to leave routing out.
  QPlainTextEdit* routing = jsonEntry(prefs.Provider);
  routing->setObjectName("routingEntry");
  QPlainTextEdit* parameters = jsonEntry(prefs.Parameters);
  parameters->setObjectName("parametersEntry");
  QString efforts = "Not advertised by this model.";
  if (!choice.Efforts.empty()) {
    efforts.clear();
    // Labels A and B with source S read "A, B (S)".
    for (const std::string& e : choice.Efforts) efforts += (efforts.isEmpty() ? "" : ", ") + Q(agent::EffortLabel(e));
    efforts += " (" + Q(choice.Source) + ")";
  }
  auto* status = new kit::StatusText("", 13, kit::colorMuted);
  status->center = true;
  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, Q(choice.Name), Q(work.Name), nullptr));
  page->add(card({settingRow("Identifier", Q(choice.ID), nullptr), settingRow("Reasoning effort", efforts, nullptr)}));
  if (router) {
    auto controls = std::make_shared<RoutingControls>();
    controls->entry = routing;
    auto* picker = new kit::Picker(ui.window, "Automatic provider routing", kit::rowField, nullptr);
    controls->provider = picker;
    picker->Options = {"Automatic"};
    picker->Selected = "Automatic";
    const core::Json* order =
        prefs.Provider.is_object() && prefs.Provider.contains("order") ? &prefs.Provider["order"] : nullptr;
    // The picker holds one name, so just the first entry of a stored list is shown; the full list
    // stays in the routing text until a control is used.
    if (order && order->is_array()) {
      if (auto names = agent::StringsFrom(*order); !names.empty()) {
        picker->Options.push_back(Q(names.front()));
        picker->Selected = Q(names.front());
      }
    }
    picker->refresh();
    // Fallbacks count as allowed when the key is absent or no boolean.
    bool allow = true;
    if (prefs.Provider.is_object()) {
      if (auto it = prefs.Provider.find("allow_fallbacks"); it != prefs.Provider.end() && it->is_boolean()) {
        allow = it->get<bool>();
      }
    }
    controls->fallbacks = new Toggle(allow);
    // Handlers only now: opening the page leaves the routing text as it is.
    picker->onChanged = [controls](const QString&) { controls->rewrite(); };
    controls->fallbacks->onChange = [controls](bool) { controls->rewrite(); };

    // The task gets values of its own: the connection, key and model id as they were when the page
    // was built.
    const agent::Connection copy = cloneConnection(work);
    const std::string model = choice.ID;
    QPointer<kit::StatusText> line(status);
    auto* fetch = PageButton(kit::rowSecondary, "Fetch providers", nullptr, [&view, &ui, copy, apiKey, model, controls, line] {
      QPointer<SettingsView> target(&view);
      const core::Context ctx = ui.ctx;
      agent::App* app = &ui.backend;
      view.startTask([app, ctx, copy, apiKey, model, controls, line, target] {
        auto names = app->UpstreamProviders(ctx, copy, apiKey, model);
        if (!target) return;
        // The widgets are touched in the queued call, which runs in the view's thread, not in the
        // task.
        QMetaObject::invokeMethod(
            target.data(),
            [names = std::move(names), controls, line] {
              if (!names) {
                if (line) line->setText(Q(names.error().Message()));
                return;
              }
              if (controls->provider) {
                // Only the choices change. The selected name and the routing text stay, so
                // fetching alone alters nothing that would be saved.
                controls->provider->Options = {"Automatic"};
                for (const std::string& n : *names) controls->provider->Options.push_back(Q(n));
              }
              if (line) line->setText(QString("%1 providers available.").arg(names->size()));
            },
            Qt::QueuedConnection);
      });
    });
    auto* upstream = new Box(false, 8);
    upstream->add(fetch);
    upstream->add(sized(picker->row(), 220));
    page->add(sectionTitle("Routing"));
    page->add(card({settingRow("Upstream provider", "Which provider OpenRouter sends this model's requests to.", upstream),
                    settingRow("Allow fallback providers", "", controls->fallbacks),
                    settingStack("Routing overrides (JSON)", "", routing)}));
  } else {
    // The entry was not added to a layout on this path, so nothing else would delete it.
    delete routing;
    routing = nullptr;
  }
  page->add(sectionTitle("Parameters"));
  page->add(card({settingStack("Request parameter overrides (JSON)",
                               "They replace the matching defaults of the connection. Save the connection afterwards "
                               "to apply them.",
                               parameters)}));
  page->addGap(16);

  auto* cancel = PageButton(kit::rowSecondary, "Cancel", nullptr, [&view] { view.back(); });
  auto* save = PageButton(kit::rowPrimary, "Save model settings", nullptr,
                          [&view, status, routing, parameters, store = std::move(store)] {
                            auto checked = requestParameters(parameters->toPlainText().toStdString());
                            if (!checked) {
                              status->setText(Q(checked.error().Message()));
                              return;
                            }
                            agent::ModelPreferences next;
                            // Blank text gives null and {} an empty object; both leave the
                            // parameters of `next` at their default.
                            if (checked->is_object() && !checked->empty()) next.Parameters = *checked;
                            if (routing) {
                              core::Json table =
                                  core::Json::parse(routing->toPlainText().toStdString(), nullptr, false);
                              if (table.is_discarded() || !table.is_object()) {
                                status->setText("Routing must be a JSON object.");
                                return;
                              }
                              if (!table.empty()) next.Provider = table;
                            }
                            // Reached only after both entries passed their tests. A failed test
                            // returns earlier with a message in the status line, and the page
                            // stays open.
                            if (store) store(next);
                            view.back();
                          });
  SettingsFrame frame;
  frame.content = page;
  frame.actions = {sized(status, 360), cancel, save};
  view.push(std::move(frame));
}

}  // namespace corvel::ui
