/*
 * Builds the connection list, the connection editor, the model page and the general, hooks and
 * instruction settings, each as a widget tree whose handlers act on the shared desktop state. The
 * connection editor works on a copy: handlers change `work`, free text stays in the entries, and
 * save() checks both, then replaces or appends the connection in the list. Slow calls run as tasks
 * that get copies of what they need and post their result to the view with a queued call, where
 * weak or guarded pointers drop late answers. The compaction switch and the preference text are
 * saved as soon as they change.
 */
#include "ui/settings/pages.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/connections.h"
#include "agent/endpoints.h"
#include "agent/user_hooks.h"
#include "agent/attachments.h"
#include "browser/engine.h"
#include "computeruse/session.h"
#include "platform/devlog.h"
#include "ui/kit/picker.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/connections.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"
#include "ui/shell/modal.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/pick_request.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {

namespace {



// The fields are set first and refresh() is called last, so the row is brought up to date once
// with all of them. Callers that change a field afterwards, such as `iconAfter` or `danger`, call
// refresh() again.
kit::TapRow* Button(kit::RowStyle style, const QString& text, const char* icon, std::function<void()> onTap,
                    float size = 14) {
  auto* row = new kit::TapRow;
  row->style = style;
  row->text = text;
  row->size = size;
  row->center = style == kit::rowSecondary || style == kit::rowPrimary;
  if (icon) row->icon = kit::icon(icon);
  row->onTap = std::move(onTap);
  row->refresh();
  return row;
}

// The connection types in the editor's order: name and provider key.
const std::vector<std::pair<QString, std::string>>& ConnectionTypes() {
  // Built once, at the first call. The names are what the picker shows and TypeKey() looks up; the
  // keys are what is stored in a connection's Provider.
  static const std::vector<std::pair<QString, std::string>> types = {
      {"Local vLLM", "vllm"},
      {"OpenRouter", "openrouter"},
      {"ChatGPT account", "openai"},
      {"OpenAI-compatible API", "compatible"},
      {"Claude Code", "claudecode"},
  };
  return types;
}

// Maps a shown name to its key, "OpenRouter" to "openrouter". The match is exact, and an unlisted
// name gives an empty key.
std::string TypeKey(const QString& name) {
  for (const auto& [n, key] : ConnectionTypes()) {
    if (n == name) return key;
  }
  return {};
}

// The removal itself: a new list without the connection, its key gone.
void Remove(DesktopUI& ui, const std::string& id, const std::function<void()>& done) {
  // Keeps the order of the others. An unknown id removes nothing, but the list is still saved and
  // `done` still called.
  std::vector<agent::Connection> kept;
  for (const agent::Connection& c : ui.connectionsList) {
    if (c.ID != id) kept.push_back(c);
  }
  ui.connectionsList = std::move(kept);
  ui.keys.erase(id);
  ui.save();
  if (ui.models) ui.models->refresh();
  // Last, so that a page built by the callback reads the shortened list.
  if (done) done();
}

// The state of one open connection editor.
struct Editor : std::enable_shared_from_this<Editor> {
  SettingsView* view = nullptr;
  // `given` is the connection as it was opened and is what a removal uses. `work` takes the edits.
  // `baseline` is a copy of `work` made once the page is built, which guard() compares to find
  // changes.
  agent::Connection given, work, baseline;
  bool exists = false;
  // Raised by every catalogue load, type change and leave: an answer
  // counts only while its generation is current.
  int generation = 0;
  // Empty until a load succeeds and emptied by a change of type, as the models belong to the
  // service they came from.
  std::vector<agent::ModelChoice> catalogue;
  // The widget pointers are null until connectionEditor() fills them. Methods that may run while
  // the page is still being put together test for this.
  Toggle* allModels = nullptr;
  QLineEdit* search = nullptr;
  Holder* rowsArea = nullptr;
  QLineEdit *name = nullptr, *url = nullptr, *key = nullptr;
  QPlainTextEdit* routing = nullptr;
  QPlainTextEdit* parameters = nullptr;
  Holder* advanced = nullptr;
  kit::Picker* type = nullptr;
  QWidget *apiCard = nullptr, *accountCard = nullptr, *claudeCard = nullptr;
  Label* status = nullptr;
  // The entries' texts at opening, in the order of texts(). Typed text reaches `work` only in
  // save(), so comparing `work` alone would miss it.
  std::vector<QString> snapshot;
  kit::FlowText* signedIn = nullptr;
  kit::TapRow* signInButton = nullptr;
  kit::TapRow* signInLink = nullptr;
  QString signInAddress;
  std::optional<core::Context> signIn;  // the running sign-in's context
  // The step of the open "Unsaved changes" question, while it is up.
  std::shared_ptr<std::function<void()>> pendingLeave;

  void showAccount(const std::string& email) {
    kit::Span span;
    span.text = email.empty() ? "Not signed in." : email;
    signedIn->spans = {span};
    signedIn->spansChanged();
  }

  // "Continue with ChatGPT": a browser sign-in of up to five minutes.
  void startSignIn() {
    // At most one sign-in is live: an earlier one is cancelled before its context is replaced.
    if (signIn) signIn->Cancel();
    const core::Context ctx = view->ui.ctx.WithTimeout(std::chrono::seconds(300));
    signIn = ctx;
    signInButton->Disable();
    setStatus(QString::fromUtf8("Preparing sign-in\u2026"));
    // The task gets copies of the functions and the profile, so it needs the editor only to show
    // results, and then through a weak pointer.
    auto begin = view->beginSignIn;
    auto email = view->accountEmail;
    const std::string profile = work.AuthProfile;
    QPointer<SettingsView> target(view);
    std::weak_ptr<Editor> self = weak_from_this();
    auto post = [target](std::function<void()> fn) {
      // The task changes widgets only through this: the change is queued for the view's thread,
      // and dropped if the view is gone.
      if (target) QMetaObject::invokeMethod(target.data(), std::move(fn), Qt::QueuedConnection);
    };
    view->startTask([begin, email, profile, ctx, self, post] {
      auto started = begin(ctx, profile);
      if (!started) {
        post([self, err = started.error().Message()] {
          if (auto ed = self.lock()) {
            ed->signInButton->Enable();
            ed->setStatus(Q(err));
          }
        });
        ctx.Cancel();
        return;
      }
      // The address must be shown before the wait below, because the result comes only after the
      // user has opened the link and authorized.
      post([self, url = started->url] {
        if (auto ed = self.lock()) {
          ed->signInAddress = Q(url);
          ed->signInLink->show();
          ed->setStatus("Open the link, authorize corvel, then return here.");
        }
      });
      // Waits for the result or the end of the context. No value means the wait ended first, by
      // timeout, cancel or a sign-in that ended without a result; a value may still carry an
      // error; otherwise `failure` stays empty, which stands for success.
      std::optional<core::Status> outcome = started->result->Receive(ctx);
      std::string failure;
      if (!outcome) {
        failure = ctx.Err() ? ctx.Err()->Message() : std::string("The sign-in ended.");
      } else if (!*outcome) {
        failure = outcome->error().Message();
      }
      std::optional<std::string> address;
      if (failure.empty()) {
        // A failed lookup does not undo the sign-in: `address` stays empty and the account line
        // keeps its text.
        if (auto got = email(profile)) address = *got;
      }
      post([self, failure, address] {
        auto ed = self.lock();
        if (!ed) return;
        // Both endings free the button and hide the link; the success texts come after the return
        // for a failure.
        ed->signInButton->Enable();
        ed->signInLink->hide();
        if (!failure.empty()) {
          ed->setStatus(Q(failure));
          return;
        }
        ed->setStatus("Account connected. Load its models to choose which ones to show.");
        if (address) ed->showAccount(*address);
      });
      // The context is cancelled on both ways out of the task, which ends it before its five
      // minutes are over.
      ctx.Cancel();
    });
  }

