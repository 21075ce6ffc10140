#include "ui/settings/settings.h"

#include "ui/settings/connections.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/desktop.h"

namespace corvel::ui {

void InstallSettings(DesktopUI& ui) {
  // The state file writes an empty list as null, so only a non-empty list
  // counts as a stored one here.
  InitializeConnections(ui, !ui.connectionsList.empty());
  new ModelControls(ui);
  new SettingsView(ui);
  UpdateApprovalControl(ui);
}

}  // namespace corvel::ui
