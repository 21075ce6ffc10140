// Project folders for the remote clients' folder picker: resolved, listed
// and made, never outside a base folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "net/http_server.h"

namespace corvel::remoteapi {

// What the folder picker shows for one folder.
struct FolderListing {
  std::string Base;       // the base folder, links resolved ("" when that fails)
  std::string Path;       // the listed folder, resolved
  std::string Parent;     // its parent, "" when it is the base itself
  std::string Separator;  // the platform's path separator
  std::vector<std::string> Folders;  // sub-folders offered, full paths, byte order
};
void to_json(core::OrderedJson& j, const FolderListing& f);
core::Status DecodeJSON(const core::Json& j, FolderListing& out);

// The folder `path` names inside `base` (empty: the base itself; relative:
// taken from the base), resolved. With `create`, the folder is made first
// (one level, mode 0755; an existing folder is a failure). A path that
// leads outside the base fails with "The path is outside the workspace"; a
// path that is not a folder with "Choose a folder".
core::Result<std::string> ProjectFolder(std::string_view base, std::string_view path, bool create);

// The picker record of the folder: its sub-folders whose names do not begin
// with "." and that resolve inside the base.
core::Result<FolderListing> ProjectFolders(std::string_view base, std::string_view path);

// POST /api/projects {path, create}: nothing when the body is unreadable
// or names no folder (400 "Choose a project folder").
struct ProjectRequest {
  std::string path;
  bool create = false;
};
std::optional<ProjectRequest> ReadProjectRequest(const net::Request& r);

}  // namespace corvel::remoteapi