  // What guard() compares with `snapshot`. The model search is left out, so typing there does not
  // count as a change.
  std::vector<QString> texts() const {
    return {name->text(), url->text(), key->text(), routing->toPlainText(), parameters->toPlainText()};
  }
  void setStatus(const QString& text) { status->setText(text); }

  // Follows a new type through the page: the matching access card, the address, the model choices
  // and the advanced entries. Called with the present type it resets no model choice, so it also
  // suits the setup of an existing connection's page.
  void typeChanged(const QString& typeName) {
    const std::string old = work.Provider;
    work.Provider = TypeKey(typeName);
    apiCard->setVisible(work.Provider != "openai" && work.Provider != "claudecode");
    accountCard->setVisible(work.Provider == "openai");
    claudeCard->setVisible(work.Provider == "claudecode");
    if (work.Provider == "openrouter") {
      // OpenRouter has one fixed address, so the entry is filled and locked; the other types
      // unlock it.
      url->setText(Q(std::string(agent::kOpenRouterBaseURL)));
      url->setEnabled(false);
    } else {
      url->setEnabled(true);
    }
    // Only a switch to vLLM fills in the local default. A saved vLLM connection enters with `old`
    // equal to "vllm" and keeps its own address.
    if (work.Provider == "vllm" && old != "vllm") url->setText("http://localhost:8000/v1");
    if (work.Provider != old) {
      // A load still running for the old type now carries an outdated number, and its answer is
      // dropped.
      ++generation;
      catalogue.clear();
      work.Models.clear();
      work.ModelOptions.clear();
      work.AllModels = true;
      if (allModels) {
        // The fields are set directly, so the switch jumps instead of sliding. `on` and `at` must
        // change together, or the knob would be painted at the old side.
        allModels->on = true;
        allModels->at = 1;
        allModels->update();
      }
      rebuildRows();
    }
    rebuildAdvanced();
  }

  // The routing entry (OpenRouter only) and the parameter entry; both keep
  // their texts across rebuilds.
  void rebuildAdvanced() {
    if (!advanced) return;
    // The entries wait in the holder while the old card goes; the routing
    // entry stays there, hidden, for other types.
    for (QWidget* entry : {static_cast<QWidget*>(routing), static_cast<QWidget*>(parameters)}) {
      entry->hide();
      entry->setParent(advanced);
    }
    std::vector<QWidget*> rows;
    if (work.Provider == "openrouter") {
      rows.push_back(settingStack("OpenRouter routing (JSON)",
                                  "Provider order, fallbacks and the other routing options, for every model of this "
                                  "connection.",
                                  routing));
    }
    rows.push_back(settingStack("Request parameters (JSON)",
                                "For instance temperature, top_p, max_tokens, seed, chat_template_kwargs. The model, "
                                "the tools and streaming are corvel's own.",
                                parameters));
    advanced->set(card(rows));
    // Hidden above before the move, the entry would stay invisible in the new card without this.
    parameters->show();
    routing->setVisible(work.Provider == "openrouter");
  }

  // The catalogue rows that match the search, at most 150, and a closing row.
  void rebuildRows() {
    if (!rowsArea) return;
    // Upper and lower case are treated alike and outer blanks ignored. The term is sought in name
    // and id joined by a space; an empty one matches every model.
    const QString wanted = search->text().trimmed().toLower();
    auto* box = new Box(true, 0);
    int matches = 0, shown = 0;
    for (const agent::ModelChoice& choice : catalogue) {
      if (!Q(choice.Name + " " + choice.ID).toLower().contains(wanted)) continue;
      // Counted beyond the limit as well, for the closing row: 400 matches show 150 rows and "250
      // more".
      ++matches;
      if (shown == 150) continue;
      // Increments after the test, so the first row has no rule above it.
      if (shown++ > 0) {
        auto* rule = new Rect(kit::Opaque(0x1E1E1E));
        rule->minimum = QSizeF(0, 1);
        box->add(new Padded(rule, Insets{0, 0, 16, 16}));
      }
      const std::string id = choice.ID;
      const bool on = work.AllModels || std::ranges::find(work.Models, id) != work.Models.end();
      // Rows keep the editor by weak pointer and the model by value, as the catalogue can be
      // replaced while they exist.
      auto* toggle = new Toggle(on, [self = weak_from_this(), id](bool state) {
        if (auto ed = self.lock()) ed->modelSwitched(id, state);
      });
      auto* configure = Button(kit::rowCompact, "Configure", "chevron-right",
                               [self = weak_from_this(), choice] {
                                 if (auto ed = self.lock()) ed->configure(choice);
                               },
                               13);
      configure->iconAfter = true;
      configure->refresh();
      box->add(new Padded(new Border(nullptr, nullptr, new Center(toggle), configure,
                                     new Padded(new FitLabel(Q(choice.Name), kit::Opaque(0xF4F4F4), 13.5f),
                                                Insets{0, 0, 12, 8})),
                          Insets{8, 8, 16, 12}));
    }
    // An empty catalogue is told apart from a search without a match, since the first calls for a
    // load and the second for another search term.
    if (catalogue.empty()) {
      box->add(settingRow("No catalog loaded",
                          "Load the models to choose which ones to show and to configure them one by one.", nullptr));
    } else if (matches == 0) {
      box->add(settingRow("No model matches", "", nullptr));
    } else if (matches > shown) {
      box->add(settingRow(QString("%1 more").arg(matches - shown), "Search to narrow the list.", nullptr));
    }
    rowsArea->set(box);
  }

