// The desktop program: its start (`RunDesktopProgram`), the desktop
// `DesktopUI` (the root record with the shell's parts made and the window
// built), start-up (`runDesktop`), and the ways out: quit, restart and the
// shared shutdown sequence `release`.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/state_file.h"

namespace corvel::ui {

class DesktopUI;

// What a package above the shell adds to the window (chat view, settings,
// side panel): called once on the UI thread after the window is built and
// before it is shown.
using DesktopPart = std::function<void(DesktopUI&)>;

// The program with the given parts: flags, workspace, signals, the window and
// its event loop; returns the process's exit code.
int RunDesktopProgram(int argc, char** argv, const std::vector<DesktopPart>& parts);

class DesktopUI : public DesktopRecord {
  Q_OBJECT
 public:
  // The root record with its start-up values, the run controller and the
  // model lists.
  DesktopUI(agent::App& backend, std::string workspace, StateLocation location);
  ~DesktopUI() override;

  // The one computer-use session of every chat (panel_tools.h); made on
  // first use.
  std::unique_ptr<ComputerUse> computer;
  ComputerUse& computerUse();
  // The General page's screen grant: share again after a fresh choice of
  // screen (`done` runs on the UI thread), or stop sharing and forget the
  // remembered screen.
  void chooseComputerScreen(std::function<void(std::optional<core::Error>)> done);
  core::Status forgetComputerScreen();
  // Builds the window's content (header, sidebar slot, conversation, footer,
  // side-panel slot, settings slot) and returns it.
  QWidget* build();
  // Makes the main window ("corvel", 1180 x 760, the ring icon) with the
  // content of build(); not yet shown.
  void createWindow();
  QWidget* buildFooter();
  void startNew() override;

  // The window's custom shortcuts; true when handled.
  bool shortcut(int key, Qt::KeyboardModifiers modifiers);
  void quit();
  void restart();
  [[noreturn]] void restartInto(const std::string& executable);
  // The shutdown sequence without closing the window; runs once.
  void release();
  // Plays the launch animation (once the loop runs).
  void started();

 protected:
  void stashPanel() override;
  void writeBackRuns(std::vector<SavedChat>& chats) const override;
};

// Builds the window of a loaded root record as the program does: the shell's
// content, then each part in order, the header, the first model load, the
// update watcher and the composer's focus. The window is not yet shown.
void ComposeDesktop(DesktopUI& ui, const std::vector<DesktopPart>& parts);

// Builds everything for the resolved workspace and runs the event loop;
// returns the loop's exit code.
int runDesktop(agent::App& backend, const std::string& workspace);
// The same, and calls `attach` with the root record after the window is
// shown and with nullptr when the event loop has ended, before the root
// record is released; the signal watcher reaches the UI through it.
int runDesktop(agent::App& backend, const std::string& workspace,
               const std::function<void(DesktopUI*)>& attach, const std::vector<DesktopPart>& parts = {});

}  // namespace corvel::ui
