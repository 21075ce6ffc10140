// The settings screen: a side column of sections in place of the chat
// sidebar and a page area in place of the chat, holding a stack of pages
// (a section page and the editors pushed over it), a bottom bar with the
// top page's buttons, and the leave guards that ask before unsaved edits
// are left.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "agent/app.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::ui::kit {
class KineticScroll;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class Box;
class DesktopUI;
class Deck;

// One page on the stack.
struct SettingsFrame {
  QWidget* content = nullptr;
  std::vector<QWidget*> actions;  // bottom-bar buttons, left to right
  std::function<void()> leave;    // runs when the page leaves the stack
  // Receives the step that would leave the page and decides whether and
  // when it runs.
  std::function<void(std::function<void()>)> beforeLeave;
  QWidget* bar = nullptr;  // the row of actions, made when first shown
};

// The sections in side-column order with their icons.
struct SettingsSection {
  const char* name;
  const char* icon;
};
const std::vector<SettingsSection>& settingsSections();

class SettingsView : public QObject {
  Q_OBJECT
 public:
  // Builds the screen hidden into the desktop's settings and sidebar slots.
  explicit SettingsView(DesktopUI& ui);
  ~SettingsView() override;

  DesktopUI& ui;
  bool open = false;
  std::string section = "General";
  std::map<std::string, kit::TapRow*> rows;
  QWidget* side = nullptr;
  QWidget* view = nullptr;
  kit::KineticScroll* scroll = nullptr;
  QWidget* bar = nullptr;
  std::vector<SettingsFrame> frames;
  bool panelOn = false;
  // Page builders by section name; a name without one gets "General"'s.
  std::map<std::string, std::function<QWidget*()>> pages;

  // Opens the screen (if closed) on a section; empty: the last one shown.
  void openOn(const std::string& name);
  // Shows a section through the leave guards.
  void show(const std::string& name);
  // Replaces the stack with the section's page, asking no guard.
  void showNow(const std::string& name);
  // Closes through the leave guards.
  void close();
  void closeNow();
  // Leaves the top page, or closes the screen on the section page.
  void back();
  // Runs `step` unless a guard at or above `lowest` takes it over.
  void confirmLeave(std::size_t lowest, std::function<void()> step);
  // Finishes an editor after a save or removal.
  void done();
  // Shows the top frame.
  void present();
  // Pushes a page and shows it.
  void push(SettingsFrame frame);
  // The content shown now (the top frame's), or null.
  QWidget* shownContent() const;

  // Signs a ChatGPT profile out (the engine's DisconnectOpenAI by default);
  // the text is a warning about an unconfirmed remote revocation.
  std::function<core::Result<std::string>(const core::Context&, const std::string& profile)> disconnect;
  // Starts a ChatGPT sign-in into a profile (the engine's BeginOpenAI by
  // default).
  std::function<core::Result<agent::OpenAISignIn>(const core::Context&, const std::string& profile)> beginSignIn;
  // Opens a local file with the system's program for its type
  // (openWithSystem by default); `failed` gets what went wrong.
  std::function<void(const QString& path, std::function<void(const QString& problem)> failed)> openFile;
  // The e-mail address of a profile's signed-in account ("" when none).
  std::function<core::Result<std::string>(const std::string& profile)> accountEmail;
  // Erases the agents' browsing data in the background and calls `done`
  // with the outcome on the UI thread.
  std::function<void(std::function<void(core::Status)> done)> clearBrowserData;
  // The screen shared with Computer Use: asks for a screen again in the
  // background (the outcome comes to `done` on the UI thread), or stops
  // sharing and forgets the remembered one.
  std::function<void(std::function<void(core::Status)> done)> chooseComputerScreen;
  std::function<core::Status()> forgetComputerScreen;
  // Runs `work` on a thread of this view; joined by the destructor.
  void startTask(std::function<void()> work);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void drop();
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks_;
  Deck* column_ = nullptr;
  Deck* barRow_ = nullptr;
};

// The settings screen installed on the desktop, or null.
SettingsView* SettingsOf(const DesktopUI& ui);
// Opens the settings screen on a section (empty: the last one shown).
void OpenSettings(DesktopUI& ui, const std::string& section);

// The page head: the title (26 units) with an optional trailing control
// and, with a back label, a back link above it that calls the view's `back`.
QWidget* pageTitle(SettingsView& view, const QString& title, const QString& backLabel, QWidget* trailing);

}  // namespace corvel::ui
