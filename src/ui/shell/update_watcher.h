// The desktop's front end to self-update: a background watcher that checks
// the release page 20 s after start and every six hours, tells the user once
// per new version, keeps the sidebar's update row in line, and builds the
// settings screen's "Updates" page with "Check now" and "Update and
// restart". Checks and installations run on tasks of their own; their
// results reach the state and the widgets on the UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "update/update.h"

class QLabel;
class QWidget;

namespace corvel::ui::kit {
class MarkdownView;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class DesktopRecord;

// What the desktop knows about updates.
struct UpdateState {
  update::Status status;
  update::Manifest manifest;  // empty when the last check failed
  std::chrono::system_clock::time_point checked{};  // zero before the first check ends
  bool checking = false;
  std::string notified;  // the latest version the user was told about
  bool installer = false;
  // The build or CORVEL_UPDATE_URL names an update address; without one
  // nothing is checked.
  bool setUp = true;
};

// The page's status text for the state, the program's version and the
// local time zone.
QString updateStatusText(const UpdateState& state, const std::string& version);

class UpdateWatcher : public QObject {
  Q_OBJECT
 public:
  // The outside services; the defaults reach the release page, the desktop
  // notification service, the modal sheets and the restart of `ui`.
  struct Services {
    std::function<update::CheckResult(const core::Context&)> check;
    std::function<core::Result<std::string>(const core::Context&, const update::Manifest&)> install;
    std::function<void(const QString& title, const QString& body)> notify;
    // Opens the update dialog for the version.
    std::function<void(const std::string& latest)> dialog;
    // Restarts into the installed executable; does not return.
    std::function<void(const std::string& executable)> restart;
    std::chrono::milliseconds firstCheck = std::chrono::seconds(20);
    std::chrono::milliseconds interval = std::chrono::hours(6);
    std::string version = update::Version();
    // Whether an update address is set (update::DefaultSource).
    bool setUp = true;
  };

  // `root` ends the watcher, checks and installations (the desktop's root
  // context).
  UpdateWatcher(core::Context root, Services services, QObject* parent = nullptr);
  // The desktop's services for `ui`; "View update" calls `openUpdates`, and
  // `restart` is the desktop's restart into an executable.
  static Services DesktopServices(DesktopRecord& ui, std::function<void()> openUpdates,
                                  std::function<void(const std::string& executable)> restart);
  // Cancels what runs and joins every task.
  ~UpdateWatcher() override;

  // Starts the watcher task; once.
  void watch();
  // One background check; ignored (done not called) while one runs.
  void checkUpdates(std::function<void()> done = {});
  // The sidebar's row that shows "Update available · <latest>", and how the
  // sidebar's bottom block is laid out again; either may be null.
  void setRow(kit::TapRow* row, std::function<void()> relayout);
  void showUpdateRow();
  // The "Updates" page of the settings screen, made anew on every call;
  // `onCard`, when given, puts the page's setting block on the settings
  // pages' card.
  QWidget* updateSettings(const std::function<QWidget*(QWidget*)>& onCard = {});

  const UpdateState& state() const { return state_; }

 private:
  struct Page;
  void applyCheck(update::CheckResult result);
  void refresh(const std::shared_ptr<Page>& page);
  void installNow(const std::shared_ptr<Page>& page);
  // Joins the finished task in `slot`, then starts `fn` there.
  void start(std::jthread& slot, std::function<void()> fn);

  core::Context ctx_;
  Services services_;
  UpdateState state_;
  QPointer<kit::TapRow> row_;
  std::function<void()> relayout_;
  std::jthread watcher_;
  std::jthread checkTask_;
  std::jthread installTask_;
};

}  // namespace corvel::ui
