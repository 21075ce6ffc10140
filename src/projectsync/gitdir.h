// The folders of a project that Git takes for its own directories, and what
// a copy may carry into them. Git runs hooks and the commands its settings
// name from any Git directory it finds: a `.git` folder, a submodule's or a
// worktree's directory, a folder a `.git` file names, or any folder that
// passes Git's own test (platform/git_dir.h), which Git run inside it takes
// for a bare repository. A copy carries no hooks, of a configuration only
// the settings that run nothing, and no link to a Git directory or objects
// outside the project.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace corvel::projectsync {

// Whether the relative folder is a Git directory by its name alone: a
// `.git` folder (in any letter case) or a folder below one (a submodule's or
// a worktree's directory), except the branch names under refs/ and logs/.
bool namedGitDir(std::string_view dir);

// Whether the relative path lies in the hooks folder of a folder that
// `gitDir` takes for a Git directory ("" is the project itself).
bool gitHook(std::string_view rel, const std::function<bool(const std::string& dir)>& gitDir);

// The folder of a rebase, am or cherry-pick that Git has in progress
// (`rebase-merge`, `rebase-apply` or `sequencer` of a folder that `gitDir`
// takes for a Git directory) holding the relative path, or the path itself
// when it is that folder; none otherwise. Its todo list names commands that
// `git rebase --continue` runs: it stays on its machine.
std::optional<std::string> gitOperation(std::string_view rel, const std::function<bool(const std::string& dir)>& gitDir);

// Whether Git takes the folder (relative to the project) for a Git
// directory: a named one, or one that passes Git's own test.
bool GitDirOnDisk(const std::string& folder, const std::string& dir);

// The refusal of a hook in a copy.
core::Error gitHookError(std::string_view rel);
// The refusal of a file of a Git operation in progress in a copy.
core::Error gitOperationError(std::string_view rel);

// A file that an import is about to place: its relative path and the
// partial file holding its content.
struct IncomingFile {
  std::string rel;
  std::string content;
  unsigned mode = 0644;  // the permission bits it is placed with
};

// What judging an import found to change: the settings left out, each as
// "<path>: <setting>", and the configurations to write without them, by
// relative path.
struct GitPlants {
  std::vector<std::string> leftOut;
  std::map<std::string, std::string> rewrites;
};

// Judges an import into `folder` by the project as it will stand with the
// files in. Refuses one whose files would give Git something of theirs to
// run or read: a hook or a rebase, am or cherry-pick in progress of any Git
// directory, a `.git` or `commondir` file that
// names a folder Git would read settings from unchecked, alternates outside
// the project (carried now, or already in a folder that becomes a Git
// directory with this import), a file where a Git directory keeps its
// objects or refs, or a folder that becomes a Git directory around settings
// or hooks already there. A configuration it carries loses the settings off
// the list: the result holds its text without them. `made` names the
// folders (relative to the project) that the import made for its partial
// files: they count as not there before it.
core::Result<GitPlants> CheckGitPlants(const std::string& folder, const std::vector<IncomingFile>& files,
                                       const std::vector<std::string>& made);

// The settings a copy leaves out of the configuration file `rel` of the
// project, each as "<rel>: <setting>"; none when Git does not take its
// folder for a Git directory, or when the file is no configuration a copy
// can read (the import refuses that one whole).
std::vector<std::string> LeftOutSettings(const std::string& folder, const std::string& rel);

// Git's own locks in the project's repository (its `.git` folder, the
// folder its `.git` file names, or the project itself when it is a bare
// repository): the `gc.pid` of a `git gc` that still runs, and the `*.lock`
// files of the Git directory's top level (index, HEAD, refs, settings).
// Relative to the project when they lie in it.
std::vector<std::string> GitLocks(const std::string& folder);

// Waits until Git holds none of its locks in the project, at most `limit`:
// what it waited for, for people to read ("" when it did not wait), or an
// error that names the locks still held.
core::Result<std::string> WaitForGit(const core::Context& ctx, const std::string& folder,
                                     std::chrono::milliseconds limit);

// Makes the folders Git needs in the named Git directory `dir` (relative to
// the project) where a copy wrote its HEAD: `refs` and `objects`, which a
// copy carries no entry for when they hold only empty folders (as `refs`
// does in a repository whose refs are packed).
// A worktree's directory, which has them in its `commondir`, gets none.
void MakeGitFolders(const std::string& folder, std::string_view dir);

}  // namespace corvel::projectsync