  // The model's preferences page; its save lands in the working copy.
  void configure(const agent::ModelChoice& choice) {
    const std::string id = choice.ID;
    // Takes the key as typed, saved or not. The stored preferences go into `work` by model id, so
    // they reach the connection list only when the connection itself is saved.
    modelPreferencesEditor(*view, work, key->text().toStdString(), choice,
                           [self = weak_from_this(), id](const agent::ModelPreferences& p) {
      if (auto ed = self.lock()) ed->work.ModelOptions[id] = p;
    });
  }

  // Leaving "show every model" must first write out the full list. With a, b and c loaded and b
  // switched off, Models becomes a, b, c and then a, c; without that step it would not name the
  // other two, and they would go off as well.
  void modelSwitched(const std::string& id, bool on) {
    if (work.AllModels) {
      work.Models.clear();
      for (const auto& c : catalogue) work.Models.push_back(c.ID);
      work.AllModels = false;
      allModels->on = false;
      allModels->at = 0;
      allModels->update();
    }
    // Removing first keeps an id from being listed twice. A model switched on again moves to the
    // end.
    std::erase(work.Models, id);
    if (on) work.Models.push_back(id);
  }

  // Asks the service for its models with the address and key as typed, not as last saved. Each
  // press takes a new generation, so with two loads running only the later one may fill the list,
  // whichever answers first.
  void loadModels() {
    DesktopUI& ui = view->ui;
    const int mine = ++generation;
    agent::Connection copy = work;
    copy.BaseURL = url->text().trimmed().toStdString();
    const std::string apiKey = key->text().toStdString();
    setStatus(QString::fromUtf8("Loading the model catalog\u2026"));
    ModelLister lister = ui.models ? ui.models->lister : ModelLister();
    if (!lister) return;
    const core::Context ctx = ui.ctx;
    QPointer<SettingsView> target(view);
    std::weak_ptr<Editor> self = weak_from_this();
    view->startTask([lister, ctx, copy, apiKey, target, self, mine] {
      auto answer = lister(ctx, apiKey, copy);
      if (!target) return;
      QMetaObject::invokeMethod(
          target.data(),
          [self, mine, answer = std::move(answer)] {
            auto ed = self.lock();
            if (!ed || ed->generation != mine) return;
            if (!answer) {
              ed->setStatus(Q(answer.error().Message()));
              return;
            }
            ed->catalogue = *answer;
            ed->rebuildRows();
            ed->setStatus(QString("%1 models loaded.").arg(answer->size()));
          },
          Qt::QueuedConnection);
    });
  }

  // Checks, then writes. Name, parameters and routing are tested before `work` takes the texts;
  // the endpoint test needs the new values in `work`, so a refusal there leaves them in it, while
  // the list and the keys stay as they were. Each refusal sets the status text and returns false,
  // and the callers then keep the page open.
  bool save() {
    DesktopUI& ui = view->ui;
    const QString trimmed = name->text().trimmed();
    if (trimmed.isEmpty()) {
      setStatus("Enter a connection name.");
      return false;
    }
    auto checked = requestParameters(parameters->toPlainText().toStdString());
    if (!checked) {
      setStatus(Q(checked.error().Message()));
      return false;
    }
    core::Json params = *checked;
    // {} is stored as null, the same as blank text, so both mean "no overrides".
    if (params.is_object() && params.empty()) params = core::Json();
    // Stays null for the other types, so hidden routing text is not stored with them.
    core::Json table;
    if (work.Provider == "openrouter") {
      table = core::Json::parse(routing->toPlainText().toStdString(), nullptr, false);
      if (table.is_discarded() || !table.is_object()) {
        setStatus("Routing must be a JSON object.");
        return false;
      }
      if (table.empty()) table = core::Json();
    }
    work.Name = trimmed.toStdString();
    work.BaseURL = url->text().trimmed().toStdString();
    work.Routing = table;
    work.Parameters = params;
    if (work.Provider != "openai" && work.Provider != "claudecode") {
      // The endpoint is built only as a test of the settings; its value is not used. ChatGPT and
      // Claude Code connections show no address entry and skip the test.
      agent::Config cfg = agent::ConfigOf(work, "");
      cfg.APIKey = key->text().toStdString();
      if (auto ep = agent::Endpoint(cfg); !ep) {
        setStatus(Q(ep.error().Message()));
        return false;
      }
    }
    // The list gets a copy of its own, so later edits in `work` cannot reach it.
    agent::Connection copy = cloneConnection(work);
    // A known id is replaced in place and keeps its position; a new one goes to the end.
    auto it = std::ranges::find_if(ui.connectionsList, [&](const agent::Connection& c) { return c.ID == copy.ID; });
    if (it != ui.connectionsList.end()) {
      *it = copy;
    } else {
      ui.connectionsList.push_back(copy);
    }
    // The key is filed by connection id beside the list, not put into `work`; blank text is stored
    // as an empty key.
    ui.keys[work.ID] = key->text().toStdString();
    platform::Devf("ui", "connection \"{}\" saved", work.Name);
    ui.save();
    if (ui.models) ui.models->refresh();
    return true;
  }

  // Called with the step that leaves the page. Runs it at once when nothing changed; otherwise
  // asks, and the answer decides: "Go back" drops the step, "Discard" runs it, "Save" runs it only
  // when save() succeeds.
  void guard(std::function<void()> step) {
    if (work == baseline && texts() == snapshot) {
      step();
      return;
    }
    // While the question is up, another leave (a phone opening a chat)
    // asks no second one: its step replaces the waiting one.
    if (pendingLeave) {
      *pendingLeave = std::move(step);
      return;
    }
    // The step sits in a shared cell, so the buttons run whichever step was put there last.
    auto next = std::make_shared<std::function<void()>>(std::move(step));
    pendingLeave = next;
    std::weak_ptr<Editor> weak = weak_from_this();
    auto answered = [weak, next] {
      // Clears only the question this cell belongs to; a newer one stays pending.
      if (auto ed = weak.lock(); ed && ed->pendingLeave == next) ed->pendingLeave.reset();
    };
    DesktopUI& ui = view->ui;
    auto sheet = std::make_shared<ModalSheet*>(nullptr);
    auto close = [sheet, answered] {
      // The question is marked as answered before the step runs, so a step that comes back to
      // guard() asks anew instead of waiting in a closed dialog.
      answered();
      if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
    };
    auto* goBack = Button(kit::rowSecondary, "Go back", nullptr, close);
    auto* discard = Button(kit::rowSecondary, "Discard", nullptr, [close, next] {
      close();
      const auto step = *next;
      step();
    });
    discard->danger = true;
    discard->refresh();
    auto* keep = Button(kit::rowPrimary, "Save", nullptr, [this, close, next] {
      close();
      const auto step = *next;
      // After a refused save the editor stays, with the reason in its status line.
      if (save()) step();
    });
    *sheet = ui.modal("Unsaved changes",
                      noticeContent("Save your choices to keep them. Do you want to discard your changes?"), answered,
                      {goBack, discard, keep}, 520);
  }
};

}  // namespace

