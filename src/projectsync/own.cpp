/*
 * Works out which absolute paths belong to the program and where they fall inside a project.
 * `OwnFiles` gathers them for this machine, `OwnWithin` turns such paths into ones relative to a
 * project, and `OwnRoot` tests a relative path against that result.
 */
#include "projectsync/own.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace corvel::projectsync {

OwnFiles::OwnFiles(std::string_view dataDir) : credentials_(dataDir) {
  for (auto& p : agent::programPaths(dataDir)) {
    // A path below another one adds nothing.
    if (std::ranges::any_of(paths_, [&](const std::string& q) { return agent::pathWithin(p, q); })) continue;
    // A wider path that arrives later replaces the narrower ones: `/c/data` gives way to `/c`.
    std::erase_if(paths_, [&](const std::string& q) { return agent::pathWithin(q, p); });
    paths_.push_back(std::move(p));
  }
}

bool OwnFiles::Holds(const std::string& path) const {
  const std::string resolved = agent::resolvedAsFarAsExists(path);
  for (const auto& p : paths_) {
    if (agent::pathWithin(resolved, p)) return true;
  }
  return credentials_.Holds(path);
}

std::vector<std::string> OwnWithin(const std::vector<std::string>& paths, std::string_view workspace) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (workspace.empty()) return out;
  const std::string base = fs::path(workspace).lexically_normal().generic_string();
  std::string_view root = base;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  for (const auto& p : paths) {
    std::string rel;
    if (agent::pathWithin(root, p)) {
      // The empty entry stands for the whole project: `OwnRoot` matches every path against it.
      rel.clear();
    } else if (agent::pathWithin(p, root)) {
      // With root `/home/u`, `/home/u/x` is cut at 8, past the slash, and gives `x`.
      rel = root == "/" ? p.substr(1) : p.substr(root.size() + 1);
    } else {
      continue;
    }
    if (std::ranges::find(out, rel) == out.end()) out.push_back(std::move(rel));
  }
  return out;
}

const std::string* OwnRoot(std::string_view rel, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    // The slash test keeps root `conf` from claiming `config/a`. The pointer returned leads into
    // `roots`.
    if (r.empty() || rel == r || (rel.size() > r.size() && rel.starts_with(r) && rel[r.size()] == '/')) return &r;
  }
  return nullptr;
}

core::Error OwnFileError(std::string_view rel) {
  return core::Error(fmt::format(
      "{} is one of corvel's own files (its settings, accounts or data): a copy neither carries nor writes it", rel));
}

}  // namespace corvel::projectsync
