// A desktop for the shell's widget tests: a temporary workspace, its state
// file in a temporary configuration folder, the window shown, and the
// sheets it opens recorded instead of shown.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/app.h"
#include "core/json.h"
#include "kit/temp_dir.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/modal.h"

namespace corvel::ui::shelltest {

struct RecordedSheets {
  struct Sheet : ModalSheet {
    QString title;
    QWidget* body = nullptr;
    float width = 0;
    std::function<void()> onDismiss;
    bool open = true;
    void dismiss() override {
      if (!open) return;
      open = false;
      if (onDismiss) onDismiss();
    }
    bool isOpen() const override { return open; }
    // The body's row with that text.
    kit::TapRow* row(const QString& text) const {
      for (auto* r : body->findChildren<kit::TapRow*>()) {
        if (r->text == text) return r;
      }
      return nullptr;
    }
    // The first label's text (a notice's text).
    QString text() const {
      for (auto* l : body->findChildren<QLabel*>()) return l->text();
      return {};
    }
    bool hasLabel(const QString& text) const {
      for (auto* l : body->findChildren<QLabel*>()) {
        if (l->text() == text) return true;
      }
      return false;
    }
    // The first label whose text begins with `prefix`.
    QLabel* label(const QString& prefix) const {
      for (auto* l : body->findChildren<QLabel*>()) {
        if (l->text().startsWith(prefix)) return l;
      }
      return nullptr;
    }
    std::vector<kit::Picker*> pickers() const {
      auto found = body->findChildren<kit::Picker*>();
      return {found.begin(), found.end()};
    }
    std::vector<QPlainTextEdit*> entries() const {
      auto found = body->findChildren<QPlainTextEdit*>();
      return {found.begin(), found.end()};
    }
  };
  std::vector<std::unique_ptr<Sheet>> sheets;
  std::vector<std::unique_ptr<QWidget>> bodies;
  ModalFactory factory() {
    return [this](QWidget*, QWidget* body, float width, std::function<void()> onDismiss) {
      auto s = std::make_unique<Sheet>();
      s->body = body;
      s->width = width;
      s->onDismiss = std::move(onDismiss);
      bodies.emplace_back(body);
      sheets.push_back(std::move(s));
      return sheets.back().get();
    };
  }
  Sheet* last() const { return sheets.empty() ? nullptr : sheets.back().get(); }
  std::size_t openCount() const {
    return std::ranges::count_if(sheets, [](const auto& s) { return s->open; });
  }
};

// A chat record for a state file.
inline core::OrderedJson ChatRecord(const std::string& id, const std::string& title, const std::string& workspace,
                                    core::OrderedJson panel = nullptr) {
  core::OrderedJson c = {{"id", id}, {"title", title}, {"config", {{"provider", "compatible"}, {"workspace", workspace}}}};
  if (!panel.is_null()) c["panel"] = panel;
  return c;
}

struct Desktop {
  // `state` is written as state.json first when not empty.
  explicit Desktop(const std::string& state = "", const testkit::TempDir* workspace = nullptr) {
    const std::string folder = workspace ? workspace->path() : ws.path();
    if (!state.empty()) {
      std::filesystem::create_directories(config.path() + "/corvel");
      std::ofstream(statePath()) << state;
    }
    ui = std::make_unique<DesktopUI>(app, folder, StateLocation{statePath(), false, {}});
    ui->modalFactory = sheets.factory();
    ui->notifier = [](const QString&, const QString&) {};
    ui->load();
    ui->createWindow();
    ui->window->show();
    ui->showPendingNotices();
  }
  ~Desktop() { ui.reset(); }
  std::string statePath() const { return config.path() + "/corvel/state.json"; }
  // state.json as written now.
  core::OrderedJson saved() {
    ui->persist(true);
    std::ifstream in(statePath());
    return core::OrderedJson::parse(in);
  }

  testkit::TempDir ws, config;
  agent::App app;
  RecordedSheets sheets;
  std::unique_ptr<DesktopUI> ui;
};

inline void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Runs the event loop until `pred` holds; false after `limit` (by default
// far above a loaded machine's slowness).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace corvel::ui::shelltest
