// The settings package's part of the desktop: connection start-up, the
// footer's model and approval controls, and the settings screen.
#pragma once

namespace corvel::ui {

class DesktopUI;

// Called once after the window is built and before it is shown.
void InstallSettings(DesktopUI& ui);

}  // namespace corvel::ui
