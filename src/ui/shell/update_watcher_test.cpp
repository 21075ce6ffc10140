/*
 * Tests the update watcher and its page without a network, a notification service or a real
 * restart. Script supplies the services: it hands out prepared check results, can hold a check
 * back, and records what the watcher asked for. The tests start a check, an installation or the
 * background watcher, then use Until to run the event loop, through which results reach the state
 * and the widgets. A Script must be declared before its watcher, since the services point into it,
 * and a held check must be released before the watcher is destroyed, as that joins the task.
 */
#include "ui/shell/update_watcher.h"

#include <QCoreApplication>
#include <QLabel>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "ui/kit/markdown.h"
#include "ui/kit/tap_row.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds (bounded, not a timing).
template <class F>
bool Until(F done) {
  // Each round handles pending events for up to 5 ms and then sleeps 1 ms, so a condition that
  // never holds is given up after 2000 rounds, at least 2 s.
  for (int i = 0; i < 2000 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  // Asked once more, because the last round may have made it true.
  return done();
}

update::CheckResult Release(std::string latest, bool canUpdate, std::string notes = "Notes") {
  update::CheckResult r;
  // `latest` is copied here and moved only in the next statement; swapping the two would leave the
  // status without its version.
  r.status = update::Status{.current = "0.3.2", .latest = latest, .notes = std::move(notes), .available = true,
                            .canUpdate = canUpdate};
  r.manifest.version = std::move(latest);
  return r;
}

update::CheckResult Failure(std::string problem) {
  update::CheckResult r;
  r.status = update::Status{.current = "0.3.2", .problem = std::move(problem)};
  return r;
}

// Scripted check results handed out one per check; a check waits while
// `held` is set.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<update::CheckResult> results;
  bool held = false;
  int checks = 0;
  std::vector<std::string> notified, dialogs, restarts;
  std::string installError;  // "" installs successfully

  UpdateWatcher::Services Services() {
    UpdateWatcher::Services s;
    s.version = "0.3.2";
    s.check = [this](const core::Context&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return !held; });
      // Past the script, the last result repeats.
      auto r = results.at(std::min(std::size_t(checks), results.size() - 1));
      // Raised after the pick: with three results, checks 0, 1 and 2 take their own and a fourth
      // takes min(3, 2) = 2 again. An empty script makes at() throw.
      ++checks;
      return r;
    };
    s.install = [this](const core::Context&, const update::Manifest&) -> core::Result<std::string> {
      // Read on the installation's task, so a test sets the text before it taps the row.
      if (!installError.empty()) return core::Failure(installError);
      return std::string("/opt/corvel/corvel");
    };
    s.notify = [this](const QString& title, const QString& body) {
      notified.push_back((title + " | " + body).toStdString());
    };
    s.dialog = [this](const std::string& latest) { dialogs.push_back(latest); };
    s.restart = [this](const std::string& exe) { restarts.push_back(exe); };
    return s;
  }
  void Release() {
    {
      // The flag changes under the mutex, so a check that has just seen it set cannot miss the
      // wake-up.
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
};

// Returns the first descendant of the type, or null. Only tap rows are told apart by `text`; for
// other types the argument is ignored, and the constexpr branch keeps the comparison from being
// compiled for them.
template <class T>
T* Find(QWidget* root, const QString& text = {}) {
  for (auto* w : root->findChildren<T*>()) {
    if constexpr (std::is_same_v<T, kit::TapRow>) {
      if (w->text == text) return w;
    } else {
      return w;
    }
  }
  return nullptr;
}

TEST(UpdateStatusText, SaysWhatTheLastCheckFound) {
  UpdateState s;
  EXPECT_EQ(updateStatusText(s, "0.3.2"), "This is corvel 0.3.2. Not checked yet.");
  s.checking = true;
  EXPECT_EQ(updateStatusText(s, "0.3.2"), "This is corvel 0.3.2. Checking the release page\u2026");
  s.checking = false;
  std::tm at{};
  at.tm_year = 126;
  at.tm_mon = 11;
  at.tm_mday = 15;
  at.tm_hour = 7;
  at.tm_min = 5;
  // Lets mktime work out daylight saving. It reads the fields as local time, which is also what
  // the status text prints, so 07:05 comes back whatever the machine's zone.
  at.tm_isdst = -1;
  s.checked = std::chrono::system_clock::from_time_t(std::mktime(&at));
  s.status = update::Status{.current = "0.3.2", .latest = "0.4.0", .available = true};
  EXPECT_EQ(updateStatusText(s, "0.3.2"), "This is corvel 0.3.2. Version 0.4.0 is available.\nLast checked 07:05.");
  s.status = update::Status{.current = "0.3.2", .latest = "0.3.2"};
  EXPECT_EQ(updateStatusText(s, "0.3.2"), "This is corvel 0.3.2. It is up to date.\nLast checked 07:05.");
  s.status = update::Status{.current = "0.3.2", .problem = "The release page answered 404 Not Found"};
  EXPECT_EQ(updateStatusText(s, "0.3.2"),
            "This is corvel 0.3.2.\nThe release page answered 404 Not Found\nLast checked 07:05.");
}

TEST(UpdateWatcher, OneCheckAtATimeAndEachReleaseAnnouncedOnce) {
  Script script;
  script.results = {Release("0.4.0", true), Release("0.4.0", true), Release("0.5.0", false)};
  // Keeps the first check in its task until Release(), so the second call surely meets a running
  // one.
  script.held = true;
  UpdateWatcher watcher(core::Context(), script.Services());
  int done = 0;
  watcher.checkUpdates([&] { ++done; });
  watcher.checkUpdates([&] { ++done; });  // ignored: one runs
  EXPECT_TRUE(watcher.state().checking);
  script.Release();
  ASSERT_TRUE(Until([&] { return done == 1; }));
  EXPECT_EQ(script.checks, 1);
  EXPECT_FALSE(watcher.state().checking);

  for (int want = 2; want <= 3; ++want) {
    // Started one by one, since a check asked for while another runs is dropped and its `done`
    // would never come.
    watcher.checkUpdates([&] { ++done; });
    ASSERT_TRUE(Until([&] { return done == want; }));
  }
  // Three checks give two announcements: the repeated 0.4.0 stays quiet, and 0.5.0 is told
  // although its `canUpdate` is false.
  EXPECT_EQ(script.dialogs, (std::vector<std::string>{"0.4.0", "0.5.0"}));
  ASSERT_EQ(script.notified.size(), 2u);
  EXPECT_EQ(script.notified[0], "corvel 0.4.0 is available | Settings \u2192 Updates installs it and restarts corvel.");
}

TEST(UpdateWatcher, TheWatcherChecksAfterItsFirstDelayAndThenAtItsInterval) {
  Script script;
  script.results = {Release("0.4.0", true), Release("0.4.0", true)};
  auto services = script.Services();
  services.firstCheck = 1ms;
  services.interval = 1ms;
  auto stop = core::Context().WithCancel();
  UpdateWatcher watcher(stop, services);
  watcher.watch();
  ASSERT_TRUE(Until([&] { return script.checks == 2; }));
  stop.Cancel();  // the watcher ends with the root context
}

// Without an update address nothing is checked, and the page says that
// updates are not set up rather than when it last checked.
TEST(UpdateWatcher, WithoutAnUpdateAddressThePageSaysUpdatesAreNotSetUp) {
  Script script;
  // The result a check would get if one were made; the count at the end shows that none was.
  script.results = {Failure("This build has no update address: set CORVEL_UPDATE_URL")};
  auto services = script.Services();
  services.setUp = false;
  services.firstCheck = 1ms;
  services.interval = 1ms;
  auto stop = core::Context().WithCancel();
  UpdateWatcher watcher(stop, services);
  watcher.watch();
  // The page has no parent here, so the test owns it; declared after the watcher, it is destroyed
  // first.
  std::unique_ptr<QWidget> page(watcher.updateSettings());
  QCoreApplication::processEvents();
  QStringList texts;
  for (auto* l : page->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("This is corvel 0.3.2. Updates are not set up: this build has no update address."))
      << texts.join(" | ").toStdString();
  auto* checkNow = Find<kit::TapRow>(page.get(), "Check now");
  ASSERT_NE(checkNow, nullptr);
  EXPECT_TRUE(checkNow->isHidden());
  // A watcher that checked would have done so 1 ms after it started.
  for (int i = 0; i < 100; ++i) {
    // Keeps handling events for at least 100 ms, far beyond the 1 ms delays, so a check would have
    // had time to show up.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(script.checks, 0) << "nothing is checked";
  stop.Cancel();
}

TEST(UpdateWatcher, ThePageFollowsChecksAndFailedInstallations) {
  Script script;
  script.results = {Release("0.4.0", true, "**Faster**"), Failure("Cannot reach the release page: refused")};
  UpdateWatcher watcher(core::Context(), script.Services());
  QWidget holder;
  auto* row = new kit::TapRow(&holder);
  int relayouts = 0;
  watcher.setRow(row, [&] { ++relayouts; });
  EXPECT_TRUE(row->isHidden());

  // The first opening checks at once.
  std::unique_ptr<QWidget> page(watcher.updateSettings());
  auto* checkNow = Find<kit::TapRow>(page.get(), "Check now");
  auto* install = Find<kit::TapRow>(page.get(), "Update and restart");
  ASSERT_TRUE(checkNow && install);
  QString first;
  for (auto* l : page->findChildren<QLabel*>()) {
    if (l->text().startsWith("This is corvel")) first = l->text();
  }
  // The label was read before the event loop ran again, so the result cannot have reached the page
  // yet.
  EXPECT_EQ(first, "This is corvel 0.3.2. Checking the release page\u2026");
  ASSERT_TRUE(Until([&] { return !watcher.state().checking; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(install->isHidden());
  EXPECT_EQ(row->text, "Update available \u00b7 0.4.0");
  EXPECT_FALSE(row->isHidden());

  // A failed installation re-enables "Check now" and shows the error.
  script.installError = "The download is incomplete";
  install->onTap();
  // This and the hidden install row hold at once, since the installation's result needs the event
  // loop to arrive.
  EXPECT_TRUE(checkNow->disabled);
  EXPECT_TRUE(install->isHidden());
  ASSERT_TRUE(Until([&] { return !watcher.state().installer; }));
  EXPECT_FALSE(checkNow->disabled);
  EXPECT_FALSE(install->isHidden());
  QString text;
  for (auto* l : page->findChildren<QLabel*>()) {
    if (l->text().startsWith("This is corvel")) text = l->text();
  }
  EXPECT_TRUE(text.contains("\nThe download is incomplete\n")) << text.toStdString();

  // A failed check clears the release: no version sentence, no notes, no row.
  checkNow->onTap();
  ASSERT_TRUE(Until([&] { return !watcher.state().checking; }));
  QCoreApplication::processEvents();
  for (auto* l : page->findChildren<QLabel*>()) {
    if (l->text().startsWith("This is corvel")) text = l->text();
  }
  EXPECT_TRUE(text.startsWith("This is corvel 0.3.2.\nCannot reach the release page: refused\nLast checked "))
      << text.toStdString();
  EXPECT_TRUE(install->isHidden());
  EXPECT_TRUE(row->isHidden());
  auto* notes = Find<kit::MarkdownView>(page.get());
  ASSERT_NE(notes, nullptr);
  EXPECT_TRUE(notes->blocks().empty());
  EXPECT_TRUE(script.restarts.empty());
}

TEST(UpdateWatcher, ASuccessfulInstallationRestartsIntoTheNewProgram) {
  Script script;
  script.results = {Release("0.4.0", true)};
  UpdateWatcher watcher(core::Context(), script.Services());
  std::unique_ptr<QWidget> page(watcher.updateSettings());
  ASSERT_TRUE(Until([&] { return !watcher.state().checking; }));
  QCoreApplication::processEvents();
  Find<kit::TapRow>(page.get(), "Update and restart")->onTap();
  ASSERT_TRUE(Until([&] { return !script.restarts.empty(); }));
  EXPECT_EQ(script.restarts, std::vector<std::string>{"/opt/corvel/corvel"});
  // The flag stays set after success: the real restart does not return, so nothing is left to
  // clear it for. The scripted one does return, which lets the test see it.
  EXPECT_TRUE(watcher.state().installer);
}

}  // namespace
}  // namespace corvel::ui
