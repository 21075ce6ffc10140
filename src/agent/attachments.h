// Files the user attaches to a prompt, and the workspace check they rely on.
//
// An attachment is copied into the workspace's "tmp" folder under a fresh
// name and announced to the model by a note after the prompt.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// One attached file.
struct FileAttachment {
  std::string Name{};       // the file's own name (last element of the name given)
  std::string Path{};       // full path of the copy inside the workspace
  std::string Workspace{};  // the resolved workspace folder
  bool operator==(const FileAttachment&) const = default;
};
void to_json(core::OrderedJson& j, const FileAttachment& a);
core::Status DecodeJSON(const core::Json& j, FileAttachment& out);

// The folder as an absolute path with its symbolic links resolved. Fails
// with "Choose a workspace" for an empty path and "The workspace must be a
// directory" for anything but a folder; file system errors pass through.
core::Result<std::string> ResolveWorkspace(std::string_view folder);

// Copies the whole stream into <workspace>/tmp/<12 hex>-<name> (folder made
// with mode 0700 when missing, the file created exclusively with mode 0600).
// Only the last element of `name` counts ('/' and '\' both separate); "."
// and names holding CR, LF or NUL fail with "Invalid filename". A copy that
// fails part-way is removed.
core::Result<FileAttachment> CopyAttachment(std::string_view workspace, std::string_view name, std::istream& stream);

// The same for a file on disk, named after its last path element. Anything
// but a regular file (a named pipe, a device, a folder) fails at once,
// before it is opened, with "<path> is not a regular file".
core::Result<FileAttachment> CopyAttachmentFile(std::string_view workspace, const std::string& source);

// The prompt with the "[Attached files]" note for the list appended; the
// prompt unchanged when the list is empty.
std::string AttachmentText(std::string_view prompt, const std::vector<FileAttachment>& files);

}  // namespace corvel::agent
