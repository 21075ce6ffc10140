// Partial files: what uploads, project copies and attachments write before
// the finished file is moved into place.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvel::platform {

// Whether a file name is a partial file's (".corvel-upload-",
// ".corvel-sync-", ".corvel-attach-"). Listings and project scans never
// show them.
bool IsPartialFile(std::string_view name);

// The start of the name of a partial file of `kind` ("upload", "sync",
// "attach") that this process writes: ".corvel-<kind>-<process id>-". The
// id names the writer, so that a file whose writer has ended is known for
// one whatever else runs.
std::string PartialFilePrefix(std::string_view kind);

// Removes the partial file at path when the process that wrote it cannot
// still be writing it: the process its name holds is gone, or started after
// the file last changed (a later process with the same id). A name without
// a writer's id counts as stale when it was last changed before this
// process started and over an hour ago. True when it was removed.
bool RemoveStalePartial(const std::string& path);
// The same for `path` relative to the open folder `dir`.
bool RemoveStalePartialAt(int dir, const std::string& path);

// Removes, in the folder tree under `root` (links not followed, ".git"
// folders skipped), the partial files left by writers that ended: those
// whose writer, named by its id, is gone as above; and those of names
// without one last changed before this process started, and either over
// an hour ago or before every other running program of this system that
// may write there (the desktop program, a server of an overlapping
// workspace) started. Returns how many it removed; stops early when `stop`
// is requested.
std::size_t SweepPartialFiles(const std::string& root, std::stop_token stop = {});

}  // namespace corvel::platform
