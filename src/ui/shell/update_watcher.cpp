/*
 * Looks for new releases in the background, announces them, shows them on a settings page and
 * installs them on request. Timer ticks and the page both go through checkUpdates, whose result
 * applyCheck stores before it updates the row and the announcements; installNow starts from the
 * page's button. Tasks run on their own threads and touch the services, but hand results back as
 * queued calls to the watcher, so state_ is used on the watcher's thread alone and needs no lock.
 * The checking and installer flags admit one task of each kind at a time.
 */
#include "ui/shell/update_watcher.h"

#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <ctime>

#include "platform/devlog.h"
#include "core/text.h"
#include "ui/kit/markdown.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"
#include "update/install.h"

namespace corvel::ui {
namespace {

constexpr auto kCheckLimit = std::chrono::seconds(30);
constexpr auto kInstallLimit = std::chrono::minutes(30);

QLabel* WrappedLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  kit::SetTextColor(label, kit::colorText);
  return label;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// A default time point in state.checked means that no check has finished. With version 1.2 and an
// available 1.3 checked at 9:05 the lines read "This is corvel 1.2. Version 1.3 is available." and
// "Last checked 09:05.", with a problem, if there is one, on a line between them.
QString updateStatusText(const UpdateState& state, const std::string& version) {
  const bool never = state.checked == std::chrono::system_clock::time_point{};
  std::string text = "This is corvel " + version + ".";
  if (!state.setUp) return Text(text + " Updates are not set up: this build has no update address.");
  if (state.checking) {
    text += " Checking the release page\u2026";
  } else if (never) {
    text += " Not checked yet.";
  } else if (state.status.available) {
    text += " Version " + state.status.latest + " is available.";
  } else if (!state.status.latest.empty()) {
    // Said only when a latest version is known, so a check that failed to learn one does not claim
    // that this build is current.
    text += " It is up to date.";
  }
  if (!state.status.problem.empty()) text += "\n" + state.status.problem;
  if (!never) {
    std::time_t t = std::chrono::system_clock::to_time_t(state.checked);
    std::tm local{};
    localtime_r(&t, &local);
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
    text += "\nLast checked " + std::string(clock) + ".";
  }
  return Text(text);
}

// The widgets of one built "Updates" page. The page's refresh keeps working
// after the page is gone: it then finds no widgets.
struct UpdateWatcher::Page {
  QPointer<QLabel> status;
  QPointer<kit::MarkdownView> notes;
  QPointer<kit::TapRow> checkNow;
  QPointer<kit::TapRow> install;
};

// The watcher cancels a context of its own, which leaves the caller's root running.
UpdateWatcher::UpdateWatcher(core::Context root, Services services, QObject* parent)
    : QObject(parent), ctx_(root.WithCancel()), services_(std::move(services)) {
  state_.status.current = services_.version;
  state_.setUp = services_.setUp;
}

UpdateWatcher::~UpdateWatcher() {
  // Must come before the threads are joined: the cancel wakes the watcher from its sleep, where
  // the join would otherwise last up to a whole interval. A task that still posts its result finds
  // the QObject base alive, and that base drops the queued call when it goes.
  ctx_.Cancel();
  // jthreads join in reverse order of declaration.
}

// The callbacks keep a reference to `ui`, which must outlive them.
UpdateWatcher::Services UpdateWatcher::DesktopServices(DesktopRecord& ui, std::function<void()> openUpdates,
                                                      std::function<void(const std::string& executable)> restart) {
  Services s;
  s.setUp = !update::DefaultSource().url.empty();
  s.check = [](const core::Context& ctx) { return update::Check(ctx, "desktop"); };
  s.install = [](const core::Context& ctx, const update::Manifest& m) { return update::Install(ctx, "desktop", m); };
  s.notify = [&ui](const QString& title, const QString& body) {
    if (ui.notifier) ui.notifier(title, body);
  };
  s.dialog = [&ui, openUpdates = std::move(openUpdates)](const std::string& latest) {
    // The buttons are needed to build the sheet they dismiss, so they share a holder that is
    // filled once the sheet exists.
    auto sheet = std::make_shared<ModalSheet*>(nullptr);
    auto* later = kit::TextButton(kit::rowSecondary, "Later", [sheet] {
      if (*sheet) (*sheet)->dismiss();
    });
    auto* view = kit::TextButton(kit::rowPrimary, "View update", [sheet, openUpdates] {
      if (*sheet) (*sheet)->dismiss();
      if (openUpdates) openUpdates();
    });
    auto* content = WrappedLabel(
        "Review the release notes and install the update when you are ready. Your chats and settings stay.");
    QFont font = content->font();
    font.setBold(true);
    content->setFont(font);
    *sheet = ui.modal(Text("corvel " + latest + " is available"), content, nullptr, {later, view}, 520);
  };
  s.restart = std::move(restart);
  return s;
}

// The join blocks the caller, so callers start a task only after the flag of the previous one was
// cleared by its posted result; that thread then has nothing left but to return.
void UpdateWatcher::start(std::jthread& slot, std::function<void()> fn) {
  if (slot.joinable()) slot.join();  // finished: its result was applied already
  slot = std::jthread(std::move(fn));
}

void UpdateWatcher::watch() {
  if (watcher_.joinable() || !state_.setUp) return;
  watcher_ = std::jthread([this, ctx = ctx_] {
    if (!ctx.Sleep(services_.firstCheck)) return;
    while (true) {
      // Posted, because checkUpdates uses state_ without a lock. The loop does not wait for the
      // check, and a tick that meets a running one starts nothing.
      QMetaObject::invokeMethod(this, [this] { checkUpdates(); }, Qt::QueuedConnection);
      if (!ctx.Sleep(services_.interval)) return;
    }
  });
}

// While a check runs, a further call returns at once and its `done` is not called. Otherwise
// `done` runs after applyCheck, so it sees the new state.
void UpdateWatcher::checkUpdates(std::function<void()> done) {
  if (state_.checking) return;
  state_.checking = true;
  start(checkTask_, [this, done = std::move(done), ctx = ctx_.WithTimeout(kCheckLimit)]() mutable {
    auto result = services_.check(ctx);
    ctx.Cancel();
    QMetaObject::invokeMethod(
        this,
        [this, result = std::move(result), done = std::move(done)]() mutable {
          applyCheck(std::move(result));
          if (done) done();
        },
        Qt::QueuedConnection);
  });
}

void UpdateWatcher::applyCheck(update::CheckResult result) {
  state_.checking = false;
  state_.status = std::move(result.status);
  state_.manifest = std::move(result.manifest);
  state_.checked = std::chrono::system_clock::now();
  const auto& s = state_.status;
  platform::Devf("update", "current {} latest {} available {} problem {}", s.current, s.latest, s.available,
                 core::Quote(s.problem));
  // Each version is announced once in a row: finding 1.3 at every interval notifies the first time
  // only, and a later 1.4 notifies again.
  if (s.available && s.latest != state_.notified) {
    state_.notified = s.latest;
    if (services_.notify) {
      services_.notify(Text("corvel " + s.latest + " is available"),
                       "Settings \u2192 Updates installs it and restarts corvel.");
    }
    if (services_.dialog) services_.dialog(s.latest);
  }
  showUpdateRow();
}

void UpdateWatcher::setRow(kit::TapRow* row, std::function<void()> relayout) {
  row_ = row;
  relayout_ = std::move(relayout);
  // Shows the state already known, so a row made after a check appears without waiting for the
  // next one.
  showUpdateRow();
}

void UpdateWatcher::showUpdateRow() {
  if (!row_) return;
  if (state_.status.available) {
    row_->SetText(Text("Update available \u00b7 " + state_.status.latest));
    row_->show();
  } else {
    row_->hide();
  }
  if (relayout_) relayout_();
}

QWidget* UpdateWatcher::updateSettings(const std::function<QWidget*(QWidget*)>& onCard) {
  auto page = std::make_shared<Page>();
  auto* status = WrappedLabel("");
  auto* notes = new kit::MarkdownView();
  auto* buttons = new Box(false, 8);
  auto* checkNow = kit::TextButton(kit::rowSecondary, "Check now", nullptr);
  auto* install = kit::TextButton(kit::rowPrimary, "Update and restart", nullptr);
  buttons->add(checkNow);
  buttons->add(install);
  buttons->addSpacer();
  page->status = status;
  page->notes = notes;
  page->checkNow = checkNow;
  page->install = install;
  // The first refresh to run is the one below the call: checkUpdates has set the checking flag by
  // then, so the page says that it is checking. The callback's refresh shows the outcome.
  checkNow->onTap = [this, page] {
    checkUpdates([this, page] { refresh(page); });
    refresh(page);
  };
  install->onTap = [this, page] { installNow(page); };

  auto* control = new Box(true, 8);
  control->add(status);
  control->add(buttons);
  auto* card = new Box(true, 6);
  auto* title = WrappedLabel("corvel updates");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* description = WrappedLabel(
      "corvel checks its release page when it starts and every six hours, and tells you when a new version is "
      "out. An update replaces corvel's files in their folder, keeping the previous ones as .old, then restarts "
      "corvel. Downloads are checked against the release's signature before anything is replaced.");
  kit::SetTextColor(description, kit::colorMuted);
  card->add(title);
  card->add(description);
  card->add(control);
  auto* box = new Box(true, 12);
  QWidget* block = new Padded(card, Insets{14, 14, 16, 16});
  box->add(onCard ? onCard(block) : block);
  box->add(notes);

  checkNow->setVisible(state_.setUp);
  refresh(page);
  // Opening the page starts a check only if none has finished yet; later visits show the stored
  // result.
  if (state_.setUp && state_.checked == std::chrono::system_clock::time_point{}) {
    checkUpdates([this, page] { refresh(page); });
  }
  refresh(page);
  return box;
}

void UpdateWatcher::refresh(const std::shared_ptr<Page>& page) {
  if (page->status) page->status->setText(updateStatusText(state_, services_.version));
  if (page->notes) page->notes->ParseMarkdown(state_.status.notes);
  if (page->install) page->install->setVisible(state_.status.canUpdate && !state_.installer);
  if (page->checkNow) {
    if (state_.installer) {
      page->checkNow->Disable();
    } else {
      page->checkNow->Enable();
    }
  }
}

void UpdateWatcher::installNow(const std::shared_ptr<Page>& page) {
  if (state_.installer) return;
  state_.installer = true;
  refresh(page);
  // Has to follow the refresh, which writes the ordinary status text into the same label.
  if (page->status) page->status->setText(Text("Downloading and checking corvel " + state_.status.latest + "\u2026"));
  // The task takes a copy of the manifest, so a check that ends meanwhile cannot change what is
  // being installed.
  start(installTask_, [this, page, manifest = state_.manifest, ctx = ctx_.WithTimeout(kInstallLimit)] {
    auto result = services_.install(ctx, manifest);
    ctx.Cancel();
    QMetaObject::invokeMethod(
        this,
        [this, page, result = std::move(result)] {
          if (result) {
            // The installer flag stays set on success, which keeps a second install from starting
            // before the restart. Unlike notify and dialog, restart is called without a test and
            // must be set.
            services_.restart(*result);
            return;
          }
          state_.installer = false;
          // Stored in the status so that refresh shows it under the version text; the next check's
          // status replaces it.
          state_.status.problem = result.error().Message();
          refresh(page);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace corvel::ui
