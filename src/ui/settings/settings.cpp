#include "ui/settings/settings.h"

#include "ui/settings/connections.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/desktop.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/update_watcher.h"

namespace corvel::ui {

void InstallSettings(DesktopUI& ui) {
  InitializeConnections(ui, ui.connectionsListed || !ui.connectionsList.empty());
  // From here on the list is the user's: removing the last connection
  // leaves an empty list, not a state to rebuild one from.
  ui.connectionsListed = true;
  new ModelControls(ui);
  auto* view = new SettingsView(ui);
  UpdateApprovalControl(ui);
  DesktopUI* desktop = &ui;
  if (ui.side) ui.side->openSettings = [desktop](const std::string& section) { OpenSettings(*desktop, section); };
  ui.leaveSettings = [view](std::function<void()> then) {
    view->confirmLeave(0, [view, then = std::move(then)] {
      view->closeNow();
      if (then) then();
    });
  };
  // An opened chat shows its own model on the model button.
  ui.chatShown.push_back([desktop] {
    if (desktop->current) ShowChatModel(*desktop);
  });
  // The update watcher is made after the parts: its page is looked up when
  // the section is shown.
  view->pages["Updates"] = [view, desktop] {
    if (!desktop->updates) return view->pages["General"]();
    return desktop->updates->updateSettings([](QWidget* block) { return card({block}); });
  };
}

}  // namespace corvel::ui
