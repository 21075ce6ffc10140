// Message versions from a phone: editing or retrying a user message starts
// a new version and runs it; switching shows a sibling version. Both bring
// the chat onto the desktop's screen.
#include "agent/versions.h"
#include "core/core.h"
#include "core/text.h"
#include "core/http.h"
#include "ui/chat/message_versions.h"
#include "ui/phone/phone_records.h"
#include "ui/phone/phone_server.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
void PhoneServer::editMessage(net::ResponseWriter& w, net::Request& r) {
  remoteapi::EditMessageRoute(w, r, [this](const std::string& id, const remoteapi::MessageEdit& edit) {
    return uiStep([&]() -> std::string {
      SavedChat* saved = ChatByID(ui_, id);
      auto live = saved && ui_.runs ? ui_.runs->conversation(*saved) : nullptr;
      if (!live) return "Chat not found";
      if (live->run) return "Stop the current response before editing or retrying";
      auto plan = remoteapi::PlanEdit(*live->Items, edit);
      if (!plan) return plan.error().text;
      if (!OnScreen(ui_, id) && ui_.side) ui_.side->reloadChat(id);
      // Settings with unsaved changes keep the window where it was while
      // they ask the user: the new version would run in the chat behind them.
      if (!Showing(ui_, id)) return kSettingsInTheWay;
      if (std::string problem = ui_.runs->notReady(); !problem.empty()) return problem;
      // The leave steps of opening the chat may have changed the list.
      saved = ChatByID(ui_, id);
      live = saved ? ui_.runs->conversation(*saved) : nullptr;
      if (!live || plan->at >= live->Items.size()) return "Chat not found";
      agent::VersionState s = VersionStateOf(*saved, *live);
      const std::string itemID = s.ForkMessage(plan->at, edit.retry);
      StoreVersionState(*saved, *live, std::move(s));
      ui_.cfg = saved->Config;
      // The transcript shows the new version before its run starts.
      if (ui_.side) ui_.side->reloadChat(id);
      ui_.runs->startWithID(itemID, std::move(plan->message));
      replaceChat(id);
      return {};
    });
  });
}

void PhoneServer::selectVersion(net::ResponseWriter& w, net::Request& r) {
  remoteapi::SelectVersionRoute(w, r, [this](const std::string& id, const std::string& anchor, int delta) {
    return uiStep([&]() -> std::string {
      SavedChat* saved = ChatByID(ui_, id);
      auto live = saved && ui_.runs ? ui_.runs->conversation(*saved) : nullptr;
      if (!live) return "Chat not found";
      if (live->run) return "Stop the current response before switching versions";
      agent::VersionState s = VersionStateOf(*saved, *live);
      if (!s.SelectVersion(anchor, delta)) return "Version not found";
      StoreVersionState(*saved, *live, std::move(s));
      if (ui_.side) ui_.side->reloadChat(id);
      ui_.save();
      replaceChat(id);
      return {};
    });
  });
}

}  // namespace corvel::ui
