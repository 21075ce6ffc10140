// The editor of one connection: its type, address, key or sign-in, its
// model catalogue and the advanced request parameters.
#include "ui/settings/pages.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <optional>

#include "agent/connections.h"
#include "agent/endpoints.h"
#include "platform/devlog.h"
#include "ui/kit/picker.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/connections.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"
#include "ui/shell/modal.h"
#include "ui/shell/model_lists.h"

namespace corvel::ui {

namespace {

// The connection types in the editor's order: name and provider key.
const std::vector<std::pair<QString, std::string>>& ConnectionTypes() {
  // typeChanged() turns a picked name back into its key through this table, so the name that
  // agent::ProviderKind gives for a connection has to be spelled as it is here.
  static const std::vector<std::pair<QString, std::string>> types = {
      {"Local vLLM", "vllm"},
      {"OpenRouter", "openrouter"},
      {"ChatGPT account", "openai"},
      {"OpenAI-compatible API", "compatible"},
      {"Claude Code", "claudecode"},
  };
  return types;
}

std::string TypeKey(const QString& name) {
  for (const auto& [n, key] : ConnectionTypes()) {
    if (n == name) return key;
  }
  return {};
}

// The state of one open connection editor.
struct Editor : std::enable_shared_from_this<Editor> {
  SettingsView* view = nullptr;
  // given is the connection as passed in and is what a removal acts on; work takes the edits as
  // they are made; baseline is the state of work once the page is built, for guard() to compare
  // with.
  agent::Connection given, work, baseline;
  bool exists = false;
  // Raised by every catalogue load, type change and leave: an answer
  // counts only while its generation is current.
  int generation = 0;
  std::vector<agent::ModelChoice> catalogue;
  Toggle* allModels = nullptr;
  QLineEdit* search = nullptr;
  Holder* rowsArea = nullptr;
  // The texts of these entries and of the two JSON entries reach work only in save(); until then
  // the widgets themselves hold the edit.
  QLineEdit *name = nullptr, *url = nullptr, *key = nullptr;
  QPlainTextEdit* routing = nullptr;
  QPlainTextEdit* parameters = nullptr;
  Holder* advanced = nullptr;
  kit::Picker* type = nullptr;
  QWidget *apiCard = nullptr, *accountCard = nullptr, *claudeCard = nullptr;
  kit::StatusText* status = nullptr;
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
    if (signIn) signIn->Cancel();
    const core::Context ctx = view->ui.ctx.WithTimeout(std::chrono::seconds(300));
    signIn = ctx;
    signInButton->Disable();
    setStatus(QString::fromUtf8("Preparing sign-in\u2026"));
    auto begin = view->beginSignIn;
    auto email = view->accountEmail;
    // Read here, because the task does not touch the editor directly: it gets copies of what it
    // needs and only a weak pointer back.
    const std::string profile = work.AuthProfile;
    QPointer<SettingsView> target(view);
    std::weak_ptr<Editor> self = weak_from_this();
    // Runs fn later in the view's thread, where widgets may be changed. The editor is locked only
    // inside fn, so one that is gone by then is simply passed over.
    auto post = [target](std::function<void()> fn) {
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
      post([self, url = started->url] {
        if (auto ed = self.lock()) {
          ed->signInAddress = Q(url);
          ed->signInLink->show();
          ed->setStatus("Open the link, authorize corvel, then return here.");
        }
      });
      // Waits until the sign-in reports an outcome or ctx ends by timeout or cancellation. No
      // outcome at all is a failure too, described by the context's error when it has one.
      std::optional<core::Status> outcome = started->result->Receive(ctx);
      std::string failure;
      if (!outcome) {
        failure = ctx.Err() ? ctx.Err()->Message() : std::string("The sign-in ended.");
      } else if (!*outcome) {
        failure = outcome->error().Message();
      }
      std::optional<std::string> address;
      if (failure.empty()) {
        // A failed lookup of the address does not undo the sign-in: the connected status is still
        // shown and the account line keeps its text.
        if (auto got = email(profile)) address = *got;
      }
      post([self, failure, address] {
        auto ed = self.lock();
        if (!ed) return;
        ed->signInButton->Enable();
        ed->signInLink->hide();
        if (!failure.empty()) {
          ed->setStatus(Q(failure));
          return;
        }
        ed->setStatus("Account connected. Load its models to choose which ones to show.");
        if (address) ed->showAccount(*address);
      });
      ctx.Cancel();
    });
  }

  std::vector<QString> texts() const {
    return {name->text(), url->text(), key->text(), routing->toPlainText(), parameters->toPlainText()};
  }
  void setStatus(const QString& text) { status->setText(text); }

