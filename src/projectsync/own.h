// The program's own files as a project copy meets them: its configuration
// folder (hooks, accounts, key), its data folder (settings, paired devices,
// server key) and every credential file. A project that holds them (a home
// folder, say) copies without them: manifests leave them out, exports refuse
// them and imports never write them, on either side of a copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/own_files.h"

namespace corvel::projectsync {

class OwnFiles {
 public:
  // Those of this machine, with the data folder `dataDir` ("" for none).
  explicit OwnFiles(std::string_view dataDir);

  // The program's own folders and files, absolute, as a manifest publishes
  // them to the other side of a copy.
  const std::vector<std::string>& Paths() const { return paths_; }

  // Whether the file at `path` (absolute) is one of them: it lies in one of
  // the folders, or is a credential file by name, by link or as the same
  // file.
  bool Holds(const std::string& path) const;

 private:
  std::vector<std::string> paths_;
  agent::CredentialFiles credentials_;
};

// The relative paths in the folder `workspace` of those of `paths`
// (absolute) that lie in it: "" when the folder itself lies in one.
std::vector<std::string> OwnWithin(const std::vector<std::string>& paths, std::string_view workspace);

// The one of `roots` (relative) that the relative path is or lies below;
// none when it lies in none of them.
const std::string* OwnRoot(std::string_view rel, const std::vector<std::string>& roots);

// The refusal of an own file in a copy.
core::Error OwnFileError(std::string_view rel);

}  // namespace corvel::projectsync
