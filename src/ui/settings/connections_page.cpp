// The Connections page: the list of connections and the removal of one.
#include "ui/settings/pages.h"

#include <QMetaObject>

#include "agent/connections.h"
#include "platform/devlog.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/connections.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/model_lists.h"

namespace corvel::ui {

namespace {

// The removal itself: a new list without the connection, its key gone.
void Remove(DesktopUI& ui, const std::string& id, const std::function<void()>& done) {
  // `id` is still read after the list has been replaced, so it must not refer to an element of
  // connectionsList. removeConnection passes the identifier of its own captured copy.
  std::vector<agent::Connection> kept;
  for (const agent::Connection& c : ui.connectionsList) {
    if (c.ID != id) kept.push_back(c);
  }
  ui.connectionsList = std::move(kept);
  ui.keys.erase(id);
  ui.save();
  if (ui.models) ui.models->refresh();
  // Runs last, so the callback finds the list already without the connection and the state saved.
  if (done) done();
}

}  // namespace

QWidget* connectionSettings(SettingsView& view) {
  DesktopUI& ui = view.ui;
  auto* add =
      PageButton(kit::rowPrimary, "Add connection", "plus", [&view] { connectionEditor(view, NewConnection()); });
  auto* head = new Box(true, Pad());
  head->add(pageTitle(view, "Connections", "", new Center(add)));
  head->add(new Padded(WrapText("Connect several services and accounts at once. The models of every enabled "
                                "connection appear together in the composer.",
                                13, kit::colorMuted),
                       Insets{0, 10, 2, 0}));
  std::vector<QWidget*> rows;
  for (const agent::Connection& conn : ui.connectionsList) {
    // The callbacks below outlive this loop, and Remove replaces the whole list, so they hold a
    // copy instead of a reference to the element.
    const agent::Connection copy = conn;
    auto* toggle = new Toggle(conn.Enabled, [&ui, copy](bool on) {
      // Finds the live entry by identifier at the time of the click; changing the captured copy
      // would not reach the list that is saved.
      for (agent::Connection& c : ui.connectionsList) {
        if (c.ID == copy.ID) c.Enabled = on;
      }
      platform::Devf("ui", "connection \"{}\" enabled {}", copy.Name, on);
      ui.save();
      if (ui.models) ui.models->refresh();
    });
    auto* edit =
        PageButton(kit::rowCompact, "Edit", "chevron-right", [&view, copy] { connectionEditor(view, copy); }, 13);
    edit->iconAfter = true;
    edit->refresh();
    auto* control = new Box(false, 14);
    control->add(new Center(toggle));
    control->add(edit);
    rows.push_back(settingRow(Q(conn.Name), Q(agent::ProviderKind(conn.Provider)), control));
  }
  // Keeps the card from being empty when there are no connections.
  if (rows.empty()) rows.push_back(settingRow("No connection yet", "Add one to get started.", nullptr));
  auto* page = new Box(true, Pad());
  page->add(head);
  page->add(card(rows));
  return page;
}

// Asks first, then takes one of two ways: most providers are removed at once, while "openai" must
// disconnect its sign-in profile before Remove runs.
void removeConnection(SettingsView& view, const agent::Connection& conn, std::function<void()> done) {
  DesktopUI& ui = view.ui;
  const QString text = QString::fromUtf8("Remove \u201c") + Q(conn.Name) +
                       QString::fromUtf8("\u201d from corvel? Existing chats are kept. ChatGPT sessions will be "
                                         "disconnected.");
  // `conn` and `done` are captured by value, since the answer may come after this function has
  // returned.
  Confirm(ui, "Remove connection?", text, "Remove", [&view, &ui, conn, done = std::move(done)] {
    if (conn.Provider != "openai") {
      Remove(ui, conn.ID, done);
      return;
    }
    // Limits the disconnect to 25 seconds.
    const core::Context ctx = ui.ctx.WithTimeout(std::chrono::seconds(25));
    auto disconnect = view.disconnect;
    // Becomes null when the view is destroyed, which lets the task notice that there is no page
    // left to report to.
    QPointer<SettingsView> target(&view);
    // The task takes its own copies of the context, the disconnect function and the connection, so
    // it does not read them through the view.
    view.startTask([ctx, disconnect, target, &ui, conn, done] {
      core::Result<std::string> result = disconnect(ctx, conn.AuthProfile);
      ctx.Cancel();
      if (!target) return;
      QMetaObject::invokeMethod(
          target.data(),
          [&ui, conn, done, result = std::move(result)] {
            // After a failed disconnect the connection and its key stay and `done` is not called,
            // so the user can try again.
            if (!result) {
              ui.notice("Unable to disconnect", Q(result.error().Message()));
              return;
            }
            Remove(ui, conn.ID, done);
            // Text returned by a successful disconnect is shown after the removal; an empty one
            // gives no notice.
            if (!result->empty()) ui.notice("Account disconnected", Q(*result));
          },
          Qt::QueuedConnection);
    });
  });
}

}  // namespace corvel::ui
