// The General page (tool permissions, hooks, workspace, browser data,
// shared screen) and the Instructions page.
#include "ui/settings/pages.h"

#include <QMetaObject>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>

#include "agent/user_hooks.h"
#include "agent/attachments.h"
#include "browser/engine.h"
#include "computeruse/session.h"
#include "platform/devlog.h"
#include "ui/kit/picker.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"
#include "ui/shell/modal.h"
#include "ui/shell/pick_request.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {

namespace {

// The file a new hooks file starts from.
constexpr const char* kHooksTemplate =
    "{\n  \"hooks\": {\n    \"PreToolUse\": [],\n    \"PostToolUse\": [],\n    \"UserPromptSubmit\": [],\n"
    "    \"Stop\": []\n  }\n}\n";

// Edits the hooks as text in a modal sheet. A failed read ends in a notice, since an empty editor
// would offer Save on text that does not match what is stored.
void editHooks(SettingsView& view) {
  DesktopUI& ui = view.ui;
  auto text = agent::ReadHooks();
  if (!text) {
    ui.notice("Hooks", Q(text.error().Message()));
    return;
  }
  auto* example = WrapText("Example: {\"hooks\": {\"PostToolUse\": [{\"matcher\": \"edit_file|apply_patch\", \"hooks\": "
                           "[{\"type\": \"command\", \"command\": \"gofmt -w .\"}]}]}}",
                           13, kit::colorMuted);
  auto* entry = new QPlainTextEdit;
  entry->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  entry->setLineWrapMode(QPlainTextEdit::NoWrap);
  entry->setPlainText(Q(*text));
  entry->setMinimumHeight(360);
  // Empty until a save fails; then it shows the reason.
  auto* status = WrapText("", 13, kit::colorMuted);
  auto* content = new Border(example, status, nullptr, nullptr, entry);
  // The buttons are made before the sheet that holds them, so both handlers share this slot, and
  // it is filled once ui.modal() returns. Until then it holds null, which the handlers test for.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  auto* cancel = PageButton(kit::rowSecondary, "Cancel", nullptr, [sheet] {
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
  });
  auto* save = PageButton(kit::rowPrimary, "Save", nullptr, [&view, sheet, entry, status] {
    // A refused save leaves the sheet open with the text untouched, so the user can correct it and
    // try again.
    if (auto saved = agent::SaveHooks(entry->toPlainText().toStdString()); !saved) {
      kit::Span span;
      span.text = saved.error().Message();
      status->spans = {span};
      status->spansChanged();
      return;
    }
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
    // Builds the page again so that its count of configured hooks is read anew.
    if (view.open && view.section == "General") view.show("General");
  });
  *sheet = ui.modal("Hooks", content, nullptr, {cancel, save}, 640);
}

// The count and path are read while the row is built, so the text stays as it was until the page
// is shown again.
QWidget* hooksRow(SettingsView& view) {
  const std::string path = agent::HooksPath();
  const QString description =
      QString("Your commands around the agent's work, in Claude Code's format: PreToolUse (exit code 2 blocks the "
              "tool), PostToolUse, UserPromptSubmit and Stop. They apply to corvel's own agent (Claude Code has its "
              "own hooks). %1 configured, in %2.")
          .arg(agent::HookCount())
          .arg(Q(path));
  auto* controls = new Box(false, Pad());
  controls->add(PageButton(kit::rowSecondary, "Edit", nullptr, [&view] { editHooks(view); }));
  controls->add(PageButton(kit::rowCompact, "Open file", nullptr, [&view, path] {
    std::error_code ec;
    // The template is written when there is no file yet; an existing one is opened as it stands.
    // The calls taking ec report failure through it instead of throwing out of the tap handler.
    if (!std::filesystem::exists(path, ec)) {
      const auto dir = std::filesystem::path(path).parent_path();
      std::filesystem::create_directories(dir, ec);
      // The default mode of permissions() replaces the bits, so group and others lose access to
      // the folder, even if it existed before.
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      // The temporary stream closes at the end of this statement, so the template is written out
      // before the permissions change and the file is opened.
      std::ofstream(path) << kHooksTemplate;
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   ec);
    }
    if (!view.openFile) return;
    // The answer may arrive after the settings are gone; the QPointer is null by then and the
    // notice is dropped.
    QPointer<SettingsView> target(&view);
    view.openFile(Q(path), [target, path](const QString& problem) {
      if (target) target->ui.notice("Hooks", "The file could not be opened: " + problem + "\n\n" + Q(path));
    });
  }, 13));
  return settingRow("Hook commands", description, controls);
}