  // Shows exactly one of the three access cards and, on a real change of provider, drops what
  // belonged to the old one. Picking the same type again keeps the catalogue, the model choices
  // and their options.
  void typeChanged(const QString& typeName) {
    const std::string old = work.Provider;
    work.Provider = TypeKey(typeName);
    apiCard->setVisible(work.Provider != "openai" && work.Provider != "claudecode");
    accountCard->setVisible(work.Provider == "openai");
    claudeCard->setVisible(work.Provider == "claudecode");
    if (work.Provider == "openrouter") {
      // The address is fixed for this type, so the field is filled and locked. Switching away
      // unlocks it but leaves the text, except that a switch to vLLM puts in the local default.
      url->setText(Q(std::string(agent::kOpenRouterBaseURL)));
      url->setEnabled(false);
    } else {
      url->setEnabled(true);
    }
    // Only on a change to vLLM: a saved vLLM connection keeps the address it was opened with.
    if (work.Provider == "vllm" && old != "vllm") url->setText("http://localhost:8000/v1");
    if (work.Provider != old) {
      ++generation;
      catalogue.clear();
      work.Models.clear();
      work.ModelOptions.clear();
      work.AllModels = true;
      // Null while connectionEditor() selects the first type, since the Models section is built
      // after that.
      if (allModels) {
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
    // Both entries were hidden above, so the ones in use have to be shown again once they sit in
    // the new card.
    parameters->show();
    routing->setVisible(work.Provider == "openrouter");
  }

  // The catalogue rows that match the search, at most 150, and a closing row.
  void rebuildRows() {
    // rowsArea is created after search, so once it is set the search field can be read too.
    if (!rowsArea) return;
    const QString wanted = search->text().trimmed().toLower();
    auto* box = new Box(true, 0);
    int matches = 0, shown = 0;
    for (const agent::ModelChoice& choice : catalogue) {
      if (!Q(choice.Name + " " + choice.ID).toLower().contains(wanted)) continue;
      ++matches;
      // Goes on counting past the limit so that the closing row can tell how many are left out:
      // 400 matches show 150 rows and "250 more".
      if (shown == 150) continue;
      if (shown++ > 0) {
        auto* rule = new Rect(kit::Opaque(0x1E1E1E));
        rule->minimum = QSizeF(0, 1);
        box->add(new Padded(rule, Insets{0, 0, 16, 16}));
      }
      const std::string id = choice.ID;
      // While all models are on, the list in work is not consulted and the toggles all show on.
      const bool on = work.AllModels || std::ranges::find(work.Models, id) != work.Models.end();
      auto* toggle = new Toggle(on, [self = weak_from_this(), id](bool state) {
        if (auto ed = self.lock()) ed->modelSwitched(id, state);
      });
      auto* configure = PageButton(kit::rowCompact, "Configure", "chevron-right",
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
    // Tested first, because an empty catalogue has no matches either and would otherwise be
    // reported as a search without results.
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
    // Uses the key as typed now, saved or not. The preferences go into work and are kept only if
    // the connection is then saved.
    modelPreferencesEditor(*view, work, key->text().toStdString(), choice,
                           [self = weak_from_this(), id](const agent::ModelPreferences& p) {
      if (auto ed = self.lock()) ed->work.ModelOptions[id] = p;
    });
  }

  // The first single switch turns "all" into an explicit list. With a catalogue of a, b and c,
  // switching b off first lists all three and clears AllModels, then removes b, leaving a and c.
  void modelSwitched(const std::string& id, bool on) {
    if (work.AllModels) {
      work.Models.clear();
      for (const auto& c : catalogue) work.Models.push_back(c.ID);
      work.AllModels = false;
      // Assigning the fields bypasses the toggle's callback, which would rebuild the rows.
      allModels->on = false;
      allModels->at = 0;
      allModels->update();
    }
    // Removing before adding keeps the ID from being listed twice.
    std::erase(work.Models, id);
    if (on) work.Models.push_back(id);
  }

  void loadModels() {
    DesktopUI& ui = view->ui;
    const int mine = ++generation;
    // The service is asked with the address and key as typed, before any save, while work itself
    // stays as it was.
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
            ed->setStatus(QString(answer->size() == 1 ? "%1 model loaded." : "%1 models loaded.").arg(answer->size()));
          },
          Qt::QueuedConnection);
    });
  }

