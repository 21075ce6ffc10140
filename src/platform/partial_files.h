// Partial files: what uploads, project copies and attachments write before
// the finished file is moved into place.
#pragma once

#include <string>
#include <string_view>

namespace corvel::platform {

// Whether a file name is a partial file's (".corvel-upload-",
// ".corvel-sync-", ".corvel-attach-"). Listings and project scans never
// show them.
bool IsPartialFile(std::string_view name);

// Removes the partial file at path when the process that wrote it cannot
// still be writing it: it was last changed before this process started and
// over an hour ago. True when it was removed.
bool RemoveStalePartial(const std::string& path);

}  // namespace corvel::platform