// Reads the override text for the connection editor and the model page. Blank text gives null and
// "{}" an empty object, and the callers treat both as no overrides. Otherwise the result is an
// object without the reserved names, or a failure whose message goes to the status line.
core::Result<core::Json> requestParameters(const std::string& text) {
  if (QString::fromStdString(text).trimmed().isEmpty()) return core::Json();
  core::Json table;
  // Parsed with exceptions, unlike the routing text, because the parser's message is shown to the
  // user.
  try {
    table = core::Json::parse(text);
  } catch (const core::Json::exception& e) {
    return core::Failure(std::string("Invalid JSON object: ") + e.what());
  }
  // Typed null is refused here, so a null result stands for blank text only.
  if (table.is_null()) return core::Failure("Expected a JSON object");
  if (!table.is_object()) {
    // [1] fails with "cannot read a JSON array as an object".
    return core::Failure(std::string("Invalid JSON object: cannot read a JSON ") + table.type_name() +
                         " as an object");
  }
  // Only top-level names are tested: {"model": 1} is refused, {"extra": {"model": 1}} passes.
  for (const char* key : {"model", "messages", "input", "instructions", "tools", "tool_choice", "stream", "store",
                          "reasoning", "reasoning_effort", "provider"}) {
    if (table.contains(key)) return core::Failure(std::string(key) + " is managed by corvel; use its dedicated setting");
  }
  return table;
}

// Asks first and acts on the action button alone. The sheet is dismissed before `onConfirm` runs,
// so a notice or second dialog opened by it does not meet the question still up.
void Confirm(DesktopUI& ui, const QString& title, const QString& text, const QString& action,
             std::function<void()> onConfirm) {
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  auto* cancel = Button(kit::rowSecondary, "Cancel", nullptr, [sheet] {
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
  });
  auto* go = Button(kit::rowPrimary, action, nullptr, [sheet, onConfirm = std::move(onConfirm)] {
    // The copy is made before dismissing, which may destroy the button and the handler that owns
    // `onConfirm`.
    auto run = onConfirm;
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
    if (run) run();
  });
  *sheet = ui.modal(title, noticeContent(text), nullptr, {cancel, go}, 420);
}

// --- Connections page --------------------------------------------------------------------

QWidget* connectionSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  auto* add = Button(kit::rowPrimary, "Add connection", "plus", [&view] { connectionEditor(view, NewConnection()); });
  auto* head = new Box(true, Pad());
  head->add(pageTitle(view, "Connections", "", new Center(add)));
  head->add(new Padded(WrapText("Connect several services and accounts at once. The models of every enabled "
                                "connection appear together in the composer.",
                                13, kit::colorMuted),
                       Insets{0, 10, 2, 0}));
  std::vector<QWidget*> rows;
  for (const agent::Connection& conn : ui.connectionsList) {
    const agent::Connection copy = conn;
    auto* toggle = new Toggle(conn.Enabled, [&ui, copy](bool on) {
      // Found by id at the time of the tap, since the list may have been replaced after the page
      // was built.
      for (agent::Connection& c : ui.connectionsList) {
        if (c.ID == copy.ID) c.Enabled = on;
      }
      platform::Devf("ui", "connection \"{}\" enabled {}", copy.Name, on);
      ui.save();
      if (ui.models) ui.models->refresh();
    });
    auto* edit = Button(kit::rowCompact, "Edit", "chevron-right", [&view, copy] { connectionEditor(view, copy); }, 13);
    edit->iconAfter = true;
    edit->refresh();
    auto* control = new Box(false, 14);
    control->add(new Center(toggle));
    control->add(edit);
    rows.push_back(settingRow(Q(conn.Name), Q(ProviderName(conn.Provider)), control));
  }
  if (rows.empty()) rows.push_back(settingRow("No connection yet", "Add one to get started.", nullptr));
  auto* page = new Box(true, Pad());
  page->add(head);
  page->add(card(rows));
  return page;
}

// Asks, then removes. A ChatGPT connection is disconnected first and removed only if that
// succeeds, so a failed sign-out leaves it in the list to try again; the other types go at once.
void removeConnection(SettingsView& view, const agent::Connection& conn, std::function<void()> done) {
  DesktopUI& ui = view.ui;
  const QString text = QString::fromUtf8("Remove \u201c") + Q(conn.Name) +
                       QString::fromUtf8("\u201d from corvel? Existing chats are kept. ChatGPT sessions will be "
                                         "disconnected.");
  Confirm(ui, "Remove connection?", text, "Remove", [&view, &ui, conn, done = std::move(done)] {
    if (conn.Provider != "openai") {
      Remove(ui, conn.ID, done);
      return;
    }
    const core::Context ctx = ui.ctx.WithTimeout(std::chrono::seconds(25));
    auto disconnect = view.disconnect;
    QPointer<SettingsView> target(&view);
    view.startTask([ctx, disconnect, target, &ui, conn, done] {
      // Runs in the task, limited to 25 seconds by the context; the list and the notices are left
      // to the queued call.
      core::Result<std::string> result = disconnect(ctx, conn.AuthProfile);
      ctx.Cancel();
      if (!target) return;
      QMetaObject::invokeMethod(
          target.data(),
          [&ui, conn, done, result = std::move(result)] {
            if (!result) {
              ui.notice("Unable to disconnect", Q(result.error().Message()));
              return;
            }
            Remove(ui, conn.ID, done);
            // A disconnect can succeed and still return text, which is shown; empty text shows
            // nothing more.
            if (!result->empty()) ui.notice("Account disconnected", Q(*result));
          },
          Qt::QueuedConnection);
    });
  });
}

// --- Connection editor -------------------------------------------------------------------

