// The apply_patch tool: adds, updates (optionally moving) and deletes
// several files in one call. The whole patch is parsed and every file
// change planned in memory before one combined diff is approved; every
// file is checked again for changes made since the preview before the
// first write; files are then written in patch order, each through a
// synced file beside it, so none is ever left half-written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_host.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// One change inside an update section.
struct patchHunk {
  std::string anchor;              // text after "@@", trimmed; may be empty
  std::vector<std::string> old;    // context and "-" lines, to be found
  std::vector<std::string> fresh;  // context and "+" lines, to replace them
  bool endOfFile = false;          // must match at the very end of the file
};

// One file section of a patch.
struct patchFile {
  std::string op;        // "add", "delete" or "update"
  std::string path;      // as written after the header marker, trimmed
  std::string moveTo;    // update only: destination of a move, or empty
  std::string contents;  // add only: the "+" lines, each ending in "\n"
  std::vector<patchHunk> hunks;
};

// Parses the whole patch ("*** Begin Patch" … "*** End Patch").
core::Result<std::vector<patchFile>> parsePatch(std::string_view patch);

// The first position at or after `start` where `wanted` matches `lines`:
// exactly, then ignoring trailing spaces and tabs, then ignoring white space
// at both ends (each pass over every position before the next). With
// `atEnd` only the last possible position is tried. -1 when none matches.
long findLines(const std::vector<std::string_view>& lines, const std::vector<std::string>& wanted, long start,
               bool atEnd);

// Applies the hunks, in order, to a file's text; `path` names the file in
// errors. A file whose line breaks are all CR LF keeps them.
core::Result<std::string> applyHunks(std::string_view path, std::string_view text,
                                     const std::vector<patchHunk>& hunks);

// Creates a new file exclusively (it must not exist) with `mode` (less the
// umask), making any missing parent folders first (mode 0755).
core::Status writeNewFile(const std::string& path, std::string_view text, mode_t mode = 0644);

// The display form of a path: relative to the workspace when it lies
// inside it, otherwise the absolute path.
std::string relPath(std::string_view workspace, const std::string& path);

// The tool: plans every file change, asks `confirm` once with the combined
// diff, calls `start`, re-checks the files and writes them. The diff is
// kept in the result from the preview on, also with an error.
BuiltinResult applyPatch(const core::Context& ctx, std::string_view workspace, std::string_view patch,
                         const StartAction& start, const Emitter& emit, const ConfirmFunction& confirm);

}  // namespace corvel::agent
