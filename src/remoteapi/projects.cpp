/*
 * Resolves, creates and lists folders beneath a base folder, and carries the listing to and from
 * JSON. ProjectFolder is the one gate: it resolves the base, has the requested path checked
 * against it, makes the folder if asked, and confirms that a folder is there. ProjectFolders sends
 * the listed folder and then its entries through that gate, so a link is judged by where it leads.
 * ReadProjectRequest turns a request body into the path and create flag that ProjectFolder takes.
 */
#include "remoteapi/projects.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agent/workspace_path.h"
#include "core/http.h"
#include "core/record_json.h"

namespace corvel::remoteapi {
namespace {

namespace fs = std::filesystem;

core::Error PathError(std::string_view op, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

core::Result<std::string> RealPath(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return core::Unexpected(PathError("lstat", path, errno));
  return std::string(resolved.get());
}

}  // namespace

void to_json(core::OrderedJson& j, const FolderListing& f) {
  static constexpr auto kMembers = std::tuple{
      core::Member{"base", &FolderListing::Base},           core::Member{"path", &FolderListing::Path},
      core::Member{"parent", &FolderListing::Parent},       core::Member{"separator", &FolderListing::Separator},
      core::Member{"folders", &FolderListing::Folders},
  };
  core::WriteMembers<core::PlainCodec>(j, f, kMembers);
}

core::Status DecodeJSON(const core::Json& j, FolderListing& out) {
  if (!j.is_object()) return core::Failure("Expected a JSON object");
  for (auto [key, field] : {std::pair{"base", &out.Base}, std::pair{"path", &out.Path},
                            std::pair{"parent", &out.Parent}, std::pair{"separator", &out.Separator}}) {
    if (auto s = core::ReadField(j, key, *field); !s) return s;
  }
  if (const core::Json* list = core::Field(j, "folders"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return core::Failure("The member \"folders\" must be a list of texts.");
    // Cleared only once a list is known to be present, so a missing or null member keeps what out
    // already held.
    out.Folders.clear();
    for (const auto& e : *list) {
      if (!e.is_string()) return core::Failure("The member \"folders\" must be a list of texts.");
      out.Folders.push_back(e.get<std::string>());
    }
  }
  return {};
}

core::Result<std::string> ProjectFolder(std::string_view base, std::string_view path, bool create) {
  auto root = RealPath(std::string(base));
  if (!root) return root;
  std::string folder = *root;
  if (!path.empty()) {
    auto inside = agent::WorkspacePath(*root, path);
    if (!inside) return inside;
    folder = *inside;
  }
  // mkdir makes only the last part and fails when it exists, so create with an empty path, which
  // names the base, fails too.
  if (create && ::mkdir(folder.c_str(), 0755) != 0) return core::Unexpected(PathError("mkdir", folder, errno));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return core::Unexpected(PathError("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return core::Failure("Choose a folder");
  return folder;
}

core::Result<FolderListing> ProjectFolders(std::string_view base, std::string_view path) {
  auto folder = ProjectFolder(base, path, false);
  if (!folder) return core::Unexpected(folder.error());

  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
  if (!dir) return core::Unexpected(PathError("open", *folder, errno));
  FolderListing out;
  out.Path = *folder;
  out.Separator = "/";
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be zero before each call, and the checks in the loop can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;  // also "." and ".."
    // Errors are dropped here: a file, a dangling link or a link out of the base is just left out.
    // A link to a sibling folder yields that sibling's path, which then appears twice.
    auto sub = ProjectFolder(base, (fs::path(*folder) / name).string(), false);
    if (sub) out.Folders.push_back(std::move(*sub));
    errno = 0;
  }
  if (errno != 0) return core::Unexpected(PathError("readdirent", *folder, errno));
  std::sort(out.Folders.begin(), out.Folders.end());

  auto root = RealPath(std::string(base));
  if (root) out.Base = *root;
  if (!(root && *root == *folder)) out.Parent = fs::path(*folder).parent_path().string();
  return out;
}

std::optional<ProjectRequest> ReadProjectRequest(const net::Request& r) {
  auto body = core::ReadJSON(r);
  ProjectRequest p;
  // A missing path leaves the text empty without an error, so the emptiness test must follow the
  // read; a missing create stays false.
  if (!body || !body->is_object() || !core::ReadField(*body, "path", p.path) ||
      !core::ReadField(*body, "create", p.create) || p.path.empty()) {
    return std::nullopt;
  }
  return p;
}

}  // namespace corvel::remoteapi
