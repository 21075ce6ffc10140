/*
 * Builds a modal sheet with option rows and a free text entry for each question. Both write the
 * same slot of a shared QuestionState, keyed by question id, so the latest input wins, and each
 * change decides anew whether Send is enabled. Send, closing the sheet and the action left in the
 * run record all go through one answer closure, whose sent flag lets only the first call reach the
 * engine.
 */
#include "ui/chat/question_sheet.h"

#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>

#include "agent/app.h"
#include "core/text.h"
#include "ui/chat/chat_entry.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

namespace {

// Marks a written answer in the answers map; the entry's handler relies on it to tell its own text
// from a chosen option's label.
constexpr std::string_view otherPrefix = "Other: ";

QLabel* textLabel(const QString& text, float size, bool bold, kit::Rgba color) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  // Headers and questions are shown literally, so markup in them isn't interpreted.
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(int(size));
  font.setBold(bold);
  label->setFont(font);
  kit::SetTextColor(label, color);
  return label;
}

// One open sheet: the answers, whether the engine was answered, and the
// widgets the handlers update.
struct QuestionState {
  std::map<std::string, std::string> answers;
  bool sent = false;
  ModalSheet* sheet = nullptr;
  kit::TapRow* send = nullptr;
  // This list and entries are indexed by the question's position, while answers goes by its id.
  std::vector<std::vector<kit::TapRow*>> options;  // per question
  std::vector<ChatEntry*> entries;            // per question
};

// A null `chosen` clears every row, which is how a written answer takes the place of an option.
void markOptions(const std::vector<kit::TapRow*>& rows, const kit::TapRow* chosen) {
  for (auto* row : rows) {
    row->badge = row == chosen ? kit::icon("check") : kit::blankIcon();
    row->SetSelected(row == chosen);
  }
}

}  // namespace

// A missing id or blank text fails the whole set: "Red" and "Other: blue" pass, "Other: " followed
// only by blanks does not. An empty question list counts as complete.
bool AnswersComplete(const std::vector<agent::Question>& questions, const std::map<std::string, std::string>& answers) {
  for (const auto& q : questions) {
    auto it = answers.find(q.ID);
    if (it == answers.end()) return false;
    std::string_view text = it->second;
    if (text.starts_with(otherPrefix)) text.remove_prefix(otherPrefix.size());
    if (core::TrimSpace(text).empty()) return false;
  }
  return true;
}

QString QuestionsTitle(std::size_t count, bool onScreen, const std::string& chatTitle) {
  QString title = count == 1 ? "corvel has a question" : "corvel has questions";
  if (!onScreen) title += QString::fromUtf8(" \u00b7 ") + QString::fromStdString(chatTitle);
  return title;
}

