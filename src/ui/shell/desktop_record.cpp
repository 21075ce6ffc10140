/*
 * Moves the desktop's state between memory and its file, and holds back messages and start-up work
 * until the window can show them. A change request restarts a timer; its timeout takes a snapshot
 * on the UI thread and gives it to the background writer, whose report returns through the event
 * loop. Loading decodes into a snapshot as well, so the record changes only after a successful
 * decode. An unreadable file is moved aside, or else blocks saving for the life of the record.
 */
#include "ui/shell/desktop_record.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <fmt/format.h>


namespace corvel::ui {
namespace {

// Joins items for a sentence: {"a", "b", "c"} gives "a, b and c", one item stands alone, and an
// empty list gives an empty string.
QString JoinList(const std::vector<std::string>& items) {
  QString out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += (i + 1 == items.size()) ? " and " : ", ";
    out += QString::fromStdString(items[i]);
  }
  return out;
}

}  // namespace

DesktopRecord::DesktopRecord(agent::App& app, std::string workspace, StateLocation location)
    : backend(app), statePath(location.path), statePathFromWorkspace(location.fromWorkspace),
      migratedIgnored(std::move(location.ignored)), ctx(core::Context().WithCancel()) {
  cfg.Provider = "compatible";
  cfg.Workspace = std::move(workspace);
  modalFactory = SheetModalFactory();
  notifier = sendDesktopNotification;
  saveTimer = new QTimer(this);
  saveTimer->setSingleShot(true);
  saveTimer->setInterval(400);
  connect(saveTimer, &QTimer::timeout, this, [this] { saveNow(); });
  // A queued report can arrive after the record is destroyed; the guarded pointer is null by then
  // and the report is dropped.
  QPointer<DesktopRecord> self(this);
  saver_ = std::make_unique<StateSaver>(statePath, [self](const WriteResult& r, std::size_t, std::chrono::nanoseconds) {
    // The writer's thread: the report goes to the UI thread.
    QMetaObject::invokeMethod(
        qApp, [self, r] {
          if (self) self->reportSave(r);
        },
        Qt::QueuedConnection);
  });
}

DesktopRecord::~DesktopRecord() {
  // The saver goes before the window and the other fields, while the record that its callback
  // refers to still exists.
  saver_.reset();
  delete window;
}

// --- State ---------------------------------------------------------------------

DesktopState DesktopRecord::snapshot() const {
  DesktopState s;
  s.Cfg = cfg;
  s.Connections = connectionsList;
  s.ConnectionsListed = connectionsListed;
  s.Projects = projects;
  s.Chats = chats;
  // Works on the copied chats, so a snapshot never changes the record's own list.
  writeBackRuns(s.Chats);
  s.UserInstructions = userInstructions;
  s.ApprovalMode = approvalMode;
  s.ClassicCompaction = classicCompaction;
  s.ClaudeOffered = claudeOffered;
  s.RemoteEnabled = remoteEnabled;
  s.Devices = devices;
  s.PanelWidth = panelWidth;
  s.Unknown = unknownState;
  return s;
}

void DesktopRecord::load() { load(ReadAndParseState(statePath)); }

void DesktopRecord::load(ParsedState read) {
  // Set before the snapshot, so the decoder starts with the switch on whatever the record held
  // before.
  remoteEnabled = true;
  DesktopState state = snapshot();
  std::optional<core::Error> broken;
  // There are three outcomes: an error marks the file as broken, an empty result keeps the present
  // values, and a parsed document is decoded into the copy.
  if (!read) {
    broken = read.error();
  } else if (*read) {
    auto report = DecodeParsedState(std::move(**read), state, statePathFromWorkspace);
    if (!report) {
      broken = report.error();
    } else {
      cfg = std::move(state.Cfg);
      connectionsList = std::move(state.Connections);
      connectionsListed = state.ConnectionsListed;
      projects = std::move(state.Projects);
      chats = std::move(state.Chats);
      userInstructions = std::move(state.UserInstructions);
      approvalMode = std::move(state.ApprovalMode);
      classicCompaction = state.ClassicCompaction;
      claudeOffered = state.ClaudeOffered;
      remoteEnabled = state.RemoteEnabled;
      devices = std::move(state.Devices);
      panelWidth = state.PanelWidth;
      unknownState = std::move(state.Unknown);
      if (!report->unknownProvider.empty()) {
        notice("Saved state", QString("The saved configuration names the provider \"%1\", which this version does "
                                      "not know. Your chats and settings were kept; choose a model to continue.")
                                  .arg(QString::fromStdString(report->unknownProvider)));
      }
      // Added to the names that came with the location, so one notice below lists both.
      for (const auto& i : report->ignored) migratedIgnored.push_back(i);
    }
  }
  if (broken) {
    // The unreadable file must leave its path first, because the next save writes there.
    auto moved = MoveStateAside(statePath, std::chrono::system_clock::now());
    if (moved) {
      notice("Saved state",
             QString("corvel could not read its saved state (%1). The file was moved to %2 and corvel starts "
                     "with its defaults; nothing in it was lost.")
                 .arg(QString::fromStdString(broken->Message()), QString::fromStdString(*moved)));
    } else {
      // With the file still in place, this text makes persist() refuse to write until the program
      // starts again.
      saveBlocked = fmt::format("The saved state at {} could not be read ({}) or moved aside ({}); corvel will "
                                "not write over it. Move it away and restart corvel.",
                                statePath, broken->Message(), moved.error().Message());
      notice("Saved state", QString::fromStdString(saveBlocked));
    }
  }
  if (!migratedIgnored.empty()) {
    notice("Workspace state",
           QString("The workspace's .corvel/state.json also held %1. corvel did not apply them: a folder does not "
                   "choose these. Set them in Settings.")
               .arg(JoinList(migratedIgnored)));
  }
}