void connectionEditor(SettingsView& view, const agent::Connection& conn) {
  DesktopUI& ui = view.ui;
  // The handlers and the frame share ownership of the editor, so it lives as long as one of them
  // does. Model rows and tasks hold it weakly.
  auto ed = std::make_shared<Editor>();
  ed->view = &view;
  ed->given = conn;
  ed->work = cloneConnection(conn);
  // Decides between a new and a known connection: the title and the Remove card depend on it.
  ed->exists = std::ranges::any_of(ui.connectionsList, [&](const agent::Connection& c) { return c.ID == conn.ID; });

  ed->name = new QLineEdit(Q(conn.Name));
  ed->url = new QLineEdit(Q(conn.BaseURL));
  auto key = ui.keys.find(conn.ID);
  ed->key = new QLineEdit(key == ui.keys.end() ? QString() : Q(key->second));
  ed->key->setEchoMode(QLineEdit::Password);
  ed->key->setPlaceholderText("Kept in memory until corvel closes");
  // Writes into `work` at once, so guard() sees the change without a text comparison.
  auto* enabled = new Toggle(conn.Enabled, [ed](bool on) { ed->work.Enabled = on; });
  ed->type = new kit::Picker(ui.window, "Connection type", kit::rowField, nullptr);
  for (const auto& [name, k] : ConnectionTypes()) ed->type->Options.push_back(name);
  ed->routing = jsonEntry(conn.Routing);
  ed->routing->setObjectName("routingEntry");
  ed->parameters = jsonEntry(conn.Parameters);
  ed->parameters->setObjectName("parametersEntry");
  ed->advanced = new Holder;

  ed->apiCard = card({settingRow("API base URL", "The address of the service's /v1 API.", sized(ed->url, 340)),
                      settingRow("API key", "", sized(ed->key, 340))});
  ed->signedIn = WrapText("Not signed in.", 12.5f, kit::colorMuted);
  // Asked only for a ChatGPT connection; without an address the line keeps "Not signed in."
  if (conn.Provider == "openai") {
    if (auto email = view.accountEmail(conn.AuthProfile)) ed->showAccount(*email);
  }
  ed->signInButton = Button(kit::rowSecondary, "Continue with ChatGPT", nullptr, [ed] { ed->startSignIn(); });
  ed->signInLink = Button(kit::rowCompact, "Open sign-in in your browser", nullptr, [ed] {
    if (!ed->signInAddress.isEmpty()) kit::openLink(ed->signInAddress);
  });
  ed->signInLink->ink = kit::colorLink;
  ed->signInLink->refresh();
  ed->signInLink->hide();
  auto* signInBox = new Box(true, Pad());
  signInBox->add(ed->signedIn);
  auto* buttonRow = new Box(false, 0);
  buttonRow->add(ed->signInButton);
  buttonRow->addSpacer();
  signInBox->add(buttonRow);
  signInBox->add(ed->signInLink);
  ed->accountCard = card({settingStack(
      "ChatGPT account", "Uses your ChatGPT subscription, with a sign-in in your browser (OAuth with PKCE).",
      signInBox)});
  ed->claudeCard = card({settingRow(
      "Claude Code on this computer",
      "Uses the Claude Code installed here, unmodified, with its own sign-in (your Claude subscription), tools, "
      "permission rules, CLAUDE.md and MCP servers. The work runs in Claude Code's harness: corvel sends your "
      "messages, shows what it does and relays its permission requests. If a run is ever billed outside your "
      "subscription, corvel stops it.",
      nullptr)});
  // The three cards stay in the box together; typeChanged() shows the one that fits the type.
  auto* access = new Box(true, 0);
  access->add(ed->apiCard);
  access->add(ed->accountCard);
  access->add(ed->claudeCard);

  // Set before the selection below, and after the cards and entries it works on exist.
  ed->type->onChanged = [ed](const QString& name) { ed->typeChanged(name); };
  QString typeName = Q(ProviderName(conn.Provider));
  ed->type->SetSelected(typeName);

  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, ed->exists ? Q(conn.Name) : QString("New connection"), "Connections", nullptr));
  page->add(card({settingRow("Name", "As it appears in the settings.", sized(ed->name, 340)),
                  settingRow("Type", "", sized(ed->type->row(), 340)),
                  settingRow("Enabled", "Its models are offered in the composer.", enabled)}));
  page->add(sectionTitle("Access"));
  page->add(access);
  page->add(sectionTitle("Models"));
  ed->allModels = new Toggle(conn.AllModels, [ed](bool on) {
    ed->work.AllModels = on;
    // With every model shown, each row's switch is on, so the rows are built again. `Models` is
    // kept, and switching straight back restores the earlier choice.
    ed->rebuildRows();
  });
  ed->search = new QLineEdit;
  ed->search->setPlaceholderText(QString::fromUtf8("Search the models\u2026"));
  // The entry is also the receiver, so the connection ends when it is destroyed.
  QObject::connect(ed->search, &QLineEdit::textChanged, ed->search, [ed] { ed->rebuildRows(); });
  ed->rowsArea = new Holder;
  auto* modelCard = new Box(true, 0);
  modelCard->add(settingRow("Show every model", "Turn off to choose them one by one below.", ed->allModels));
  modelCard->add(settingRow("Catalog", "Ask the service which models it offers.",
                            Button(kit::rowSecondary, "Load models", nullptr, [ed] { ed->loadModels(); })));
  modelCard->add(new Padded(ed->search, Insets{10, 10, 16, 16}));
  modelCard->add(ed->rowsArea);
  // Needs the search entry and the holder, both made above.
  ed->rebuildRows();
  page->add(new kit::Surface(modelCard, kit::Opaque(0x1A1A1A), kit::Opaque(0x2A2A2A), 12, 0));
  page->add(sectionTitle("Advanced"));
  ed->rebuildAdvanced();
  page->add(ed->advanced);
  if (ed->exists) {
    auto* remove = Button(kit::rowSecondary, "Remove", "trash", [ed, page] {
      SettingsView* v = ed->view;
      // A removal may end after the user moved on (a ChatGPT sign-out takes
      // a while): only this editor, still on top, is finished by it; the
      // connection list shown in its place is built again.
      QPointer<QWidget> editorPage = page;
      // Works on the connection as opened, so unsaved edits, such as a new name, do not show in
      // the question.
      removeConnection(*v, ed->given, [v, editorPage] {
        if (editorPage && v->shownContent() == editorPage) {
          v->done();
        } else if (v->open && v->frames.size() == 1 && v->section == "Connections") {
          v->showNow("Connections");
        }
      });
    });
    remove->danger = true;
    remove->refresh();
    page->add(sectionTitle("Remove"));
    page->add(card({settingRow("Remove this connection", "Existing chats are kept. A ChatGPT account is signed out.",
                               remove)}));
  }
  page->addGap(16);

  // Taken after the page is complete. Choosing the type can fill the address entry, as for
  // OpenRouter, and an earlier snapshot would make an untouched page look changed.
  ed->baseline = cloneConnection(ed->work);
  ed->snapshot = ed->texts();
  ed->status = new Label("", kit::colorMuted, 13, false, true);
  auto* cancel = Button(kit::rowSecondary, "Cancel", nullptr, [&view] { view.back(); });
  auto* saveButton = Button(kit::rowPrimary, "Save connection", nullptr, [ed] {
    if (ed->save()) ed->view->done();
  });
  SettingsFrame frame;
  frame.content = page;
  frame.actions = {sized(ed->status, 360), cancel, saveButton};
  // Leaving goes through guard(), which gets the step to carry out and may hold it until the
  // question is answered.
  frame.beforeLeave = [ed](std::function<void()> step) { ed->guard(std::move(step)); };
  frame.leave = [ed] {
    // Outdates a running load and ends an open sign-in, whose answers have no page to go to.
    ++ed->generation;
    if (ed->signIn) ed->signIn->Cancel();
  };
  view.push(std::move(frame));
}

