// A desktop for the settings package's widget tests: a shown window on
// temporary folders, the settings part installed, models listed by a
// scripted lister, modal sheets recorded instead of shown.
#pragma once

#include <QApplication>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/app.h"
#include "kit/temp_dir.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/settings.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/desktop.h"
#include "ui/shell/modal.h"
#include "ui/shell/model_lists.h"

namespace corvel::ui::testing {

// The id is the key under which SettingsDesktop's lister looks for this connection's models in
// `catalogue`, so a test must use the same string in both places.
inline agent::Connection Conn(std::string id, std::string name, std::string provider = "compatible") {
  agent::Connection c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Provider = std::move(provider);
  c.BaseURL = "http://127.0.0.1:9/v1";
  c.Enabled = true;
  c.AllModels = true;
  return c;
}

// The modal sheets the desktop opens, in order.
struct Sheets {
  // Stands in for a shown sheet and stays recorded after it is dismissed. Calling dismiss twice
  // runs onDismiss twice, since nothing here checks `open` first.
  struct Sheet : ModalSheet {
    QWidget* body = nullptr;
    bool open = true;
    std::function<void()> onDismiss;
    void dismiss() override {
      // Cleared before the callback runs, so that a callback asking isOpen() or openCount()
      // already sees this sheet as closed.
      open = false;
      if (onDismiss) onDismiss();
    }
    bool isOpen() const override { return open; }
  };
  std::vector<std::unique_ptr<Sheet>> sheets;
  // Owns the widgets that Sheet::body points to; they live as long as the recorder, so a closed
  // sheet's body can still be inspected.
  std::vector<std::unique_ptr<QWidget>> bodies;
  ModalFactory factory() {
    // The returned function keeps `this`, so the recorder must neither move nor go away while a
    // desktop uses it. The caller gets a plain pointer, which stays valid as `sheets` grows
    // because each sheet is allocated separately.
    return [this](QWidget*, QWidget* body, float, std::function<void()> onDismiss) {
      auto s = std::make_unique<Sheet>();
      s->body = body;
      s->onDismiss = std::move(onDismiss);
      bodies.emplace_back(body);
      sheets.push_back(std::move(s));
      return sheets.back().get();
    };
  }
  // The button of the last sheet with that text.
  kit::TapRow* button(const QString& text) const {
    if (sheets.empty()) return nullptr;
    for (auto* row : sheets.back()->body->findChildren<kit::TapRow*>()) {
      if (row->text == text) return row;
    }
    return nullptr;
  }
  // Calls the row's handler directly, without a mouse event, so neither visibility nor position
  // matters. The last sheet is searched even if it is already dismissed; false means no such row
  // or one without a handler.
  bool press(const QString& text) const {
    kit::TapRow* row = button(text);
    if (!row || !row->onTap) return false;
    row->onTap();
    return true;
  }
  std::size_t openCount() const {
    std::size_t n = 0;
    for (const auto& s : sheets) n += s->open ? 1 : 0;
    return n;
  }
};

// Deferred deletions are sent explicitly because processEvents does not carry them out when no
// event loop is running. Several rounds are made since handling one event may post further ones.
inline void Settle(int rounds = 4) {
  for (int i = 0; i < rounds; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

struct SettingsDesktop {
  // `install` false leaves the settings part out (to set up state first).
  explicit SettingsDesktop(bool install = true) {
    ui = std::make_unique<DesktopUI>(app, ws.path(), StateLocation{config.path() + "/state.json", false, {}});
    ui->modalFactory = sheets.factory();
    ui->notifier = [](const QString&, const QString&) {};
    ui->createWindow();
    ui->models->onApplied.push_back([this] { ++applied; });
    // A connection whose ID is not in the catalogue fails to list, which is how a test scripts an
    // error; an empty entry succeeds with no models. The connection is set on a copy, so the
    // catalogue stays as the test wrote it.
    ui->models->lister = [this](const core::Context&, const std::string&,
                                const agent::Connection& c) -> core::Result<std::vector<agent::ModelChoice>> {
      auto it = catalogue.find(c.ID);
      if (it == catalogue.end()) return core::Failure("Models unavailable");
      std::vector<agent::ModelChoice> out = it->second;
      for (auto& m : out) m.Connection = c;
      return out;
    };
    if (install) Install();
  }
  void Install() {
    InstallSettings(*ui);
    controls = ModelControlsOf(*ui);
    view = SettingsOf(*ui);
    ui->window->show();
    Settle();
  }
  // The desktop goes while the sheets, the catalogue and the counter its callbacks use still
  // exist; its context is cancelled before that.
  ~SettingsDesktop() {
    ui->ctx.Cancel();
    ui.reset();
  }
  // Loads the model lists and waits until they are applied.
  bool Load() {
    // Taken before refresh(), so lists applied during that call count too: with `applied` at 2 it
    // waits for 3, and gives up with false after 10 seconds.
    const int want = applied + 1;
    ui->models->refresh();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (applied < want && std::chrono::steady_clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Settle();
    return applied >= want;
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // Also sends deferred deletions while waiting, so a condition may depend on a widget being
    // gone. The condition is called repeatedly and once more at the end, so it must bear being
    // asked again.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  testkit::TempDir ws, config;
  agent::App app;
  Sheets sheets;
  std::map<std::string, std::vector<agent::ModelChoice>> catalogue;
  std::unique_ptr<DesktopUI> ui;
  // Both stay null until Install() has run.
  ModelControls* controls = nullptr;
  SettingsView* view = nullptr;
  int applied = 0;
};

// A choice of a model with efforts and tiers (its connection is set by the lister).
inline agent::ModelChoice Model(std::string id, std::string name, std::vector<std::string> efforts = {},
                                std::vector<agent::ServiceTier> tiers = {}, std::string defaultTier = {}) {
  agent::ModelChoice m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Efforts = std::move(efforts);
  m.ServiceTiers = std::move(tiers);
  m.DefaultServiceTier = std::move(defaultTier);
  return m;
}

}  // namespace corvel::ui::testing
