/*
 * Binds the copy engine to the server's own projects and chats, and answers the HTTP requests that
 * list, register and copy projects. A copy made here starts in LocalSyncRoute, which builds an
 * engine with SyncEngine; that engine's callbacks find the folder (resolve), hand out its chats
 * (portableChat), take chats in (addChat) and at the end save and announce them. The callbacks and
 * routes share the server's project list, chats and settings under its mutex, which they lock
 * themselves, so a caller must not already hold it.
 */
#include "server/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>

#include <fmt/format.h>

#include "agent/context_cache.h"
#include "core/http.h"
#include "core/text.h"
#include "projectsync/copy.h"
#include "remoteapi/projects.h"
#include "server/server.h"

namespace corvel::server {
namespace {

namespace fs = std::filesystem;
using core::OrderedJson;

// Makes the project home inside a project (local phone mode).
bool makeHome(const std::string& folder) {
  std::error_code ec;
  // An existing directory makes this return false with ec clear, so ec is tested and not the
  // result: a home that is already there counts as success.
  fs::create_directories(fs::path(folder) / ".home", ec);
  if (ec) return false;
  ::chmod((fs::path(folder) / ".home").c_str(), 0755);
  return true;
}

// Says which provider and model the incoming transcript ran with. A recorded RanWith wins;
// otherwise it is put together from the config, and a config without a provider gives none. For
// "claudecode" the model is left empty, so two such chats that differ only in Model get the same
// identity.
std::optional<agent::RunIdentity> incomingIdentity(const agent::Config& c) {
  if (c.RanWith) return c.RanWith;
  if (c.Provider.empty()) return std::nullopt;
  agent::RunIdentity id{c.Provider, c.ConnectionID, c.AuthProfile, c.Provider == "claudecode" ? "" : c.Model};
  return id;
}

// No versions become JSON null, not an empty array; portableChat tests is_array() and so skips the
// null on the way out.
OrderedJson versionsJSON(const std::vector<agent::ChatVersion>& versions) {
  if (versions.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& v : versions) {
    OrderedJson j;
    to_json(j, v);
    list.push_back(std::move(j));
  }
  return list;
}

// Takes the moved chat's transcript members into a server chat.
void takeContent(serverChat& c, projectsync::Chat&& moved) {
  c.Title = moved.Title;
  // The history is replaced by a new shared vector instead of being edited, so a reader that still
  // holds the old pointer keeps an unchanged transcript.
  c.History = std::make_shared<const std::vector<agent::Message>>(std::move(moved.History));
  c.Items = std::move(moved.Items);
  // The two JSON types differ in how they keep member order, so the value crosses over as text.
  // Anything but an array becomes an empty list.
  c.Todo = moved.Todo.is_array() ? OrderedJson::parse(moved.Todo.dump()) : OrderedJson::array();
  c.todoState.reset();
  c.Version = moved.Version;
  c.Versions = versionsJSON(moved.Versions);
  c.Cache = OrderedJson::object();
  c.cacheState = std::make_shared<agent::ContextCache>();
  c.queue.clear();
  c.steer.clear();
  c.touch();
}

// Registers a folder under the lock (held by `lock`, released while the
// settings are written) when it is new; false when saving the settings
// failed (the registration is then undone).
bool registerLocked(headlessServer& s, std::unique_lock<std::mutex>& lock, const std::string& folder) {
  // A folder that is already registered succeeds without writing the settings again.
  if (std::ranges::find(s.projects, folder) != s.projects.end()) return true;
  s.projects.push_back(folder);
  if (!s.saveSettings(lock)) {
    // saveSettings releases the lock while it writes, so the list may have changed by now. The
    // folder is erased by value because it need not be the last entry any more.
    std::erase(s.projects, folder);
    return false;
  }
  return true;
}

// Turns the name in a copy request into a project folder. It tries a registered folder with
// exactly this path, then a registered folder whose last element is the name, and only then, when
// create is set, a folder under the projects base.
core::Result<std::string> resolve(headlessServer& s, const std::string& name, bool create) {
  {
    std::lock_guard lock(s.mu);
    std::optional<std::string> found;
    for (const auto& p : s.projects) {
      if (p == name) found = p;
    }
    // Only a bare name is matched by last element: "app" finds "/w/app", but with "/v/app"
    // registered too there are two matches and the request fails instead of picking one.
    if (!found && !name.empty() && name.find('/') == std::string::npos) {
      int matches = 0;
      for (const auto& p : s.projects) {
        if (fs::path(p).filename() == name) {
          ++matches;
          found = p;
        }
      }
      if (matches > 1) return core::Failure("More than one project has this name: select its full folder");
    }
    if (found) {
      // A run would go on changing its chat while the copy reads or replaces it, so one running
      // chat in the folder refuses the whole copy.
      for (const auto& c : s.chats) {
        if (c->Config.Workspace == *found && c->run) {
          return core::Failure("Stop the running project conversations before copying");
        }
      }
      return *found;
    }
    if (!create) {
      return core::Failure(fmt::format("No project {} here: file does not exist", core::Quote(name)),
                           core::ErrorKind::NotFound);
    }
  }
  // The last element of the cleaned name: "name/" names "name".
  std::string cleaned = fs::path(name).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // Only the last element is used, so a path from another machine lands under this server's base:
  // "/home/x/app/" gives "app". Names that start with a dot are refused, which covers "." and ".."
  // as well as hidden folders.
  const std::string last = cleaned == "/" ? cleaned : fs::path(cleaned).filename().string();
  if (last.empty() || last.starts_with('.') || last == "/") return core::Failure("Invalid project name");
  const std::string base = ProjectsBase(s);
  // An existing folder is looked for first; creation is asked for only when that lookup fails.
  auto folder = remoteapi::ProjectFolder(base, last, false);
  if (!folder) folder = remoteapi::ProjectFolder(base, last, true);
  if (!folder) return core::Unexpected(folder.error());
  bool local = false;
  {
    std::lock_guard lock(s.mu);
    local = s.local;
  }
  // A failure to make the home does not stop the copy here, unlike in AddProjectRoute.
  if (local) makeHome(*folder);
  std::unique_lock lock(s.mu);
  // The mutex was free while the folder was made, so the list is searched again to avoid
  // registering the folder twice.
  if (std::ranges::find(s.projects, *folder) == s.projects.end()) {
    s.projects.push_back(*folder);
    (void)s.saveSettings(lock);
  }
  s.broadcastLocked("projects", OrderedJson{{"projects", s.projects}});
  return *folder;
}

// Converts a record copied from the server into the form that travels. History may be null and is
// then left empty, but Items is dereferenced unchecked and must be set. Works on the record alone,
// so it needs no lock.
projectsync::Chat portableChat(const chatRecord& r) {
  projectsync::Chat c;
  c.ID = r.ID;
  c.Title = r.Title;
  c.Config = r.Config;
  if (r.History) c.History = *r.History;
  c.Items = *r.Items;
  if (!r.Todo.is_null()) c.Todo = core::Json::parse(r.Todo.dump());
  c.Version = r.Version;
  if (r.Versions.is_array()) {
    (void)agent::DecodeJSON(core::Json::parse(r.Versions.dump()), c.Versions);
  }
  return c.Portable();
}

// The chat's members move into the server chat.
core::Result<std::string> addChat(headlessServer& s, const std::string& folder, projectsync::Chat incoming,
                                  bool copy) {
  std::lock_guard lock(s.mu);
  // Both are copied out first because incoming is moved from further down.
  std::string id = incoming.ID, title = incoming.Title;
  auto existing = s.chatLocked(id);
  // An ID that already belongs to a chat in another folder must not overwrite that chat. The
  // incoming one then gets a fresh ID and a marked title, "Plan" becoming "Plan (copy)", just as
  // when a copy was asked for.
  if (copy || (existing && existing->Config.Workspace != folder)) {
    id = core::Identifier().substr(0, 16);
    title += " (copy)";
    existing = nullptr;
  }
  const auto identity = incomingIdentity(incoming.Config);
  if (existing) {
    // Checked only when the chat would be overwritten; a copy has cleared existing and goes in
    // beside a running chat.
    if (existing->run) {
      return core::Failure(fmt::format("\u201c{}\u201d is running here: stop it before copying", existing->Title));
    }
    // The server chat keeps its own settings. Only the identity that produced the transcript comes
    // from the incoming chat.
    agent::Config dest = existing->Config;
    dest.RanWith = identity;
    projectsync::Chat moved = std::move(incoming).AtWorkspace(dest);
    moved.Title = title;
    // The old session belongs to the transcript being replaced, so it is dropped and the next run
    // cannot resume it.
    existing->Config.Session.clear();
    existing->Config.SessionMark = 0;
    existing->Config.RanWith = identity;
    takeContent(*existing, std::move(moved));
    s.broadcastLocked("replace", OrderedJson{{"chat", existing->ID}});
    return title;
  }
  // A new chat starts from this server's default config, not from the sender's, and takes over
  // only the identity.
  agent::Config config = s.cfg;
  config.Workspace = folder;
  config.Session.clear();
  config.SessionMark = 0;
  config.RanWith = identity;
  projectsync::Chat moved = std::move(incoming).AtWorkspace(config);
  moved.Title = title;
  auto c = std::make_shared<serverChat>();
  c->ID = id;
  c->Config = config;
  takeContent(*c, std::move(moved));
  // New chats go to the front of the list. Clients hear of them later, through the engine's Saved
  // callback.
  s.chats.insert(s.chats.begin(), c);
  return title;
}

}  // namespace

// With root "/w/app" the local mode gives "/w", so sibling projects can be found; otherwise
// "/w/app" is itself the base.
std::string ProjectsBase(const headlessServer& s) {
  if (s.local) return fs::path(s.root).lexically_normal().parent_path().string();
  return s.root;
}

projectsync::Local SyncEngine(headlessServer& s) {
  projectsync::Local e;
  {
    std::lock_guard lock(s.mu);
    e.Device = s.name;
    e.Identity = s.fingerprint;
    e.DataDir = s.dir;
    e.Bases = std::make_shared<projectsync::BaseStore>(projectsync::BaseStore{(fs::path(s.dir) / "sync-bases.json").string()});
  }
  // The callbacks keep this bare pointer, so the engine must not outlive the server.
  headlessServer* server = &s;
  e.Resolve = [server](const std::string& name, bool create) { return resolve(*server, name, create); };
  e.Chats = [server](const std::string& folder) {
    // The records are copied under the lock and made portable after it.
    std::vector<chatRecord> records;
    {
      std::lock_guard lock(server->mu);
      for (const auto& c : server->chats) {
        if (c->Config.Workspace == folder) records.push_back(server->recordLocked(*c));
      }
    }
    std::vector<projectsync::Chat> out;
    out.reserve(records.size());
    for (auto& r : records) {
      out.push_back(portableChat(r));
      // Each record is released once converted, so that the transcripts are not held twice until
      // the loop ends.
      r = chatRecord{};
    }
    return out;
  };
  e.AddChat = [server](const std::string& folder, projectsync::Chat chat, bool copy) {
    return addChat(*server, folder, std::move(chat), copy);
  };
  e.Saved = [server]() -> core::Status {
    // Clients are told about the chats only after the save succeeded; a failed save is returned
    // and nothing is broadcast.
    if (auto st = server->save(); !st) return st;
    std::lock_guard lock(server->mu);
    server->broadcastChatsLocked();
    return {};
  };
  return e;
}

void ProjectFoldersRoute(headlessServer& s, net::ResponseWriter& w, net::Request& r) {
  std::string base;
  {
    std::lock_guard lock(s.mu);
    // The base is copied out so that the folder listing below runs without the mutex.
    base = ProjectsBase(s);
  }
  auto listing = remoteapi::ProjectFolders(base, r.QueryValue("path"));
  if (!listing) return core::Fail(w, 400, listing.error().Message());
  OrderedJson j;
  to_json(j, *listing);
  core::WriteJSON(w, 200, j);
}

void AddProjectRoute(headlessServer& s, net::ResponseWriter& w, net::Request& r) {
  const auto request = remoteapi::ReadProjectRequest(r);
  if (!request) return core::Fail(w, 400, "Choose a project folder");
  const std::string& path = request->path;
  const bool create = request->create;
  std::string base;
  bool local = false;
  {
    std::lock_guard lock(s.mu);
    base = ProjectsBase(s);
    local = s.local;
  }
  // In local mode the base is the parent of the projects and not a project itself, so choosing it
  // is refused.
  if (local && fs::path(path).lexically_normal() == fs::path(base).lexically_normal()) {
    return core::Fail(w, 400, "Choose a project inside the projects folder");
  }
  auto folder = remoteapi::ProjectFolder(base, path, create);
  if (!folder) return core::Fail(w, 400, folder.error().Message());
  // The home is made before the folder is registered, so a failure here leaves the project list as
  // it was.
  if (local && !makeHome(*folder)) return core::Fail(w, 500, "Unable to prepare the project home");
  OrderedJson j = OrderedJson::object();
  {
    std::unique_lock lock(s.mu);
    if (!registerLocked(s, lock, *folder)) return core::Fail(w, 500, "Unable to save the project");
    s.broadcastLocked("projects", OrderedJson{{"projects", s.projects}});
    j["workspace"] = *folder;
    // The reply is filled under the lock, since the list can change once it is released, and is
    // written to the client after.
    j["projects"] = s.projects;
  }
  core::WriteJSON(w, 200, j);
}

void LocalSyncRoute(headlessServer& s, net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  projectsync::Peer peer;
  std::string direction, local, remote;
  bool planOnly = false;
  bool ok = body && body->is_object();
  if (ok) {
    const core::Json* p = core::Field(*body, "peer");
    ok = p && p->is_object() && core::ReadField(*p, "url", peer.URL) && core::ReadField(*p, "token", peer.Token) &&
         core::ReadField(*p, "fingerprint", peer.Fingerprint) && core::ReadField(*body, "direction", direction) &&
         core::ReadField(*body, "local", local) && core::ReadField(*body, "remote", remote) &&
         core::ReadField(*body, "plan", planOnly);
  }
  if (!ok || peer.URL.empty() || peer.Token.empty() || (direction != "push" && direction != "pull")) {
    return core::Fail(w, 400, "Invalid copy request");
  }
  core::Context ctx;
  {
    std::lock_guard lock(s.mu);
    // The copy's context derives from the server's, so it ends with the server, or after one hour.
    ctx = s.ctx.WithTimeout(std::chrono::hours(1));
  }
  // Cancels the copy when the request is stopped, even if that happened before this line, as the
  // callback then runs at once. It must stay in scope until the copy returns.
  std::stop_callback gone(r.stop, [ctx] { ctx.Cancel(); });
  projectsync::Local engine = SyncEngine(s);
  projectsync::BaseStore store{(fs::path(s.dir) / "sync-bases.json").string()};
  projectsync::Report report;
  // The source comes first and the destination second: a push goes from local to remote, a pull
  // from remote to local. With planOnly set the same call is made and the report is still
  // returned.
  auto st = direction == "push" ? projectsync::Copy(ctx, engine, local, peer, store, remote, planOnly, report)
                                : projectsync::Copy(ctx, peer, remote, engine, store, local, planOnly, report);
  if (!st) return core::Fail(w, 400, st.error().Message());
  OrderedJson j = OrderedJson::object();
  to_json(j["report"], report);
  j["summary"] = report.Summary();
  core::WriteJSON(w, 200, j);
}

}  // namespace corvel::server
