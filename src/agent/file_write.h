// Whole-file writes of the file tools (edit_file, apply_patch): the content
// goes to a synced file beside the target that is then moved into place, so
// a reader never sees a file cut short and a failure leaves the old file.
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

// Replaces the contents of the existing regular file `path`, keeping its
// permissions (and its owner where the process may). Refuses a file the
// user may not write. In a folder that takes no new names the file is
// rewritten in place instead.
core::Status replaceFileContent(const std::string& path, std::string_view content);

// Nothing at all exists under the name, not even a dangling link.
bool nothingAt(const std::string& path);

}  // namespace corvel::agent
