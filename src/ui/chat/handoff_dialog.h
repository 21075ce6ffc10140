// The handoff dialog: before a chat moves to another connection or model,
// the user chooses whether the conversation is sent as it is or summarized
// first, by whom and at which level of detail.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "agent/handoff.h"
#include "ui/shell/modal.h"

class QWidget;

namespace corvel::ui {

class DesktopUI;
struct Conversation;

// Shows the dialog for `plan` over `canvas` and returns at once. onChoose
// gets the confirmed choice after the dialog has closed; onCancel (may be
// empty) runs when it closes any other way.
ModalSheet* showHandoffDialog(const ModalFactory& factory, QWidget* canvas,
                              std::function<void(agent::HandoffChoice)> onChoose, std::function<void()> onCancel,
                              const agent::HandoffPlan& plan);

// Plans the chat's handoff and opens the dialog on the main window. A
// confirmed choice is stored in the chat and `done` is called, unless the
// chat left the screen or its model changed while the dialog was open.
void askHandoff(DesktopUI& ui, const std::shared_ptr<Conversation>& chat, std::function<void()> done);

// The text of a summarizer option: its name with " (unavailable)",
// " (cached)" or " (no cache)".
QString summarizerOption(const agent::HandoffSummarizer& s);
// The text of a level option: "<name> · ~<tokens> tokens".
QString levelOption(const agent::HandoffLevel& l);

}  // namespace corvel::ui