// --- Model preferences ------------------------------------------------------------------

namespace {

// The routing controls of an OpenRouter model: the upstream provider and
// the fallback switch, both written into the routing entry's JSON.
struct RoutingControls {
  // Null once their widgets are deleted, while the handlers and a late fetch answer may still hold
  // this struct.
  QPointer<QPlainTextEdit> entry;
  QPointer<kit::Picker> provider;
  QPointer<Toggle> fallbacks;

  // Sets `order` and `allow_fallbacks` from the controls; other keys stay,
  // text that is no JSON object is replaced.
  void rewrite() {
    if (!entry || !provider || !fallbacks) return;
    core::Json table = core::Json::parse(entry->toPlainText().toStdString(), nullptr, false);
    if (table.is_discarded() || !table.is_object()) table = core::Json::object();
    // An empty "order" stands for "Automatic"; picking P writes ["P"].
    table["order"] = core::Json::array();
    if (provider->Selected != "Automatic" && !provider->Selected.isEmpty()) {
      table["order"].push_back(provider->Selected.toStdString());
    }
    table["allow_fallbacks"] = fallbacks->on;
    // Replaces the whole text, so its formatting becomes the two-space form of jsonEntryText() and
    // the entry's undo history is reset.
    entry->setPlainText(jsonEntryText(table));
  }
};

}  // namespace