  // Returns false with the reason in the status line when a check fails; the connection list and
  // the stored keys are touched only after the last check. When the endpoint check is the one that
  // fails, work already holds the new name, address and JSON values.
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
    // An empty object is stored as null, so "{}" and a blank entry save the same value.
    if (params.is_object() && params.empty()) params = core::Json();
    // Stays null for the other types, so saving under one of them clears any routing the
    // connection had.
    core::Json table;
    if (work.Provider == "openrouter") {
      // With exceptions off, unreadable text gives a discarded value instead of throwing. Blank
      // text counts as unreadable here, unlike in the parameters.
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
    // The two account types have no typed address to check. For the rest, the key is added to a
    // temporary configuration to see whether an endpoint can be made from it.
    if (work.Provider != "openai" && work.Provider != "claudecode") {
      agent::Config cfg = agent::ConfigOf(work, "");
      cfg.APIKey = key->text().toStdString();
      if (auto ep = agent::Endpoint(cfg); !ep) {
        setStatus(Q(ep.error().Message()));
        return false;
      }
    }
    agent::Connection copy = cloneConnection(work);
    // Matched by ID: a known connection is replaced in place and keeps its position, a new one
    // goes to the end.
    auto it = std::ranges::find_if(ui.connectionsList, [&](const agent::Connection& c) { return c.ID == copy.ID; });
    if (it != ui.connectionsList.end()) {
      *it = copy;
    } else {
      ui.connectionsList.push_back(copy);
    }
    ui.keys[work.ID] = key->text().toStdString();
    platform::Devf("ui", "connection \"{}\" saved", work.Name);
    ui.save();
    if (ui.models) ui.models->refresh();
    return true;
  }

  // Runs step at once when nothing was edited, else asks first. work shows changed toggles, types
  // and model choices; the texts show what is typed but not yet in work.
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
    // The step sits behind a shared pointer so that a later leave can swap it while Discard and
    // Save go on reading the current one.
    auto next = std::make_shared<std::function<void()>>(std::move(step));
    pendingLeave = next;
    std::weak_ptr<Editor> weak = weak_from_this();
    auto answered = [weak, next] {
      // Clears the slot only if it still belongs to this question, so a late call can't drop the
      // step of a newer one.
      if (auto ed = weak.lock(); ed && ed->pendingLeave == next) ed->pendingLeave.reset();
    };
    DesktopUI& ui = view->ui;
    // The buttons are made before the sheet that holds them, so they share a slot for it that is
    // filled when ui.modal returns.
    auto sheet = std::make_shared<ModalSheet*>(nullptr);
    auto close = [sheet, answered] {
      // The question is marked as answered before the step runs, so a leave started by that step
      // can ask again instead of only replacing the waiting one.
      answered();
      if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
    };
    auto* goBack = PageButton(kit::rowSecondary, "Go back", nullptr, close);
    auto* discard = PageButton(kit::rowSecondary, "Discard", nullptr, [close, next] {
      close();
      const auto step = *next;
      step();
    });
    discard->danger = true;
    discard->refresh();
    // Leaves only if the save succeeds; a refused save closes the question and keeps the editor
    // open with the reason in the status line.
    auto* keep = PageButton(kit::rowPrimary, "Save", nullptr, [this, close, next] {
      close();
      const auto step = *next;
      if (save()) step();
    });
    *sheet = ui.modal("Unsaved changes",
                      noticeContent("Save your choices to keep them. Do you want to discard your changes?"), answered,
                      {goBack, discard, keep}, 520);
  }
};

}  // namespace

// Blank text is accepted and gives null. Anything else has to be a JSON object without the keys
// listed below: {"seed": 7} passes, while [1] is refused as a JSON array.
core::Result<core::Json> requestParameters(const std::string& text) {
  if (QString::fromStdString(text).trimmed().isEmpty()) return core::Json();
  core::Json table;
  try {
    table = core::Json::parse(text);
  } catch (const core::Json::exception& e) {
    return core::Failure(std::string("Invalid JSON object: ") + e.what());
  }
  // A literal null is refused here, since returning it would look the same as blank text.
  if (table.is_null()) return core::Failure("Expected a JSON object");
  if (!table.is_object()) {
    return core::Failure(std::string("Invalid JSON object: cannot read a JSON ") + table.type_name() +
                         " as an object");
  }
  // Only top-level keys are looked at, so the same name deeper down, as in {"extra": {"model":
  // 1}}, is let through.
  for (const char* key : {"model", "messages", "input", "instructions", "tools", "tool_choice", "stream", "store",
                          "reasoning", "reasoning_effort", "provider"}) {
    if (table.contains(key)) return core::Failure(std::string(key) + " is managed by corvel; use its dedicated setting");
  }
  return table;
}

