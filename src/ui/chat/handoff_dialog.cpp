/*
 * Builds a modal sheet from a handoff plan and turns its taps and picks into one choice. Handlers
 * write to the choice in a shared HandoffState and then call refresh(), which derives the look of
 * the widgets from the plan and that choice. Every widget that refresh() touches must therefore
 * exist before the first handler runs. The closing code tells a confirmation from a cancel by a
 * flag in the same state. A second entry point makes the plan for a chat and, on confirmation,
 * checks that the chat is still the current one with the same run identity before storing the
 * result.
 */
#include "ui/chat/handoff_dialog.h"

#include <QFont>
#include <QLabel>
#include <map>

#include "agent/context_budget.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop.h"
#include "ui/shell/handoff_plan.h"
#include "ui/shell/layout.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

namespace {

// The format is fixed to plain text because the notes, reasons and problems shown here come from
// the plan: with Qt's automatic detection, anything in them that looks like markup would be
// rendered instead of shown.
QLabel* dimLabel(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(13);
  label->setFont(font);
  kit::SetTextColor(label, kit::colorMuted);
  return label;
}

QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel(text);
  kit::SetTextColor(label, kit::colorText);
  return label;
}

const QString asIsOption = "Continue as is";
const QString summaryOption = "Summarize first";

// The open dialog: the plan it shows, the working choice and its widgets.
struct HandoffState {
  // A copy, so the handlers don't depend on the caller's plan after showHandoffDialog has
  // returned.
  agent::HandoffPlan plan;
  agent::HandoffChoice choice;
  // Set on confirmation only; the dismissal hook reads it to decide whether the closing counts as
  // a cancel.
  bool chosen = false;
  // Null until showModal returns, which is why the buttons test it before dismissing.
  ModalSheet* sheet = nullptr;
  kit::TapRow *asIs = nullptr, *summary = nullptr, *proceed = nullptr;
  QLabel *asIsNote = nullptr, *summarizerNote = nullptr, *levelDescription = nullptr, *problem = nullptr;
  QWidget *summarizerBox = nullptr, *levelBox = nullptr;

  // Recomputes everything from plan and choice instead of tracking what changed, so handlers may
  // call it in any order and repeatedly. It dereferences the row, note and box pointers unchecked,
  // so all of them must be set first.
  void refresh() {
    const bool asIsMode = choice.Mode == "as_is";
    for (auto [row, on] : {std::pair{asIs, asIsMode}, std::pair{summary, !asIsMode}}) {
      row->badge = on ? kit::icon("check") : kit::blankIcon();
      row->SetSelected(on);
    }
    asIsNote->setVisible(asIsMode);
    summarizerBox->setVisible(!asIsMode);
    // Stays null when the choice names no listed summarizer; the note is then empty and the level
    // box remains visible.
    const agent::HandoffSummarizer* s = nullptr;
    for (const auto& candidate : plan.Summarizers) {
      if (candidate.ID == choice.Summarizer) s = &candidate;
    }
    // A problem takes the place of the ordinary note, so the reason a summarizer can't be used is
    // what the user reads.
    summarizerNote->setText(s ? QString::fromStdString(s->Problem.empty() ? s->Note : s->Problem) : QString());
    // The level picker goes away only for a cached summarizer; the level in the choice is left as
    // it was.
    levelBox->setVisible(!(s && s->Cached));
    QString description;
    for (const auto& l : plan.Levels) {
      if (l.ID == choice.Level) description = QString::fromStdString(l.Description);
    }
    levelDescription->setText(description);
    // The plan itself judges the choice: an empty answer enables the Continue button, any other is
    // shown and disables it.
    const std::string why = plan.Problem(choice);
    problem->setText(QString::fromStdString(why));
    problem->setVisible(!why.empty());
    if (why.empty()) {
      proceed->Enable();
    } else {
      proceed->Disable();
    }
  }
};

}  // namespace

// A problem outranks the cache, so an entry that is cached but has a problem reads "
// (unavailable)".
QString summarizerOption(const agent::HandoffSummarizer& s) {
  const char* mark = !s.Problem.empty() ? " (unavailable)" : s.Cached ? " (cached)" : " (no cache)";
  return QString::fromStdString(s.Name) + mark;
}

QString levelOption(const agent::HandoffLevel& l) {
  return QString::fromStdString(l.Name + " \u00b7 ~" + agent::Tokens(l.Tokens) + " tokens");
}

