// The computer-use consent dialog of the helper program, on Qt.
#pragma once

#include <vector>

#include "computeruse/desktop.h"

class QDialog;
class QWidget;

namespace corvel::ui {

// The dialog for these monitors, not yet shown: accepted means "Allow";
// the drop-down's index (the monitors, then "Whole desktop") and the
// "Remember this permission" box give the choice.
QDialog* newConsentDialog(const std::vector<computeruse::Monitor>& monitors, QWidget* parent = nullptr);

// Shows the dialog on the X11 display and waits for the user; makes the
// application object for the time of the dialog when none exists.
computeruse::Consent AskComputerUseConsent(const std::vector<computeruse::Monitor>& monitors);

}  // namespace corvel::ui