// What typeChanged() uses without a null check, namely the cards, the address entry and the two
// JSON entries, must exist before the type is selected. The toggle and rows of the Models section
// may follow later.
void connectionEditor(SettingsView& view, const agent::Connection& conn) {
  DesktopUI& ui = view.ui;
  // The callbacks of the page's widgets hold the editor strongly and keep it alive with them; the
  // sign-in and loading tasks hold it weakly.
  auto ed = std::make_shared<Editor>();
  ed->view = &view;
  ed->given = conn;
  ed->work = cloneConnection(conn);
  // Looked up by ID; a connection not yet in the list gets the title "New connection" and no
  // Remove section.
  ed->exists = std::ranges::any_of(ui.connectionsList, [&](const agent::Connection& c) { return c.ID == conn.ID; });

  ed->name = new QLineEdit(Q(conn.Name));
  ed->url = new QLineEdit(Q(conn.BaseURL));
  auto key = ui.keys.find(conn.ID);
  ed->key = new QLineEdit(key == ui.keys.end() ? QString() : Q(key->second));
  ed->key->setEchoMode(QLineEdit::Password);
  ed->key->setPlaceholderText("Kept in memory until corvel closes");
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
  if (conn.Provider == "openai") {
    if (auto email = view.accountEmail(conn.AuthProfile)) ed->showAccount(*email);
  }
  ed->signInButton = PageButton(kit::rowSecondary, "Continue with ChatGPT", nullptr, [ed] { ed->startSignIn(); });
  ed->signInLink = PageButton(kit::rowCompact, "Open sign-in in your browser", nullptr, [ed] {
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
  auto* access = new Box(true, 0);
  access->add(ed->apiCard);
  access->add(ed->accountCard);
  access->add(ed->claudeCard);

  ed->type->onChanged = [ed](const QString& name) { ed->typeChanged(name); };
  QString typeName = Q(agent::ProviderKind(conn.Provider));
  ed->type->SetSelected(typeName);

  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, ed->exists ? Q(conn.Name) : QString("New connection"), "Connections", nullptr));
  page->add(card({settingRow("Name", "As it appears in the settings.", sized(ed->name, 340)),
                  settingRow("Type", "", sized(ed->type->row(), 340)),
                  settingRow("Enabled", "Its models are offered in the composer.", enabled)}));
  page->add(sectionTitle("Access"));
  page->add(access);
  page->add(sectionTitle("Models"));
  // Models chosen one by one stay in work while this is on, and count again when it is turned off.
  ed->allModels = new Toggle(conn.AllModels, [ed](bool on) {
    ed->work.AllModels = on;
    ed->rebuildRows();
  });
  ed->search = new QLineEdit;
  ed->search->setPlaceholderText(QString::fromUtf8("Search the models\u2026"));
  QObject::connect(ed->search, &QLineEdit::textChanged, ed->search, [ed] { ed->rebuildRows(); });
  ed->rowsArea = new Holder;
  auto* modelCard = new Box(true, 0);
  modelCard->add(settingRow("Show every model", "Turn off to choose them one by one below.", ed->allModels));
  modelCard->add(settingRow("Catalog", "Ask the service which models it offers.",
                            PageButton(kit::rowSecondary, "Load models", nullptr, [ed] { ed->loadModels(); })));
  modelCard->add(new Padded(ed->search, Insets{10, 10, 16, 16}));
  modelCard->add(ed->rowsArea);
  ed->rebuildRows();
  page->add(new kit::Surface(modelCard, kit::Opaque(0x1A1A1A), kit::Opaque(0x2A2A2A), 12, 0));
  page->add(sectionTitle("Advanced"));
  ed->rebuildAdvanced();
  page->add(ed->advanced);
  if (ed->exists) {
    auto* remove = PageButton(kit::rowSecondary, "Remove", "trash", [ed, page] {
      SettingsView* v = ed->view;
      // A removal may end after the user moved on (a ChatGPT sign-out takes
      // a while): only this editor, still on top, is finished by it; the
      // connection list shown in its place is built again.
      QPointer<QWidget> editorPage = page;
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

  // Taken from work after the type was selected, not from conn, because that selection can already
  // change the address and other fields. With an earlier copy, an untouched page could ask about
  // unsaved changes.
  ed->baseline = cloneConnection(ed->work);
  ed->snapshot = ed->texts();
  ed->status = new kit::StatusText("", 13, kit::colorMuted);
  ed->status->center = true;
  auto* cancel = PageButton(kit::rowSecondary, "Cancel", nullptr, [&view] { view.back(); });
  auto* saveButton = PageButton(kit::rowPrimary, "Save connection", nullptr, [ed] {
    if (ed->save()) ed->view->done();
  });
  SettingsFrame frame;
  frame.content = page;
  frame.actions = {sized(ed->status, 360), cancel, saveButton};
  frame.beforeLeave = [ed](std::function<void()> step) { ed->guard(std::move(step)); };
  frame.leave = [ed] {
    // A catalogue load still running then has no effect, and the cancelled context ends the wait
    // for the browser in startSignIn().
    ++ed->generation;
    if (ed->signIn) ed->signIn->Cancel();
  };
  view.push(std::move(frame));
}

}  // namespace corvel::ui
