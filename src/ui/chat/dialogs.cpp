/*
 * Connects the run controller to the chat's dialogs by filling its two callbacks. Both keep a
 * plain pointer to the desktop, which must therefore outlive them; with no controller nothing is
 * installed.
 */
#include "ui/chat/dialogs.h"

#include "ui/chat/handoff_dialog.h"
#include "ui/chat/question_sheet.h"
#include "ui/shell/desktop.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

void InstallDialogs(DesktopUI& ui) {
  if (!ui.runs) return;
  DesktopUI* desktop = &ui;
  ui.runs->askHandoff = [desktop](const std::shared_ptr<Conversation>& chat, std::function<void()> done) {
    askHandoff(*desktop, chat, std::move(done));
  };
  ui.runs->showQuestions = [desktop](const std::shared_ptr<Conversation>& chat, const agent::QuestionRequest& request) {
    showQuestions(*desktop, chat, request.ID, request.Questions);
  };
}

}  // namespace corvel::ui