namespace {

// A picker of the plan's entries, each shown as `option` gives it: a pick
// sets the entry's ID as the choice's `chosen` member. Also the option of
// the entry the choice names now (empty when none), to be selected once
// the dialog is built.
template <class Entry>
std::pair<kit::Picker*, QString> choicePicker(QWidget* canvas, HandoffState* st, const std::vector<Entry>& entries,
                                              QString (*option)(const Entry&),
                                              std::string agent::HandoffChoice::*chosen) {
  // The picker reports a pick as the shown text, so this map leads back from that text to the
  // entry's ID.
  std::map<QString, std::string> ids;
  QStringList options;
  QString picked;
  for (const Entry& e : entries) {
    const QString text = option(e);
    options << text;
    ids[text] = e.ID;
    if (e.ID == st->choice.*chosen) picked = text;
  }
  // The handler owns the map but only borrows the state. The picked text is returned rather than
  // selected here because selecting runs refresh(), and the labels it writes to don't exist yet.
  auto* picker = new kit::Picker(canvas, "(Select one)", kit::rowField,
                                 [st, chosen, ids = std::move(ids)](const QString& text) {
                                   // A text that isn't among the options leaves the choice
                                   // unchanged; the refresh still runs.
                                   if (auto it = ids.find(text); it != ids.end()) st->choice.*chosen = it->second;
                                   st->refresh();
                                 });
  picker->Options = std::move(options);
  return {picker, picked};
}

}  // namespace

ModalSheet* showHandoffDialog(const ModalFactory& factory, QWidget* canvas,
                              std::function<void(agent::HandoffChoice)> onChoose, std::function<void()> onCancel,
                              const agent::HandoffPlan& plan) {
  auto state = std::make_shared<HandoffState>();
  state->plan = plan;
  state->choice = plan.Recommended;
  // The plan may recommend a choice without level or summarizer. Filling them in now means the
  // pickers have something to look up and a switch to the summary starts from complete values.
  if (state->choice.Level.empty()) state->choice.Level = "no_outputs";
  if (state->choice.Summarizer.empty()) state->choice.Summarizer = "previous";
  HandoffState* st = state.get();  // the widgets' handlers live no longer than the state

  auto* box = new Box(true, 10);
  box->add(dimLabel(QString::fromStdString("This conversation last ran with " + plan.From + ". " + plan.To +
                                           " starts without its cache: choose how it receives the conversation.")));
  box->add(dimLabel(QString::fromStdString("Recommended by corvel: " + plan.Reason)));

  auto radio = [state, st](const QString& text) {
    auto* row = new kit::TapRow;
    row->style = kit::rowOption;
    row->size = 14;
    row->text = text;
    row->badge = kit::blankIcon();
    // The row's own text decides the mode: anything but the as-is option means a summary. Level
    // and summarizer survive a switch to as-is and back.
    row->onTap = [st, text] {
      if (text == asIsOption) {
        st->choice.Mode = "as_is";
      } else {
        st->choice.Mode = "summary";
        // An entry with an empty ID would clear these fields when picked, so the defaults are
        // applied again.
        if (st->choice.Summarizer.empty()) st->choice.Summarizer = "previous";
        if (st->choice.Level.empty()) st->choice.Level = "no_outputs";
      }
      st->refresh();
    };
    row->refresh();
    return row;
  };
  state->asIs = radio(asIsOption);
  state->summary = radio(summaryOption);
  auto* group = new Box(true, 4);
  group->add(state->asIs);
  group->add(state->summary);
  box->add(group);
  state->asIsNote = dimLabel(QString::fromStdString(plan.AsIsNote));
  box->add(state->asIsNote);

  auto [summarizers, pickedSummarizer] =
      choicePicker(canvas, st, plan.Summarizers, summarizerOption, &agent::HandoffChoice::Summarizer);
  auto [levels, pickedLevel] = choicePicker(canvas, st, plan.Levels, levelOption, &agent::HandoffChoice::Level);
  state->summarizerNote = dimLabel();
  state->levelDescription = dimLabel();
  auto* levelBox = new Box(true, 4);
  levelBox->add(plainLabel("Level"));
  levelBox->add(levels->row());
  levelBox->add(state->levelDescription);
  state->levelBox = levelBox;
  auto* summarizerBox = new Box(true, 4);
  summarizerBox->add(plainLabel("Summarized by"));
  summarizerBox->add(summarizers->row());
  summarizerBox->add(state->summarizerNote);
  // The level box sits inside the summarizer box, so as-is mode hides both at once, while a cached
  // summarizer hides just the inner one.
  summarizerBox->add(levelBox);
  state->summarizerBox = summarizerBox;
  box->add(summarizerBox);
  state->problem = dimLabel();
  box->add(state->problem);

  auto* scroller = new kit::KineticScroll(box);
  // The content stands on the sheet's own background.
  scroller->viewport()->setAutoFillBackground(false);
  // Without a canvas the minimum height becomes 0. Otherwise it is 65% of the canvas, up to 480: a
  // canvas 600 high gives 390, one 800 high would give 520 and is held at 480.
  const float canvasHeight = canvas ? float(canvas->height()) : 0;
  scroller->setMinSize(QSizeF(0, std::min(0.65f * canvasHeight, 480.0f)));

  auto* cancel = kit::TextButton(kit::rowSecondary, "Cancel");
  state->proceed = kit::TextButton(kit::rowPrimary, "Continue");
  cancel->onTap = [st] {
    if (st->sheet) st->sheet->dismiss();
  };
  // Checks the plan's verdict again, so a tap that arrives despite the disabled button does
  // nothing. The target is filled in here because no widget sets it.
  state->proceed->onTap = [st, onChoose] {
    if (!st->plan.Problem(st->choice).empty()) return;
    st->choice.Target = st->plan.Target;
    // Must come before dismiss(): the dismissal hook would otherwise take the confirmation for a
    // cancel.
    st->chosen = true;
    if (st->sheet) st->sheet->dismiss();
    if (onChoose) onChoose(st->choice);
  };

  // The initial selection runs the handlers as a pick would.
  if (!pickedSummarizer.isEmpty()) summarizers->SetSelected(pickedSummarizer);
  // The tap that follows refreshes in any case, so the widgets match the choice even when neither
  // picker had an entry to select.
  if (!pickedLevel.isEmpty()) levels->SetSelected(pickedLevel);
  (state->choice.Mode == "as_is" ? state->asIs : state->summary)->onTap();

  // The dismissal hook keeps the state alive as long as the sheet.
  state->sheet = showModal(
      factory, canvas, QString::fromStdString("Continue with " + plan.To), scroller,
      [state, onCancel] {
        if (!state->chosen && onCancel) onCancel();
      },
      640, {cancel, state->proceed});
  return state->sheet;
}