// "Change…": the workspace folder through the folder chooser.
void changeWorkspace(SettingsView& view) {
  DesktopUI& ui = view.ui;
  // The chooser belongs to the sidebar and may be unset; the button then does nothing.
  if (!ui.side || !ui.side->pick) return;
  PickRequest request;
  request.title = "Choose the workspace";
  request.start = ui.cfg.Workspace;
  request.folder = true;
  QPointer<SettingsView> target(&view);
  ui.side->pick(request, [target](std::vector<std::string> chosen) {
    // An empty list means no folder was chosen, so the workspace stays.
    if (!target || chosen.empty()) return;
    // Fetched again through target, after the check that the view still exists.
    DesktopUI& ui = target->ui;
    auto folder = agent::ResolveWorkspace(chosen.front());
    if (!folder) {
      ui.notice("Workspace", Q(folder.error().Message()));
      return;
    }
    // Choosing the current folder again leaves the settings open and starts no new chat screen.
    if (*folder == ui.cfg.Workspace) return;
    // The new project's new-chat screen closes the settings; they open
    // again on this page with the new path.
    ui.side->selectProject(*folder);
    target->openOn("General");
  });
}

kit::TapRow* clearBrowserButton(SettingsView& view) {
  auto* button = PageButton(kit::rowSecondary, QString::fromUtf8("Clear\u2026"), "trash", nullptr);
  // The button is made without a handler because the handler needs a pointer to the button. It is
  // a QPointer since the page can be rebuilt, and the row deleted, while the clearing runs.
  QPointer<kit::TapRow> self(button);
  button->onTap = [&view, self] {
    Confirm(view.ui, "Clear browsing data?",
            "Cookies and logins, cache, site data and history of the agents' browser will be erased. Sites will ask "
            "to log in again.",
            "Clear", [&view, self] {
              // Keeps a second tap from starting another clearing; the callback enables the row
              // again on success and failure alike.
              if (self) self->Disable();
              QPointer<SettingsView> target(&view);
              view.clearBrowserData([target, self](core::Status result) {
                if (self) self->Enable();
                // Row and view are checked separately, because the row can go while the view
                // stays.
                if (!target) return;
                target->ui.notice("Browsing data", result ? QString("The browser's data is cleared.")
                                                          : "Some data could not be cleared: " +
                                                                Q(result.error().Message()));
              });
            });
  };
  return button;
}

// Shows the General page again when it is the one on screen.
void refreshGeneral(SettingsView& view) {
  // Showing the page again replaces its widgets, which is how changed values reach the screen. On
  // another section nothing is done, so a late answer does not pull the user back here.
  if (view.open && view.section == "General") view.show("General");
}

QWidget* computerScreenRow(SettingsView& view) {
  // Read afresh on each build, so the handlers below have only to refresh the page after a change.
  // An empty Token stands for no stored permission; it selects the first text and disables Forget.
  const computeruse::ComputerGrant grant = computeruse::LoadComputerGrant();
  const QString description =
      grant.Token.empty()
          ? QString::fromUtf8("The first use asks which screen to share. Select \u201cRemember this permission\u201d "
                              "or \u201cRemember this choice\u201d in that dialog and corvel will not ask again, even "
                              "after a restart.")
          : QString::fromUtf8("Shared without asking, even after a restart: the screen of %1 \u00d7 %2 at %3, %4. "
                              "Change screen opens the desktop's dialog to pick another; Forget stops sharing and "
                              "asks next time.")
                .arg(grant.Width)
                .arg(grant.Height)
                .arg(grant.X)
                .arg(grant.Y);
  auto* change = PageButton(kit::rowSecondary, QString::fromUtf8("Change screen\u2026"), nullptr, nullptr);
  QPointer<kit::TapRow> changeRow(change);
  change->onTap = [&view, changeRow] {
    if (!view.chooseComputerScreen) return;
    // Disabled until the callback comes, so one choice is under way per row.
    if (changeRow) changeRow->Disable();
    QPointer<SettingsView> target(&view);
    view.chooseComputerScreen([target, changeRow](core::Status result) {
      if (changeRow) changeRow->Enable();
      if (!target) return;
      if (!result) target->ui.notice("Computer Use", "The screen did not change: " + Q(result.error().Message()));
      // Refreshed after a failure too: the row then shows whatever grant is stored now.
      refreshGeneral(*target);
    });
  };
  auto* forget = PageButton(kit::rowSecondary, "Forget", "trash", [&view] {
    if (!view.forgetComputerScreen) return;
    // Unlike the change of screen, this returns its result at once, so view needs no guard.
    if (core::Status result = view.forgetComputerScreen(); !result) {
      view.ui.notice("Computer Use", "The permission could not be forgotten: " + Q(result.error().Message()));
    }
    refreshGeneral(view);
  });
  if (grant.Token.empty()) forget->Disable();
  auto* controls = new Box(false, Pad());
  controls->add(change);
  controls->add(forget);
  return settingRow("Shared screen", description, controls);
}

}  // namespace

