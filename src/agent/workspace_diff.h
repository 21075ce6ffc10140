// The pending changes of a project as Git sees them, as one unified diff:
// the changes view of the side panel, phones and the server's panel routes.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// The diff of the working tree against the index, followed by new-file
// diffs of the untracked files that the ignore rules do not hide; with
// `staged`, the staged changes alone. Runs `git` from the search path with
// a limit of 15 seconds for all of it, and changes nothing in the
// repository. Fails with "This folder is not a Git repository", "Unable to
// read Git changes: …" or "Unable to read new Git files: …", or the
// context's error when it ends first.
core::Result<std::string> WorkspaceDiff(const core::Context& ctx, std::string_view folder, bool staged);

}  // namespace corvel::agent
