#include "agent/workspace_diff.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "agent/workspace_path.h"
#include "core/text.h"
#include "platform/diff.h"
#include "platform/git_dir.h"
#include "platform/process.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto diffLimit = 15s;

struct gitRun {
  core::Status status;
  std::string out;
  std::string err;
};

// Runs git in the folder, with the file system monitor off and `config`
// ("-c" settings) before the command.
gitRun git(const core::Context& ctx, const std::string& folder, std::vector<std::string> args,
           const std::vector<std::string>& config = {}) {
  std::vector<std::string> argv{"git", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), config.begin(), config.end());
  argv.push_back("-C");
  argv.push_back(folder);
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  platform::Command cmd("git", std::move(argv));
  platform::WorkspaceCommand(cmd, folder, platform::WorkspaceMode(ctx));
  cmd.new_process_group = true;
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  cmd.cancel = ctx.StopToken();
  cmd.wait_delay = 1s;
  gitRun r;
  auto status = cmd.Run();
  r.out = cmd.Stdout();
  r.err = cmd.Stderr();
  if (!status) r.status = core::Unexpected(status.error());
  else r.status = status->Err();
  return r;
}

// Settings that empty every content filter command the repository's own
// configuration defines: git would run a filter's clean command on changed
// files while it diffs them. Filters of the user's own configuration stay.
std::vector<std::string> withoutRepositoryFilters(const core::Context& ctx, const std::string& folder) {
  gitRun found = git(ctx, folder, {"config", "--local", "--includes", "--name-only", "--get-regexp",
                                   "^filter\\..*\\.(clean|smudge|process)$"});
  std::vector<std::string> out;
  if (!found.status) return out;  // none, or no repository (the diff says so)
  std::string_view rest = found.out;
  while (!rest.empty()) {
    std::string_view key = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), key.size() + 1));
    if (key.empty()) continue;
    out.emplace_back("-c");
    out.push_back(std::string(key) + "=");
  }
  return out;
}

// The folder with its links resolved, so that the workspace fence compares
// like with like; the folder as given when it cannot be resolved.
std::string resolved(const std::string& folder) {
  char buf[PATH_MAX];
  if (::realpath(folder.c_str(), buf) == nullptr) return folder;
  return buf;
}

// The folder Git would take for a repository of its own contents (HEAD,
// objects, refs) on its way up from `folder` before it meets a ".git"
// entry; empty when the first repository on the way is found through one.
std::string bareShapedRepository(const std::string& folder) {
  std::string dir = resolved(folder);
  for (;;) {
    struct stat st {};
    if (::lstat((dir + "/.git").c_str(), &st) == 0) return {};
    if (platform::IsGitDirectory(dir)) return dir;
    if (dir == "/" || dir.empty()) return {};
    const auto slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

}  // namespace

core::Result<std::string> WorkspaceDiff(const core::Context& parent, std::string_view folderView, bool staged) {
  const core::Context ctx = parent.WithTimeout(diffLimit);
  struct release {
    const core::Context& c;
    ~release() { c.Cancel(); }
  } guard{ctx};
  const std::string folder(folderView);
  // A folder laid out as a Git directory (by an edit or a copy) would be
  // read, settings and all, as this project's repository.
  if (std::string planted = bareShapedRepository(folder); !planted.empty()) {
    return core::Failure(fmt::format(
        "Git takes {} for a repository of its own, not this project's; its changes are not shown", planted));
  }

  // The repository's configuration must not make the diff run a program of
  // its own: no external diff, no text conversion, no file system monitor
  // (in every run) and no content filters of its own.
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--unified=3"};
  if (staged) args.emplace_back("--cached");
  args.emplace_back("--");
  gitRun diff = git(ctx, folder, std::move(args), withoutRepositoryFilters(ctx, folder));
  if (!diff.status) {
    // A run cut short by the limit or the caller says so, not that the
    // folder is no repository.
    if (auto ended = ctx.Err()) return core::Unexpected(*ended);
    std::string kept(core::TrimSpace(diff.err));
    if (!git(ctx, folder, {"rev-parse", "--git-dir"}).status) {
      if (auto ended = ctx.Err()) return core::Unexpected(*ended);
      return core::Failure("This folder is not a Git repository");
    }
    return core::Unexpected(core::Error::WithCause(
        fmt::format("Unable to read Git changes: {}\n{}", diff.status.error().Message(), kept), diff.status.error()));
  }
  if (staged) return diff.out;

  gitRun untracked = git(ctx, folder, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!untracked.status) {
    if (auto ended = ctx.Err()) return core::Unexpected(*ended);
    return core::Unexpected(core::Error::Wrap("Unable to read new Git files", untracked.status.error()));
  }

  std::string out = std::move(diff.out);
  std::string_view names = untracked.out;
  if (names.ends_with('\0')) names.remove_suffix(1);
  const std::string root = resolved(folder);
  while (!names.empty()) {
    std::string_view name = names.substr(0, names.find('\0'));
    names.remove_prefix(std::min(names.size(), name.size() + 1));
    if (name.empty()) continue;
    out += fmt::format("diff --git a/{} b/{}\n", name, name);
    auto path = WorkspacePath(root, name);
    auto text = path ? fileText(*path) : core::Result<std::string>(core::Unexpected(path.error()));
    if (!text) {
      out += "New file \u00b7 preview unavailable\n";
      continue;
    }
    auto added = platform::UnifiedDiff(ctx, name, "", *text);
    if (!added) return core::Unexpected(added.error());
    out += *added;
  }
  return out;
}

}  // namespace corvel::agent
