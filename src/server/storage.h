// The one writer of the server's private files (state, settings, the ready
// file): JSON indented by two spaces, no final newline, written owner-only
// to a temporary file beside the target, flushed to disk, renamed over the
// target, and the folder flushed, so the target holds either its old or its
// new content after a crash or a power loss.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace corvel::server {

core::Status saveServerJSON(const std::string& path, const core::OrderedJson& value);

}  // namespace corvel::server
