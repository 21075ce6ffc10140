// Whole-file writes of the file tools (edit_file, apply_patch): the content
// goes to a synced file beside the target that is then moved into place, so
// a reader never sees a file cut short and a failure leaves the old file.
//
// Paths are the resolved ones the workspace fence gave (no link on the
// way): each call reaches the file's folder from "/" without following a
// link and works relative to it, so a folder swapped for a link since the
// check fails the write instead of sending it elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::agent {

// Creates `path` with `content` and `mode` (less the umask); fails when
// anything exists there already, even one that appeared a moment ago. The
// content appears whole or not at all. The folder must exist.
core::Status createFileExclusive(const std::string& path, std::string_view content, mode_t mode = 0644);
// The same, making the missing folders on the way first (mode 0755).
core::Status createFileWithFolders(const std::string& path, std::string_view content, mode_t mode = 0644);

// Replaces the contents of the existing regular file `path`, keeping its
// permissions (and its owner where the process may). Refuses a file the
// user may not write. In a folder that takes no new names the file is
// rewritten in place instead.
core::Status replaceFileContent(const std::string& path, std::string_view content);

// Removes the file (or link) at `path`.
core::Status removeFile(const std::string& path);

// Nothing at all exists under the name, not even a dangling link.
bool nothingAt(const std::string& path);

}  // namespace corvel::agent
