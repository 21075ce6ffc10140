// The server's projects and its side of project copies: the folder picker,
// project registration, the sync engine bound to the server's projects and
// chats, and the local phone mode's copy to or from another machine.
#pragma once

#include "net/http_server.h"
#include "projectsync/engine.h"

namespace corvel::server {

class headlessServer;

// The folder under which projects are looked up and made: the parent of
// the start workspace in local phone mode, else the workspace itself.
std::string ProjectsBase(const headlessServer& s);

// The sync engine over the server's projects and chats. Its callbacks take
// the server's mutex themselves.
projectsync::Local SyncEngine(headlessServer& s);

// GET /api/projects: the folder picker's record.
void ProjectFoldersRoute(headlessServer& s, net::ResponseWriter& w, net::Request& r);
// POST /api/projects: registers (and with "create" makes) a project.
void AddProjectRoute(headlessServer& s, net::ResponseWriter& w, net::Request& r);
// POST /api/local/sync: copies a project to or from a paired machine.
void LocalSyncRoute(headlessServer& s, net::ResponseWriter& w, net::Request& r);

}  // namespace corvel::server