void showQuestions(DesktopUI& ui, const std::shared_ptr<Conversation>& chat, const std::string& requestID,
                   const std::vector<agent::Question>& questions) {
  auto state = std::make_shared<QuestionState>();
  // The answer closure is stored in the chat's own run, so a strong reference there would let the
  // chat keep itself alive.
  std::weak_ptr<Conversation> weakChat = chat;
  DesktopUI* desktop = &ui;

  auto updateButton = [state, questions] {
    if (!state->send) return;
    if (AnswersComplete(questions, state->answers)) {
      state->send->Enable();
    } else {
      state->send->Disable();
    }
  };

  // The answer action: the first call answers the engine, every later one
  // does nothing.
  auto answer = [desktop, state, weakChat, requestID](std::optional<agent::TextMap> answers) {
    if (state->sent) return;
    // Set before anything else happens: dismissing the sheet below may call the close handler,
    // which calls this closure again with no answers and must find the flag set.
    state->sent = true;
    desktop->backend.Answer(requestID, std::move(answers));
    // The run's fields are cleared only while they still belong to this sheet; a later request may
    // have put its own sheet there.
    if (auto c = weakChat.lock(); c && c->run && c->run->questions == state->sheet) {
      c->run->questions = nullptr;
      c->run->questionID.clear();
      c->run->answerQuestions = nullptr;
      desktop->phoneMeta(c->ID);
    }
    if (state->sheet && state->sheet->isOpen()) state->sheet->dismiss();
  };

  auto* blocks = new Box(true, 18);
  for (std::size_t qi = 0; qi < questions.size(); ++qi) {
    const agent::Question& q = questions[qi];
    auto* block = new Box(true, 4);
    if (!q.Header.empty()) {
      block->add(textLabel(QString::fromStdString(q.Header).toUpper(), 11, true, kit::Opaque(0x5C5C5C)));
    }
    block->add(textLabel(QString::fromStdString(q.Question), 14, false, kit::colorText));
    // Adds this question's row list before its options are made, as the loop below appends to the
    // last list.
    state->options.emplace_back();
    for (const auto& option : q.Options) {
      auto* row = new kit::TapRow;
      row->style = kit::rowOption;
      row->size = 14;
      row->text = QString::fromStdString(option.Label);
      row->detail = QString::fromStdString(option.Description);
      row->badge = kit::blankIcon();
      row->onTap = [state, qi, row, id = q.ID, label = option.Label, updateButton] {
        state->answers[id] = label;
        // Looked up by position at tap time, because the entry is created only after the option
        // rows.
        ChatEntry* entry = state->entries[qi];
        // Emptying the entry must not take the chosen option's answer away.
        entry->blockSignals(true);
        entry->clear();
        entry->blockSignals(false);
        markOptions(state->options[qi], row);
        updateButton();
      };
      row->refresh();
      state->options.back().push_back(row);
      block->add(row);
    }
    // The answer entry grows with its text as the composer's does, from one
    // row to ten; unlike the composer's it draws its own frame.
    auto* entry = new ChatEntry;
    entry->setFrameShape(QFrame::StyledPanel);
    entry->setPlaceholderText("Other: your own answer");
    QObject::connect(entry, &QPlainTextEdit::textChanged, entry, [state, qi, entry, id = q.ID, updateButton] {
      const std::string text(core::TrimSpace(entry->toPlainText().toStdString()));
      // Written text replaces a chosen option and unmarks its row. When the entry becomes blank,
      // only an answer with the prefix is erased, so a chosen option's label stays.
      if (!text.empty()) {
        state->answers[id] = std::string(otherPrefix) + text;
        markOptions(state->options[qi], nullptr);
      } else if (auto it = state->answers.find(id); it != state->answers.end() && it->second.starts_with(otherPrefix)) {
        state->answers.erase(it);
      }
      updateButton();
    });
    state->entries.push_back(entry);
    block->add(entry);
    blocks->add(block);
  }

  // The texts are measured at the width the sheet gives its content (the
  // sheet's width less its padding of 20 on each side).
  constexpr int kSheetWidth = 640;
  // Wrapped text has no fixed height until its width is known, so the content gets 640 - 40 = 600
  // before it is measured.
  blocks->resize(kSheetWidth - 40, 0);
  auto* scroller = new kit::KineticScroll(blocks);
  // The content stands on the sheet's own background.
  scroller->viewport()->setAutoFillBackground(false);
  // The scroller asks for the content's height up to 520: content of 300 gets 300, content of 900
  // gets 520 and scrolls.
  std::function<void()> fitScroller = [scroller, blocks] {
    scroller->setMinSize(QSizeF(0, std::min<qreal>(blocks->minSize().height(), 520)));
  };
  fitScroller();
  // An answer that grows the content grows the sheet, up to the same limit.
  for (ChatEntry* entry : state->entries) {
    entry->resized = fitScroller;
  }

  auto* send = new kit::TapRow;
  send->style = kit::rowPrimary;
  send->size = 14;
  send->center = true;
  send->text = "Send answers";
  send->onTap = [state, questions, answer] {
    // Checked again at the tap, so an incomplete set is not sent even if the button's state lags
    // behind.
    if (!AnswersComplete(questions, state->answers)) return;
    answer(state->answers);
  };
  send->refresh();
  // Nothing is answered yet; updateButton enables it after the first change that completes the
  // set.
  send->Disable();
  state->send = send;

  const SavedChat* saved = ui.runs ? ui.runs->savedChat(chat->ID) : nullptr;
  // `current` is an optional index into the chat list, so both its presence and its range are
  // checked before use.
  const bool onScreen = ui.current && *ui.current < ui.chats.size() && ui.chats[*ui.current].ID == chat->ID;
  const QString title = QuestionsTitle(questions.size(), onScreen, saved ? saved->Title : std::string());

  // Closing the sheet answers with nullopt, so the waiting request isn't left without a reply;
  // after Send this call does nothing.
  state->sheet = ui.modal(title, scroller, [answer] { answer(std::nullopt); }, {send}, kSheetWidth);
  if (!questions.empty()) ui.notifyUser(saved, QString::fromStdString(questions.front().Question));
  // The run may be gone already; the sheet then works through its own buttons only and isn't
  // announced to the phones.
  if (chat->run) {
    chat->run->questions = state->sheet;
    chat->run->questionID = requestID;
    chat->run->questionList = questions;
    auto shared = std::make_shared<std::function<void(std::optional<agent::TextMap>)>>(answer);
    // The call may clear the run's action: it keeps its own reference.
    chat->run->answerQuestions = [shared](std::optional<agent::TextMap> answers) {
      auto keep = shared;
      (*keep)(std::move(answers));
    };
    ui.phoneMeta(chat->ID);
  }
}

}  // namespace corvel::ui
