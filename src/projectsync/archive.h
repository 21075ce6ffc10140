// The copy archive: a tar stream with the plan's header, the files to
// write and the chats to add. Export writes it on the source; Import
// applies it on the target through verified temporary files, conflict
// copies and the trash, after checking every path itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "projectsync/chat.h"
#include "projectsync/own.h"
#include "projectsync/plan.h"
#include "projectsync/stream.h"

namespace corvel::projectsync {

// What an import did.
struct Result {
  int Files = 0;
  int Deleted = 0;
  int Chats = 0;
  std::vector<std::string> Conflicts;
  // Git settings left out of the configurations it carried, each as
  // "<path>: <setting>".
  std::vector<std::string> LeftOut;
};

void to_json(core::OrderedJson& j, const Result& r);
core::Status DecodeJSON(const core::Json& j, Result& out);

// Whether an import failed because a file's content was not the one the
// plan listed ("the source changed during transfer").
bool SourceChanged(const core::Error& e);

// Stores one incoming chat (conflict flag, chat) and gives its title.
using ChatAdder = std::function<core::Result<std::string>(bool conflict, Chat chat)>;

// Writes the archive of `plan` for the project folder; refuses a file of
// the program's own (`own`, when given). An archive that fails is never
// ended cleanly: its reader sees a broken stream.
core::Status Export(ByteWriter& out, const std::string& folder, const std::string& device,
                    const std::vector<Chat>& chats, const Plan& plan, const OwnFiles* own = nullptr);

// Applies an archive to the project folder: nothing changes until every
// file its plan lists has arrived whole and every check passed. Refuses to
// write or delete a file of the program's own (`own`, when given, and those
// the plan withheld). `result` holds what was done, also when the import
// fails midway.
core::Status Import(ByteReader& in, const std::string& folder, const std::string& trash, const ChatAdder& addChat,
                    Result& result, const OwnFiles* own = nullptr);

// Fails when the file at `rel` no longer has the hash the plan saw.
core::Status checkTarget(const std::string& folder, const std::string& rel,
                         const std::map<std::string, std::string>& targetHashes);

// Writes `path` through a temporary file in its folder, checking the
// content's hash (when `expected` is given) and running `hook` before the
// rename.
core::Status writeVerifiedFile(const std::string& path, ByteReader& in, unsigned mode,
                               const std::optional<std::string>& expected, const std::function<core::Status()>& hook);

// The name the target's version of a conflicting file moves to.
std::string conflictName(std::string_view path, std::string_view device, std::string_view stamp);

// Moves a project file into the trash batch `stamp`.
core::Status moveToTrash(const std::string& folder, const std::string& trash, const std::string& rel,
                         const std::string& stamp);

// The folder deleted files go to.
std::string TrashDir();

}  // namespace corvel::projectsync