// Shows the stored options of one model and passes the edited ones to `store` on save. For
// OpenRouter, the picker and the switch are a second way to edit the routing text; what is saved
// is read from the text alone.
void modelPreferencesEditor(SettingsView& view, const agent::Connection& work, const std::string& apiKey,
                            const agent::ModelChoice& choice,
                            std::function<void(const agent::ModelPreferences&)> store) {
  DesktopUI& ui = view.ui;
  agent::ModelPreferences prefs;
  if (auto it = work.ModelOptions.find(choice.ID); it != work.ModelOptions.end()) prefs = it->second;
  const bool router = work.Provider == "openrouter";
  QPlainTextEdit* routing = jsonEntry(prefs.Provider);
  routing->setObjectName("routingEntry");
  QPlainTextEdit* parameters = jsonEntry(prefs.Parameters);
  parameters->setObjectName("parametersEntry");
  QString efforts = "Not advertised by this model.";
  if (!choice.Efforts.empty()) {
    efforts.clear();
    for (const std::string& e : choice.Efforts) efforts += (efforts.isEmpty() ? "" : ", ") + Q(agent::EffortLabel(e));
    efforts += " (" + Q(choice.Source) + ")";
  }
  auto* status = new Label("", kit::colorMuted, 13, false, true);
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
    if (order && order->is_array()) {
      // Only the first stored name fits the picker; it joins the choices even before a fetch, so
      // the selection is one of them.
      if (auto names = agent::StringsFrom(*order); !names.empty()) {
        picker->Options.push_back(Q(names.front()));
        picker->Selected = Q(names.front());
      }
    }
    picker->refresh();
    bool allow = true;
    if (prefs.Provider.is_object()) {
      // Takes the stored value only if it is a boolean; otherwise the switch starts on.
      if (auto it = prefs.Provider.find("allow_fallbacks"); it != prefs.Provider.end() && it->is_boolean()) {
        allow = it->get<bool>();
      }
    }
    controls->fallbacks = new Toggle(allow);
    // Handlers only now: opening the page leaves the routing text as it is.
    picker->onChanged = [controls](const QString&) { controls->rewrite(); };
    controls->fallbacks->onChange = [controls](bool) { controls->rewrite(); };

    const agent::Connection copy = cloneConnection(work);
    const std::string model = choice.ID;
    // The status line may be gone when the answer comes, so the task gets a guarded pointer.
    QPointer<Label> line(status);
    auto* fetch = Button(kit::rowSecondary, "Fetch providers", nullptr, [&view, &ui, copy, apiKey, model, controls, line] {
      QPointer<SettingsView> target(&view);
      const core::Context ctx = ui.ctx;
      agent::App* app = &ui.backend;
      view.startTask([app, ctx, copy, apiKey, model, controls, line, target] {
        auto names = app->UpstreamProviders(ctx, copy, apiKey, model);
        if (!target) return;
        QMetaObject::invokeMethod(
            target.data(),
            [names = std::move(names), controls, line] {
              if (!names) {
                if (line) line->setText(Q(names.error().Message()));
                return;
              }
              if (controls->provider) {
                // Rebuilt from "Automatic", so repeated fetches do not pile up names.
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
    delete routing;
    // The save handler captures this null and then leaves `next.Provider` unset.
    routing = nullptr;
  }
  page->add(sectionTitle("Parameters"));
  page->add(card({settingStack("Request parameter overrides (JSON)",
                               "They replace the matching defaults of the connection. Save the connection afterwards "
                               "to apply them.",
                               parameters)}));
  page->addGap(16);

  auto* cancel = Button(kit::rowSecondary, "Cancel", nullptr, [&view] { view.back(); });
  auto* save = Button(kit::rowPrimary, "Save model settings", nullptr,
                      [&view, status, routing, parameters, store = std::move(store)] {
                        auto checked = requestParameters(parameters->toPlainText().toStdString());
                        if (!checked) {
                          status->setText(Q(checked.error().Message()));
                          return;
                        }
                        agent::ModelPreferences next;
                        // An empty result is not copied, so clearing the text drops the model's
                        // earlier overrides: `next` starts blank and replaces them.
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
                        if (store) store(next);
                        view.back();
                      });
  SettingsFrame frame;
  frame.content = page;
  frame.actions = {sized(status, 360), cancel, save};
  view.push(std::move(frame));
}

// --- Hooks ---------------------------------------------------------------------------

namespace {

// The file a new hooks file starts from.
constexpr const char* kHooksTemplate =
    "{\n  \"hooks\": {\n    \"PreToolUse\": [],\n    \"PostToolUse\": [],\n    \"UserPromptSubmit\": [],\n"
    "    \"Stop\": []\n  }\n}\n";

// Edits the hooks file as text in a sheet. A read error ends here with a notice, so no empty
// editor can open over a file that could not be read.
void editHooks(SettingsView& view) {
  DesktopUI& ui = view.ui;
  auto text = agent::ReadHooks();
  if (!text) {
    ui.notice("Hooks", Q(text.error().Message()));
    return;
  }
  auto* example = WrapText("Example: {\"hooks\": {\"PostToolUse\": [{\"matcher\": \"edit_file|apply_patch\", \"hooks\": "
                           "[{\"type\": \"command\", \"command\": \"gofmt -w .\"}]}]}}",
                           13, kit::colorMuted);
  auto* entry = new QPlainTextEdit;
  entry->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  entry->setLineWrapMode(QPlainTextEdit::NoWrap);
  entry->setPlainText(Q(*text));
  entry->setMinimumHeight(360);
  auto* status = WrapText("", 13, kit::colorMuted);
  auto* content = new Border(example, status, nullptr, nullptr, entry);
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  auto* cancel = Button(kit::rowSecondary, "Cancel", nullptr, [sheet] {
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
  });
  auto* save = Button(kit::rowPrimary, "Save", nullptr, [&view, sheet, entry, status] {
    // A refused text keeps the sheet open, with the reason below the entry.
    if (auto saved = agent::SaveHooks(entry->toPlainText().toStdString()); !saved) {
      kit::Span span;
      span.text = saved.error().Message();
      status->spans = {span};
      status->spansChanged();
      return;
    }
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
    // The General page shows the number of hooks, which hooksRow() reads while building, so it is
    // built again.
    if (view.open && view.section == "General") view.show("General");
  });
  *sheet = ui.modal("Hooks", content, nullptr, {cancel, save}, 640);
}

QWidget* hooksRow(SettingsView& view) {
  const std::string path = agent::HooksPath();
  const QString description =
      QString("Your commands around the agent's work, in Claude Code's format: PreToolUse (exit code 2 blocks the "
              "tool), PostToolUse, UserPromptSubmit and Stop. They apply to corvel's own agent (Claude Code has its "
              "own hooks). %1 configured, in %2.")
          .arg(agent::HookCount())
          .arg(Q(path));
  auto* controls = new Box(false, Pad());
  controls->add(Button(kit::rowSecondary, "Edit", nullptr, [&view] { editHooks(view); }));
  controls->add(Button(kit::rowCompact, "Open file", nullptr, [&view, path] {
    std::error_code ec;
    // A missing file is created from the template, so there is something to open. The folder is
    // limited to its owner before the file is written, and the file afterwards (0700 and 0600).
    // These steps report nothing themselves; if the file cannot be opened, the notice below says
    // so.
    if (!std::filesystem::exists(path, ec)) {
      const auto dir = std::filesystem::path(path).parent_path();
      std::filesystem::create_directories(dir, ec);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      std::ofstream(path) << kHooksTemplate;
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   ec);
    }
    if (!view.openFile || !view.openFile(Q(path))) {
      view.ui.notice("Hooks", "The file could not be opened: the system's opener refused it.\n\n" + Q(path));
    }
  }, 13));
  return settingRow("Hook commands", description, controls);
}

// "Change…": the workspace folder through the folder chooser.
void changeWorkspace(SettingsView& view) {
  DesktopUI& ui = view.ui;
  if (!ui.side || !ui.side->pick) return;
  PickRequest request;
  request.title = "Choose the workspace";
  request.start = ui.cfg.Workspace;
  request.folder = true;
  QPointer<SettingsView> target(&view);
  ui.side->pick(request, [target](std::vector<std::string> chosen) {
    if (!target || chosen.empty()) return;
    DesktopUI& ui = target->ui;
    auto folder = agent::ResolveWorkspace(chosen.front());
    if (!folder) {
      ui.notice("Workspace", Q(folder.error().Message()));
      return;
    }
    // Selecting the present project again would close the settings for nothing.
    if (*folder == ui.cfg.Workspace) return;
    // The new project's new-chat screen closes the settings; they open
    // again on this page with the new path.
    ui.side->selectProject(*folder);
    target->openOn("General");
  });
}

kit::TapRow* clearBrowserButton(SettingsView& view) {
  auto* button = Button(kit::rowSecondary, QString::fromUtf8("Clear\u2026"), "trash", nullptr);
  QPointer<kit::TapRow> self(button);
  // Set after construction, because the handler needs a pointer to the button itself.
  button->onTap = [&view, self] {
    Confirm(view.ui, "Clear browsing data?",
            "Cookies and logins, cache, site data and history of the agents' browser will be erased. Sites will ask "
            "to log in again.",
            "Clear", [&view, self] {
              // Disabled until the answer comes, so this button cannot start a second clearing
              // meanwhile.
              if (self) self->Disable();
              QPointer<SettingsView> target(&view);
              view.clearBrowserData([target, self](core::Status result) {
                // The button and the view are tested apart: the page may have been rebuilt while
                // the view lives on.
                if (self) self->Enable();
                if (!target) return;
                target->ui.notice("Browsing data", result ? QString("The browser's data is cleared.")
                                                          : "Some data could not be cleared: " +
                                                                Q(result.error().Message()));
              });
            });
  };
  return button;
}

// Shows the General page again when it is the one on screen.
void refreshGeneral(SettingsView& view) {
  if (view.open && view.section == "General") view.show("General");
}

// Describes the saved screen grant and offers to change or forget it. An empty token means there
// is none: the text then explains the first use, and "Forget" is disabled. Both actions end by
// refreshing the page, as the grant is read only while the row is built.
QWidget* computerScreenRow(SettingsView& view) {
  const computeruse::ComputerGrant grant = computeruse::LoadComputerGrant();
  const QString description =
      grant.Token.empty()
          ? QString::fromUtf8("The first use asks which screen to share. Select \u201cRemember this permission\u201d "
                              "or \u201cRemember this choice\u201d in that dialog and corvel will not ask again, even "
                              "after a restart.")
          : QString::fromUtf8("Shared without asking, even after a restart: the screen of %1 \u00d7 %2 at %3, %4. "
                              "Change screen opens the desktop's dialog to pick another; Forget stops sharing and "
                              "asks next time.")
                .arg(grant.Width)
                .arg(grant.Height)
                .arg(grant.X)
                .arg(grant.Y);
  auto* change = Button(kit::rowSecondary, QString::fromUtf8("Change screen\u2026"), nullptr, nullptr);
  QPointer<kit::TapRow> changeRow(change);
  change->onTap = [&view, changeRow] {
    if (!view.chooseComputerScreen) return;
    if (changeRow) changeRow->Disable();
    QPointer<SettingsView> target(&view);
    view.chooseComputerScreen([target, changeRow](core::Status result) {
      if (changeRow) changeRow->Enable();
      if (!target) return;
      if (!result) target->ui.notice("Computer Use", "The screen did not change: " + Q(result.error().Message()));
      refreshGeneral(*target);
    });
  };
  auto* forget = Button(kit::rowSecondary, "Forget", "trash", [&view] {
    if (!view.forgetComputerScreen) return;
    if (core::Status result = view.forgetComputerScreen(); !result) {
      view.ui.notice("Computer Use", "The permission could not be forgotten: " + Q(result.error().Message()));
    }
    refreshGeneral(view);
  });
  if (grant.Token.empty()) forget->Disable();
  auto* controls = new Box(false, Pad());
  controls->add(change);
  controls->add(forget);
  return settingRow("Shared screen", description, controls);
}

}  // namespace

// --- General and Instructions ------------------------------------------------------------

QWidget* generalSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  const bool autoOffered = ui.cfg.Provider == "openai" || ui.cfg.Provider == "claudecode";
  std::vector<std::pair<QString, std::string>> modes = {{"Approval required", "approval"}, {"YOLO mode", "yolo"}};
  // Auto mode joins the list for these two providers only.
  if (autoOffered) modes.emplace_back("Auto mode", "auto");
  auto* picker = new kit::Picker(ui.window, "Tool permissions", kit::rowField, nullptr);
  QString selected = modes.front().first;
  for (const auto& [label, value] : modes) {
    picker->Options.push_back(label);
    if (value == ui.approvalMode) selected = label;
  }
  // Set before onChanged is attached, so showing the stored mode does not save it again.
  picker->Selected = selected;
  picker->refresh();
  picker->onChanged = [&ui, modes](const QString& label) {
    for (const auto& [l, value] : modes) {
      if (l != label) continue;
      // With model controls present the change goes through them; otherwise the mode is stored and
      // saved here.
      if (ModelControls* controls = ModelControlsOf(ui)) {
        controls->setApprovalMode(value);
      } else {
        ui.approvalMode = value;
        ui.save();
      }
    }
  };
  // The switch shows the opposite of the stored flag, so it is inverted both when read and when
  // written.
  auto* compaction = new Toggle(!ui.classicCompaction, [&ui](bool on) {
    ui.classicCompaction = !on;
    platform::Devf("ui", "dynamic compaction {}", on);
    ui.save();
  });

  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, "General", "", nullptr));
  page->add(sectionTitle("Workspace"));
  page->add(card({settingRow("Project folder", Q(ui.cfg.Workspace),
                             Button(kit::rowSecondary, QString::fromUtf8("Change\u2026"), nullptr,
                                    [&view] { changeWorkspace(view); }))}));
  page->add(sectionTitle("Remote server"));
  page->add(card({settingRow("HTTPS server",
                             "Work on a headless corvel server with its own models, files, browser and terminals. "
                             "Approve this device in the server console.",
                             Button(kit::rowSecondary, QString::fromUtf8("Connect\u2026"), nullptr, [&ui] {
                               if (ui.connectServer) ui.connectServer();
                             }))}));
  page->add(sectionTitle("Permissions"));
  page->add(card({settingRow(
      "Tool permissions",
      "Approval asks before each shell command or file edit. YOLO runs them at once, with your user's rights. Auto "
      "runs reads, and edits inside the workspace, at once; other commands and edits go to an automatic review by "
      "the chat's model (Claude Code uses its own Auto mode), and what the review refuses asks you. No mode runs "
      "commands in a sandbox: what runs has your user's rights.",
      sized(picker->row(), 230))}));
  page->add(sectionTitle("Hooks"));
  page->add(card({hooksRow(view)}));
  page->add(sectionTitle("Browser"));
  page->add(card({settingRow("Browsing data",
                             "The agents' browser keeps its cookies and logins, cache, site data and history from one "
                             "session to the next, in " +
                                 Q(browser::ProfileDir()) + ". Clear erases all of it.",
                             clearBrowserButton(view))}));
  page->add(sectionTitle("Computer Use"));
  page->add(card({computerScreenRow(view)}));
  page->add(sectionTitle("Context"));
  page->add(card({settingRow(
      "Dynamic compaction",
      "On: corvel compacts at the natural breaks of the work (when a prompt is done, between two tasks of the list, "
      "at a stopping point the model chooses), lightens a context whose provider cache has expired, and shortens "
      "very large tool outputs as they arrive. Off: the classic way, one summary when the context is nearly full, "
      "wherever the work is. Claude Code manages its own context either way.",
      compaction)}));
  return page;
}

QWidget* instructionSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  auto* entry = new QPlainTextEdit;
  entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  entry->setPlaceholderText(QString::fromUtf8(
      "Describe your preferences: language, tone, coding conventions, level of detail\u2026"));
  entry->setPlainText(Q(ui.userInstructions));
  // Room for 14 lines: with a spacing of 17, a margin of 4 and a frame of 1, 238 + 8 + 2 = 248.
  entry->setMinimumHeight(entry->fontMetrics().lineSpacing() * 14 + 2 * int(entry->document()->documentMargin()) +
                          2 * entry->frameWidth());
  // Connected after the text is filled in, so opening the page saves nothing. Each edit then saves
  // the trimmed text, while the entry keeps the blanks as typed.
  QObject::connect(entry, &QPlainTextEdit::textChanged, entry, [&ui, entry] {
    ui.userInstructions = entry->toPlainText().trimmed().toStdString();
    ui.save();
  });
  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, "User preferences", "", nullptr));
  page->add(card({settingStack("Your preferences",
                               "Added to corvel's own system prompt, whose workspace and tool rules stay in place. "
                               "Saved as you type; they apply to subsequent turns in every chat.",
                               entry)}));
  return page;
}

}  // namespace corvel::ui
