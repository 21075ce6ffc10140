// Permission grants: folders outside the workspace that the user opened to
// the file tools for the rest of a chat, and network access. Grants live in
// memory with the chat, only grow, and never replace an approval.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_host.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// A copy of what a chat has been granted.
struct GrantedAccess {
  std::vector<std::string> folders;  // absolute, links resolved, in grant order
  bool network = false;
};

// One chat's grants. Safe to use from several tasks at once.
class PermissionGrants {
 public:
  // A copy taken under the lock.
  GrantedAccess snapshot() const;
  // "The user granted this chat: …." or "" when nothing is granted.
  std::string summary() const;
  // Appends the folders (duplicates kept) and sets the network flag when
  // asked; a grant never clears it.
  void grant(const std::vector<std::string>& folders, bool network);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> folders_;
  bool network_ = false;
};

// The grants of the run's tool context; empty when the run has none.
GrantedAccess grantsOf(const core::Context& ctx);

// The one-line summary of a snapshot: "The user granted this chat: " and
// "read and write in <folders, comma separated>" and/or "network access"
// joined with "; ", then "."; empty when nothing is granted.
std::string grantsSummary(const GrantedAccess& access);

// An existing path named by a file tool: inside the workspace, or, for an
// absolute path outside it, inside the first granted folder that holds it.
// A relative path is only ever tried against the workspace. When nothing
// holds it, the workspace's error ("The path is outside the workspace").
// A path that leads (links resolved) to one of the program's credential
// files (CredentialFiles, with the run's data folder) is refused.
core::Result<std::string> toolPath(const core::Context& ctx, std::string_view workspace, std::string_view path);

// A file that may not exist yet, with any number of missing folders above
// it: the nearest existing ancestor must pass toolPath; the result is that
// ancestor resolved, joined with the missing tail. Fails with "No folder of
// %s exists" when not even the path's root exists, and as toolPath when
// the result is a credential file.
core::Result<std::string> newFilePath(const core::Context& ctx, std::string_view workspace, std::string_view path);

// The request_permissions tool: checks the arguments {reason, folders,
// network}, asks "Grant access?" through `confirm`, then calls `start` and
// records the grant in the run's record. The output is "Granted. " and the
// summary.
core::Result<std::string> requestPermissions(const core::Context& ctx, std::string_view args,
                                             const StartAction& start, const Emitter& emit,
                                             const ConfirmFunction& confirm);

}  // namespace corvel::agent
