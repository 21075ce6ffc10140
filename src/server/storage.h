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

// Removes the temporary files that a write cut short (a crash, a kill)
// left in the data folder: only regular files named the way this writer
// names them for the server's own files (".state.json-" and six letters or
// digits, likewise for config.json, the certificate files and
// sync-bases.json). Failures are ignored.
void RemoveLeftoverTemps(const std::string& dir);

}  // namespace corvel::server
