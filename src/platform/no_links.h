// Folders reached by a walk that follows no symbolic link: from an open
// folder, one name at a time with openat and O_NOFOLLOW. A path that was
// checked once (its links resolved, its place inside a workspace or project
// confirmed) keeps leading there while it is written: a folder swapped for
// a link since the check stops the walk instead of sending the bytes
// elsewhere. Every later step (create, rename, remove) then works relative
// to the open folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace corvel::platform {

// Opens the folder `path` (absolute, "/" separated, without "." or ".."
// elements) by walking down from the folder `root`, which is `path` or lies
// above it; `root` itself is opened as it is. No element below `root` may be
// a link. With `make`, missing folders are made with `mode` on the way.
// Fails with "<path>: a link or a file stands where a folder was checked"
// when an element is not a real folder, "The path is outside the folder"
// when `path` does not lie under `root`, and "open <path>: <reason>" or
// "mkdir <path>: <reason>" (ErrorKind::NotFound for a missing folder).
// The descriptor only names the folder (O_PATH): use it as the folder of
// *at calls.
core::Result<Fd> OpenFolderNoLinks(std::string_view root, std::string_view path, bool make = false,
                                   mode_t mode = 0755);

// The open folder that holds the file `path` (checked as above) and the
// file's own name in it.
struct FolderEntry {
  Fd folder;
  std::string name;
};
core::Result<FolderEntry> OpenEntryNoLinks(std::string_view root, std::string_view path, bool make = false,
                                           mode_t mode = 0755);

// Flushes the open folder's entries to disk (best effort).
void SyncFolder(int folder);

}  // namespace corvel::platform
