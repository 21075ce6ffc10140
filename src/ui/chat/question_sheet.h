// The sheet that shows the model's questions: options to pick and a written
// answer for each question, all answers sent at once to the waiting run.
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"

namespace corvel::ui {

class DesktopUI;
struct Conversation;

// Whether every question has an answer that says something: an option's
// label, or a written answer ("Other: …") with text after the prefix.
bool AnswersComplete(const std::vector<agent::Question>& questions, const std::map<std::string, std::string>& answers);

// The sheet's title for `count` questions; a chat that is not on screen
// adds its own title.
QString QuestionsTitle(std::size_t count, bool onScreen, const std::string& chatTitle);

// Opens the sheet for the chat's request (UI thread). The answer action is
// left in the chat's run record, so the run's end or a phone can answer too;
// the engine is answered at most once, with nothing when the sheet is closed.
void showQuestions(DesktopUI& ui, const std::shared_ptr<Conversation>& chat, const std::string& requestID,
                   const std::vector<agent::Question>& questions);

}  // namespace corvel::ui