// Starting a running timer restarts its interval: requests at 0, 100 and 300 ms give one write at
// about 700 ms.
void DesktopRecord::save() { saveTimer->start(); }

void DesktopRecord::saveNow() { persist(false); }

void DesktopRecord::persist(bool sync) {
  auto started = std::chrono::steady_clock::now();
  // The snapshot taken here covers any request still waiting, so the timer would only repeat the
  // write.
  saveTimer->stop();
  if (!saveBlocked.empty()) {
    WriteResult blocked;
    blocked.status = core::Failure(saveBlocked);
    reportSave(blocked);
    return;
  }
  // Must come before the snapshot, which copies the chats that the open tabs are stored into.
  stashPanel();
  DesktopState s = snapshot();
  // Counts snapshots handed to the saver; a blocked save returns earlier and takes no number.
  const uint64_t seq = ++saveCount;
  if (sync) {
    reportSave(saver_->WriteNow(seq, s));
  } else {
    saver_->Submit(seq, std::move(s), started);
  }
}

// Shows a failure once for as long as its text stays the same. A success clears the remembered
// text, so the same failure is shown again later; a skipped write changes nothing. Once the
// context is cancelled the text is still recorded, but no sheet opens.
void DesktopRecord::reportSave(const WriteResult& r) {
  if (r.skipped) return;
  if (!r.status) {
    const std::string& text = r.status.error().Message();
    if (text != saveError && !ctx.Done()) notice("Unable to save", QString::fromStdString(text));
    saveError = text;
  } else {
    saveError.clear();
  }
}

void DesktopRecord::drainSaves() { saver_->Drain(); }

// --- Modals and notifications ----------------------------------------------------

ModalSheet* DesktopRecord::modal(const QString& title, QWidget* content, std::function<void()> onDismiss,
                             std::vector<kit::TapRow*> buttons, float width) {
  return showModal(modalFactory, window, title, content, std::move(onDismiss), width, std::move(buttons));
}

void DesktopRecord::notice(const QString& title, const QString& text) {
  if (!window || !window->isVisible()) {
    pendingNotices_.emplace_back(title, text);
    return;
  }
  modal(title, noticeContent(text), nullptr, {}, 420);
}

void DesktopRecord::showPendingNotices() {
  // Emptied before the loop because notice() appends to this same list when the window is still
  // hidden, which would disturb the iteration.
  auto waiting = std::move(pendingNotices_);
  pendingNotices_.clear();
  for (auto& [title, text] : waiting) notice(title, text);
}

void DesktopRecord::notifyUser(const SavedChat* chat, const QString& text) {
  // Compares addresses, so the caller must pass a pointer into `chats`; a copy of the chat on
  // screen would count as another chat.
  bool onScreen = chat && current && *current < chats.size() && &chats[*current] == chat;
  if (inForeground && onScreen) return;
  QString title = chat && !chat->Title.empty() ? QString::fromStdString(chat->Title) : QString("corvel");
  if (notifier) notifier(title, text);
}

void DesktopRecord::whenShown(std::function<void()> work) {
  if (firstFrame_) {
    work();
    return;
  }
  whenShown_.push_back(std::move(work));
}

void DesktopRecord::firstFrameShown() {
  if (firstFrame_ || released_) return;
  // Set before the work runs, so work that calls whenShown() itself runs at once instead of
  // joining a list that is no longer read.
  firstFrame_ = true;
  auto work = std::move(whenShown_);
  whenShown_.clear();
  for (auto& w : work) w();
}

}  // namespace corvel::ui
