// What a repository's settings make Git read or run. Git run in a folder
// reads the system's, the user's and the repository's settings with the
// files they include, and from them takes further files (attributes,
// excludes), a hooks folder and the programs it starts (a file system
// monitor, filters, diff and merge drivers, editors, aliases). A file named
// there is Git's own wherever it lies, also in the work tree under a plain
// name ("githooks/pre-commit", "../shared.gitconfig").
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvel::platform {

// Asks git, run in `folder` as the user's own git would find its
// repository there, for every path its settings make it read or run:
// each settings file it reads (includes followed), the targets of
// `include.path` and every `includeIf.*.path` (met or not), the hooks
// folder (`core.hooksPath` or the repository's own), `core.attributesFile`,
// `core.excludesFile`, and in the commands that settings give (the file
// system monitor, filters, diff and merge drivers, editors, pagers,
// credential helpers, "!" aliases and the like) each word that names a
// path. Paths are absolute and lexical (links unresolved); relative ones
// are taken as Git takes them. Outside a repository only the system's and
// the user's settings count; without git installed there are none. Fails
// when git fails otherwise or takes longer than `limit`.
core::Result<std::vector<std::string>> GitSettingsPaths(const std::string& folder,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace corvel::platform
