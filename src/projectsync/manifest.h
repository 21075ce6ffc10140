// What a project holds on one machine: its files by content hash and its
// chats by revision; and the rule that keeps private and generated paths
// out of every copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/no_links.h"
#include "projectsync/chat.h"
#include "projectsync/own.h"

namespace corvel::projectsync {

// Largest file a copy carries: 512 MiB.
inline constexpr std::int64_t kMaxFileBytes = 536'870'912;

struct FileState {
  std::int64_t Size = 0;
  std::string Hash;         // SHA-256, 64 lower-case hexadecimal digits
  std::uint32_t Mode = 0;   // permission bits
  bool operator==(const FileState&) const = default;
};

struct ChatState {
  std::string Title;
  std::string Revision;
  bool operator==(const ChatState&) const = default;
};

struct Manifest {
  std::string Workspace;  // absolute folder; "" when the project is absent
  std::map<std::string, FileState> Files;
  std::map<std::string, ChatState> Chats;
  // Folders that Git lists as one entry, the work trees of submodules and of
  // repositories nested in the project: a copy carries none of their files.
  std::vector<std::string> Nested;
  // Folders of operations Git has in progress (a rebase, am or cherry-pick),
  // which no copy carries.
  std::vector<std::string> Left;
  // The Git settings a copy leaves out of the project's configurations,
  // each as "<path>: <setting>".
  std::vector<std::string> LeftOut;
  // The program's own folders and files on that machine, absolute: no copy
  // carries a file from them or writes one into them.
  std::vector<std::string> Own;
  // The relative paths of the program's own files and folders in the
  // project, which the manifest leaves out.
  std::vector<std::string> Withheld;
  // What the side waited for before it listed the project (Git at work in
  // it), for people to read; empty when it did not wait.
  std::string Waited;
  // How much of a JSON body (a plan, a checkpoint) the side's sync routes
  // read; 0 for a side in this process. Not in the record: a paired engine
  // tells it beside its manifest.
  std::uint64_t BodyLimit = 0;
};

void to_json(core::OrderedJson& j, const Manifest& m);

// Appends a member to a record without looking for an equal key first, for
// records built from a map whose keys are unique: `object[key]` searches
// every member on each insert. Makes `object` an object when it is not one.
void appendMember(core::OrderedJson& object, std::string key, core::OrderedJson value);
core::Status DecodeJSON(const core::Json& j, Manifest& out);

// The absolute path of a clean relative path inside the folder; refuses
// anything else and any path that passes through a symbolic link.
core::Result<std::string> inside(const std::string& folder, std::string_view rel);

// The folder that holds the clean relative path `rel` inside the project,
// opened by a walk that follows no link (made with `make`), and the last
// name of `rel`: what a copy writes, renames or removes in the project goes
// through it, so that a folder swapped for a link after the check sends
// nothing elsewhere.
core::Result<platform::FolderEntry> openInside(const std::string& folder, std::string_view rel, bool make = false);

// Whether a relative path may never travel in a copy.
bool excluded(std::string_view path);

// The SHA-256 of the file's content in hexadecimal.
core::Result<std::string> fileHash(const std::string& path);

// What a scan notes beside the files, each when it is given: the folders
// Git lists as one entry, the folders of Git's operations in progress, and
// the program's own files and folders it left out (with `own`).
struct ScanNotes {
  std::vector<std::string>* nested = nullptr;
  std::vector<std::string>* left = nullptr;
  const OwnFiles* own = nullptr;
  std::vector<std::string>* withheld = nullptr;
};

// Every file of the folder that a copy may carry, by relative path.
core::Result<std::map<std::string, FileState>> ScanFiles(const std::string& folder, const ScanNotes& notes = {});

// The manifest of the folder with these chats (later duplicates win),
// without the program's own files when `own` is given; an empty folder
// gives an empty manifest. A scan failure is returned.
core::Result<Manifest> MakeManifest(const std::string& folder, const std::vector<Chat>& chats,
                                    const OwnFiles* own = nullptr);

}  // namespace corvel::projectsync