// Returns without a dialog, and without calling `done`, when there are no runs or the chat isn't
// saved.
void askHandoff(DesktopUI& ui, const std::shared_ptr<Conversation>& chat, std::function<void()> done) {
  if (!ui.runs) return;
  SavedChat* saved = ui.runs->savedChat(chat->ID);
  if (!saved) return;
  const agent::Config target = ui.runs->runConfig(chat->ID);
  PendingHandoff planned = planHandoff(ui, *saved, target, *chat->History, *chat->Items, true);
  // Remembers which run the plan was made for, to be compared with the chat's configuration at the
  // moment of confirmation.
  const agent::RunIdentity identity = RunIdentityOf(target);
  // The callback needs the plan and `previous` later, and std::function requires a copyable
  // callable; a shared pointer lets its copies refer to one plan.
  auto shared = std::make_shared<PendingHandoff>(std::move(planned));
  // Weak, so an open dialog doesn't keep a closed conversation alive.
  std::weak_ptr<Conversation> weak = chat;
  DesktopUI* desktop = &ui;
  auto onChoose = [desktop, weak, identity, shared, done = std::move(done)](agent::HandoffChoice choice) {
    auto c = weak.lock();
    if (!c || !desktop->runs || desktop->runs->currentChat() != c) return;
    // A plan made for one run must not be stored for another, so a changed identity drops the
    // choice silently.
    if (RunIdentityOf(desktop->runs->runConfig(c->ID)) != identity) return;
    c->handoff = PendingHandoff{std::move(choice), shared->plan, shared->previous};
    if (done) done();
  };
  // No cancel callback is needed, since nothing is written to the chat before a confirmation.
  // `shared` is still valid here because the callback holds its own copy.
  showHandoffDialog(ui.modalFactory, ui.window, std::move(onChoose), nullptr, shared->plan);
}

}  // namespace corvel::ui
