// The chat view's dialogs on the window: the handoff dialog before a chat
// moves to another model, and the sheet of the model's questions.
#pragma once

namespace corvel::ui {

class DesktopUI;

// Lets the run controller open both dialogs (called once, before the window
// is shown).
void InstallDialogs(DesktopUI& ui);

}  // namespace corvel::ui
