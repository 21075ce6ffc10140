/*
 * Decides which paths file tools may touch and keeps a chat's extra access. requestPermissions
 * checks the arguments, resolves each folder, asks the user and only then adds to the
 * PermissionGrants found in the run's context. toolPath and newFilePath read that same record
 * through grantsOf, trying the workspace first and the granted folders after it, and both finish
 * with the credential check. A grant therefore takes effect at the next path lookup.
 */
#include "agent/permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/own_files.h"
#include "agent/tool_context.h"
#include "agent/tool_host.h"
#include "agent/workspace_path.h"
#include "core/json.h"
#include "core/text.h"

namespace corvel::agent {
namespace {

struct PermissionRequest {
  std::string reason;
  std::vector<std::string> folders;
  bool network = false;
};

core::Result<PermissionRequest> decodeRequest(std::string_view raw) {
  auto j = decodeObject(raw);
  if (!j) return core::Unexpected(j.error());
  PermissionRequest req;
  if (auto st = core::ReadField(*j, "reason", req.reason); !st) return core::Unexpected(st.error());
  if (auto st = core::ReadField(*j, "network", req.network); !st) return core::Unexpected(st.error());
  // A missing or null list counts as no folders; one entry that is not a text rejects the whole
  // request.
  const core::Json* folders = core::Field(*j, "folders");
  if (folders != nullptr && !folders->is_null()) {
    if (!folders->is_array()) return core::Failure("The value of \"folders\" must be a list of texts");
    for (const core::Json& f : *folders) {
      if (!f.is_string()) return core::Failure("The value of \"folders\" must be a list of texts");
      req.folders.push_back(f.get<std::string>());
    }
  }
  return req;
}

// The folder as granted: absolute, cleaned, links resolved, and a folder.
core::Result<std::string> grantableFolder(const std::string& given) {
  if (given.empty() || given.front() != '/') return core::Failure(fmt::format("{}: give an absolute path", given));
  const std::string clean = cleanPath(given);
  char buf[PATH_MAX];
  // Resolving comes before the question, so the user approves the folder a link leads to, and
  // re-pointing that link later does not move the grant.
  if (::realpath(clean.c_str(), buf) == nullptr) return core::Unexpected(pathError("lstat", clean, errno));
  struct stat st {};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return core::Failure(fmt::format("{} is not a folder", given));
  return std::string(buf);
}

}  // namespace

GrantedAccess PermissionGrants::snapshot() const {
  std::lock_guard lock(mu_);
  // Both values are copied under one lock, so a grant of folders plus network is seen whole or not
  // at all.
  return GrantedAccess{folders_, network_};
}

std::string PermissionGrants::summary() const { return grantsSummary(snapshot()); }

void PermissionGrants::grant(const std::vector<std::string>& folders, bool network) {
  std::lock_guard lock(mu_);
  folders_.insert(folders_.end(), folders.begin(), folders.end());
  if (network) network_ = true;
}

GrantedAccess grantsOf(const core::Context& ctx) {
  const std::shared_ptr<PermissionGrants>* grants = ctx.Value(grantsContextKey);
  if (grants == nullptr || *grants == nullptr) return {};
  return (*grants)->snapshot();
}

std::string grantsSummary(const GrantedAccess& access) {
  std::vector<std::string> parts;
  if (!access.folders.empty()) {
    parts.push_back(fmt::format("read and write in {}", fmt::join(access.folders, ", ")));
  }
  if (access.network) parts.push_back("network access");
  if (parts.empty()) return {};
  return fmt::format("The user granted this chat: {}.", fmt::join(parts, "; "));
}

namespace {

// The resolved path of a file tool, unless it is one of the program's
// credential files.
core::Result<std::string> notCredential(const core::Context& ctx, std::string_view named,
                                        core::Result<std::string> resolved) {
  // The test runs on the resolved path, so a link with another name does not hide the file; the
  // refusal quotes the path as the tool gave it, and an earlier error passes through unchanged.
  if (resolved && CredentialFiles(runDataDir(ctx)).Holds(*resolved)) {
    return core::Unexpected(credentialRefusal(named));
  }
  return resolved;
}

core::Result<std::string> fencedPath(const core::Context& ctx, std::string_view workspace, std::string_view path) {
  auto inWorkspace = WorkspacePath(workspace, path);
  if (inWorkspace || path.empty() || path.front() != '/') return inWorkspace;
  // Folders are tried in grant order from a fresh snapshot, which the loop keeps alive although
  // grantsOf returns a temporary.
  for (const std::string& folder : grantsOf(ctx).folders) {
    if (auto inGrant = WorkspacePath(folder, path)) return inGrant;
  }
  return inWorkspace;
}

}  // namespace

core::Result<std::string> toolPath(const core::Context& ctx, std::string_view workspace, std::string_view path) {
  return notCredential(ctx, path, fencedPath(ctx, workspace, path));
}

core::Result<std::string> newFilePath(const core::Context& ctx, std::string_view workspace, std::string_view path) {
  if (path.empty()) return core::Failure("Missing path");
  // Cleaning comes before the climb: "./x/../y.txt" becomes y.txt in the workspace even when x
  // does not exist.
  std::string current =
      path.front() == '/' ? cleanPath(path) : cleanPath(std::string(workspace) + "/" + std::string(path));
  // Climbs to the nearest existing ancestor, collecting the names below it. With only /w present,
  // /w/a/b.txt leaves current at /w and missing as a, b.txt, which are joined on again after the
  // fence check.
  std::deque<std::string> missing;
  for (;;) {
    struct stat st {};
    // lstat sees a dangling link as existing, so the link goes to the fence check instead of being
    // joined on as a plain missing name.
    if (::lstat(current.c_str(), &st) == 0) break;
    if (errno != ENOENT) return core::Unexpected(pathError("lstat", current, errno));
    const auto slash = current.rfind('/');
    // The parent of a is ".", of /a is "/" and of /a/b is /a; "/" and "." are their own parents,
    // which ends the climb with an error.
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : current.substr(0, slash);
    if (parent == current) {
      return core::Failure(fmt::format("No folder of {} exists", path));
    }
    missing.push_front(slash == std::string::npos ? current : current.substr(slash + 1));
    current = std::move(parent);
  }
  auto existing = fencedPath(ctx, workspace, current);
  if (!existing) return existing;
  std::string out = *existing;
  for (const std::string& name : missing) {
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  }
  // Checked on the joined path, since the ancestor alone says nothing about the file's own name.
  return notCredential(ctx, path, std::move(out));
}

core::Result<std::string> requestPermissions(const core::Context& ctx, std::string_view args,
                                             const StartAction& start, const Emitter& emit,
                                             const ConfirmFunction& confirm) {
  const std::shared_ptr<PermissionGrants>* record = ctx.Value(grantsContextKey);
  if (record == nullptr || *record == nullptr) return core::Failure("Permissions are not attached to this conversation");
  auto req = decodeRequest(args);
  if (!req) return core::Unexpected(req.error());
  std::vector<std::string> folders;
  // One bad folder fails the request before the user is asked, so there are no partial grants.
  for (const std::string& given : req->folders) {
    auto folder = grantableFolder(given);
    if (!folder) return core::Unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
  if (folders.empty() && !req->network) return core::Failure("Ask for at least one folder or for network access");

  std::string detail = "Reason: " + std::string(core::TrimSpace(req->reason));
  if (!folders.empty()) {
    detail += fmt::format("\n\nRead and write, for this chat:\n  {}", fmt::join(folders, "\n  "));
  }
  if (req->network) detail += "\n\nNetwork access";
  // Without a confirm callback the answer counts as a refusal; start and grant run only after a
  // yes.
  if (!confirm || !confirm(ctx, emit, "Grant access?", detail)) return core::Failure("The user refused this access");
  if (start) start();
  (*record)->grant(folders, req->network);
  return "Granted. " + (*record)->summary();
}

}  // namespace corvel::agent