// Builds the whole page from the current settings. Nothing here follows later changes by itself,
// so code that changes a shown value asks the view to show the page again.
QWidget* generalSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  // The same two providers for which EffectiveApprovalMode() keeps "auto"; the two conditions have
  // to agree.
  const bool autoOffered = ui.cfg.Provider == "openai" || ui.cfg.Provider == "claudecode";
  std::vector<std::pair<QString, std::string>> modes = {{"Approval required", "approval"}, {"YOLO mode", "yolo"}};
  if (autoOffered) modes.emplace_back("Auto mode", "auto");
  auto* picker = new kit::Picker(ui.window, "Tool permissions", kit::rowField, nullptr);
  // The fallback when the stored mode is not offered: "auto" with another provider shows "Approval
  // required", the mode then in effect.
  QString selected = modes.front().first;
  for (const auto& [label, value] : modes) {
    picker->Options.push_back(label);
    if (value == ui.approvalMode) selected = label;
  }
  picker->Selected = selected;
  picker->refresh();
  // modes is copied because the handler outlives this function. ui is itself a reference, so
  // capturing it refers to the DesktopUI, not to a local.
  picker->onChanged = [&ui, modes](const QString& label) {
    for (const auto& [l, value] : modes) {
      if (l != label) continue;
      // With controls present, setApprovalMode() stores the mode, updates the approval control and
      // saves. Without them the mode is stored and saved here.
      if (ModelControls* controls = ModelControlsOf(ui)) {
        controls->setApprovalMode(value);
      } else {
        ui.approvalMode = value;
        ui.save();
      }
    }
  };
  // The setting is stored the other way round: the toggle shows "dynamic" while the field holds
  // "classic", so both the initial value and the handler negate it.
  auto* compaction = new Toggle(!ui.classicCompaction, [&ui](bool on) {
    ui.classicCompaction = !on;
    platform::Devf("ui", "dynamic compaction {}", on);
    ui.save();
  });

  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, "General", "", nullptr));
  page->add(sectionTitle("Workspace"));
  page->add(card({settingRow("Project folder", Q(ui.cfg.Workspace),
                             PageButton(kit::rowSecondary, QString::fromUtf8("Change\u2026"), nullptr,
                                        [&view] { changeWorkspace(view); }))}));
  page->add(sectionTitle("Remote server"));
  page->add(card({settingRow("HTTPS server",
                             "Work on a headless corvel server with its own models, files, browser and terminals. "
                             "Approve this device in the server console.",
                             PageButton(kit::rowSecondary, QString::fromUtf8("Connect\u2026"), nullptr, [&ui] {
                               // connectServer may be unset, in which case the button does
                               // nothing.
                               if (ui.connectServer) ui.connectServer();
                             }))}));
  page->add(sectionTitle("Permissions"));
  page->add(card({settingRow(
      "Tool permissions",
      "Approval asks before each shell command or file edit. YOLO runs them at once, with your user's rights. Auto "
      "runs reads, and edits inside the workspace, at once; other commands and edits go to an automatic review by "
      "the chat's model (Claude Code uses its own Auto mode), and what the review refuses asks you. No mode runs "
      "commands in a sandbox: what runs has your user's rights.",
      sized(picker->row(), 230))}));
  page->add(sectionTitle("Hooks"));
  page->add(card({hooksRow(view)}));
  page->add(sectionTitle("Browser"));
  page->add(card({settingRow("Browsing data",
                             "The agents' browser keeps its cookies and logins, cache, site data and history from one "
                             "session to the next, in " +
                                 Q(browser::ProfileDir()) + ". Clear erases all of it.",
                             clearBrowserButton(view))}));
  page->add(sectionTitle("Computer Use"));
  page->add(card({computerScreenRow(view)}));
  page->add(sectionTitle("Context"));
  page->add(card({settingRow(
      "Dynamic compaction",
      "On: corvel compacts at the natural breaks of the work (when a prompt is done, between two tasks of the list, "
      "at a stopping point the model chooses), lightens a context whose provider cache has expired, and shortens "
      "very large tool outputs as they arrive. Off: the classic way, one summary when the context is nearly full, "
      "wherever the work is. Claude Code manages its own context either way.",
      compaction)}));
  return page;
}

QWidget* instructionSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  auto* entry = new QPlainTextEdit;
  entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  entry->setPlaceholderText(QString::fromUtf8(
      "Describe your preferences: language, tone, coding conventions, level of detail\u2026"));
  // Filled before textChanged is connected, so opening the page does not save.
  entry->setPlainText(Q(ui.userInstructions));
  // Room for 14 lines plus the document margin and frame on both sides. With a line spacing of 17,
  // a margin of 4 and a frame of 1 that is 238 + 8 + 2 = 248.
  entry->setMinimumHeight(entry->fontMetrics().lineSpacing() * 14 + 2 * int(entry->document()->documentMargin()) +
                          2 * entry->frameWidth());
  QObject::connect(entry, &QPlainTextEdit::textChanged, entry, [&ui, entry] {
    // Trims the stored copy alone. The editor keeps its spaces and line breaks, since rewriting
    // its text while the user types would move the cursor.
    ui.userInstructions = entry->toPlainText().trimmed().toStdString();
    ui.save();
  });
  auto* page = new Box(true, Pad());
  page->add(pageTitle(view, "User preferences", "", nullptr));
  page->add(card({settingStack("Your preferences",
                               "Added to corvel's own system prompt, whose workspace and tool rules stay in place. "
                               "Saved as you type; they apply to subsequent turns in every chat.",
                               entry)}));
  return page;
}

}  // namespace corvel::ui
