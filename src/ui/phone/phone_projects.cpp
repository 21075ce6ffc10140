// The phone's preferences text, the project list and the project files:
// the file routes run the shared remote-API handlers inside a project the
// desktop user authorized.
#include <algorithm>

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "remoteapi/projects.h"
#include "ui/settings/settings_view.h"
#include "ui/phone/phone_server.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

constexpr std::size_t kMaxPreferences = 65536;
constexpr const char* kOutsideProjects = "Choose a folder within a project authorized on the desktop";

}  // namespace

void PhoneServer::inProject(net::ResponseWriter& w, net::Request& r, ProjectHandler handler) {
  std::string workspace = r.QueryValue("workspace");
  bool allowed = false;
  const bool ran = onUI([&] {
    if (workspace.empty()) workspace = ui_.cfg.Workspace;
    // Exact text, as the desktop lists them: no cleaning, no case folding.
    allowed = !workspace.empty() && (workspace == ui_.cfg.Workspace ||
                                     std::find(ui_.projects.begin(), ui_.projects.end(), workspace) != ui_.projects.end());
  });
  if (!ran) return core::Fail(w, 503, kShuttingDown);
  if (!allowed) return core::Fail(w, 403, "Choose an existing project");
  // The handler keeps its paths inside the folder and caps its own body.
  handler(w, r, workspace);
}

void PhoneServer::setPreferences(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string text;
  if (!body || !body->is_object() || !core::ReadField(*body, "userPreferences", text) || text.size() > kMaxPreferences) {
    return core::Fail(w, 400, "Preferences must be at most 64 KiB");
  }
  // A body without the member would otherwise clear the saved instructions;
  // clearing them takes an empty text.
  if (const auto* field = core::Field(*body, "userPreferences"); !field || field->is_null()) {
    return core::Fail(w, 400, "Send userPreferences: the new text, or an empty text to clear them");
  }
  const std::string trimmed(core::TrimSpace(text));
  const bool ran = onUI([&] {
    ui_.userInstructions = trimmed;
    ui_.save();
    settingsChanged();
    // The desktop's own page shows the new text, so that typing there does
    // not bring the old one back.
    if (SettingsView* view = SettingsOf(ui_); view && view->open && view->section == "Instructions") {
      view->showNow("Instructions");
    }
  });
  if (!ran) return core::Fail(w, 503, kShuttingDown);
  core::OrderedJson j = core::OrderedJson::object();
  j["userPreferences"] = trimmed;
  core::WriteJSON(w, 200, j);
}

void PhoneServer::projectFolders(net::ResponseWriter& w, net::Request& r) {
  std::vector<std::string> roots;
  std::string path;
  const bool ran = onUI([&] {
    roots = ui_.projects;
    path = ui_.cfg.Workspace;
  });
  if (!ran) return core::Fail(w, 503, kShuttingDown);
  if (std::string asked = r.QueryValue("path"); !asked.empty()) path = std::move(asked);
  // The first project that holds the path answers; the others' errors are
  // not the phone's concern.
  for (const auto& root : roots) {
    auto listing = remoteapi::ProjectFolders(root, path);
    if (!listing) continue;
    core::OrderedJson j;
    to_json(j, *listing);
    return core::WriteJSON(w, 200, j);
  }
  core::Fail(w, 403, kOutsideProjects);
}

void PhoneServer::addProject(net::ResponseWriter& w, net::Request& r) {
  const auto request = remoteapi::ReadProjectRequest(r);
  if (!request) return core::Fail(w, 400, "Choose a project folder");
  const std::string& path = request->path;
  const bool create = request->create;
  std::vector<std::string> roots;
  if (!onUI([&] { roots = ui_.projects; })) return core::Fail(w, 503, kShuttingDown);
  std::string folder;
  for (const auto& root : roots) {
    auto made = remoteapi::ProjectFolder(root, path, create);
    if (!made) continue;
    folder = std::move(*made);
    break;
  }
  if (folder.empty()) return core::Fail(w, 403, kOutsideProjects);
  std::vector<std::string> projects;
  const bool ran = onUI([&] {
    // The list may have changed since it was copied.
    if (std::find(ui_.projects.begin(), ui_.projects.end(), folder) == ui_.projects.end()) {
      ui_.projects.push_back(folder);
    }
    if (ui_.side) ui_.side->renderChats();
    ui_.save();
    projects = ui_.projects;
  });
  if (!ran) return core::Fail(w, 503, kShuttingDown);
  core::OrderedJson j = core::OrderedJson::object();
  j["projects"] = projects;
  broadcast("projects", j);
  core::OrderedJson answer = core::OrderedJson::object();
  answer["workspace"] = folder;
  answer["projects"] = projects;
  core::WriteJSON(w, 200, answer);
}

}  // namespace corvel::ui
