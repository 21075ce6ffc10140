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
namespace {

}  // namespace

void PhoneServer::editMessage(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  long long index = 0;
  std::string action, text;
  if (!body || !body->is_object() || !core::ReadField(*body, "Index", index) ||
      !core::ReadField(*body, "Action", action) || !core::ReadField(*body, "Text", text) ||
      (action != "edit" && action != "retry")) {
    core::Fail(w, 400, "Invalid message action");
    return;
  }
  const std::string id = r.PathValue("id");
  std::string problem;
  if (!step(w, [&] {
        SavedChat* saved = ChatByID(ui_, id);
        auto live = saved && ui_.runs ? ui_.runs->conversation(*saved) : nullptr;
        if (!live) {
          problem = "Chat not found";
          return;
        }
        if (live->run) {
          problem = "Stop the current response before editing or retrying";
          return;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= live->Items.size()) {
          problem = "Message not found";
          return;
        }
        auto at = static_cast<std::size_t>(index);
        if (action == "retry") {
          while (at > 0 && live->Items[at].Kind != "user") --at;
        }
        if (live->Items[at].Kind != "user") {
          problem = "Choose a user message";
          return;
        }
        agent::Message message;
        message.Role = "user";
        message.Content = action == "edit" ? std::string(core::TrimSpace(text)) : live->Items[at].Text;
        message.Images = live->Items[at].Images;
        if (message.Content.empty() && message.Images.empty()) {
          problem = "Nothing to send";
          return;
        }
        if (!OnScreen(ui_, id) && ui_.side) ui_.side->reloadChat(id);
        // Settings with unsaved changes keep the window where it was while
        // they ask the user: the new version would run in the chat behind them.
        if (!Showing(ui_, id)) {
          problem = kSettingsInTheWay;
          return;
        }
        if (problem = ui_.runs->notReady(); !problem.empty()) return;
        // The leave steps of opening the chat may have changed the list.
        saved = ChatByID(ui_, id);
        live = saved ? ui_.runs->conversation(*saved) : nullptr;
        if (!live || at >= live->Items.size()) {
          problem = "Chat not found";
          return;
        }
        agent::VersionState s = VersionStateOf(*saved, *live);
        const std::string itemID = s.ForkMessage(at, action == "retry");
        StoreVersionState(*saved, *live, std::move(s));
        ui_.cfg = saved->Config;
        // The transcript shows the new version before its run starts.
        if (ui_.side) ui_.side->reloadChat(id);
        ui_.runs->startWithID(itemID, std::move(message));
        replaceChat(id);
      })) {
    return;
  }
  if (!problem.empty()) {
    core::Fail(w, 409, problem);
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

void PhoneServer::selectVersion(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string anchor;
  long long delta = 0;
  if (!body || !body->is_object() || !core::ReadField(*body, "Anchor", anchor) ||
      !core::ReadField(*body, "Delta", delta) || (delta != -1 && delta != 1)) {
    core::Fail(w, 400, "Invalid version");
    return;
  }
  const std::string id = r.PathValue("id");
  std::string problem;
  if (!step(w, [&] {
        SavedChat* saved = ChatByID(ui_, id);
        auto live = saved && ui_.runs ? ui_.runs->conversation(*saved) : nullptr;
        if (!live) {
          problem = "Chat not found";
          return;
        }
        if (live->run) {
          problem = "Stop the current response before switching versions";
          return;
        }
        agent::VersionState s = VersionStateOf(*saved, *live);
        if (!s.SelectVersion(anchor, static_cast<int>(delta))) {
          problem = "Version not found";
          return;
        }
        StoreVersionState(*saved, *live, std::move(s));
        if (ui_.side) ui_.side->reloadChat(id);
        ui_.save();
        replaceChat(id);
      })) {
    return;
  }
  if (!problem.empty()) {
    core::Fail(w, 409, problem);
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

}  // namespace corvel::ui
