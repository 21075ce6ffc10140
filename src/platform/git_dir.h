// Git's own test of a Git directory. Git run in a folder takes the first
// folder on the way up that passes it as its repository, reads its
// settings and runs its hooks; so does Git reading a folder a `.git` file
// names. A folder passes when its HEAD is valid (a link whose target starts
// with "refs/", or a file that reads "ref: refs/..." or starts with an
// object id) and `objects` and `refs` both pass access(X_OK), which an
// executable regular file does as well as a folder; a `commondir` file
// stands in for `objects` and `refs`, which Git then looks for in the folder
// it names.
//
// `PlannedTree` answers the same for a tree as it will stand: a folder on
// disk with paths about to be created or removed laid over it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::platform {

// Whether a name is ".git" in any letter case, as a case-folding file
// system, and Git on it, reads it.
bool IsGitDirName(std::string_view name);

// Whether the content of a HEAD file makes it valid for Git: "ref:" with
// optional blanks and then "refs/", or 40 hexadecimal digits first.
bool IsValidHead(std::string_view content);

// The folder a `.git` file names ("gitdir: <path>", line ends removed), as
// written: relative paths are relative to the file's folder. None when Git
// would not read it as a link.
std::optional<std::string> GitFileTarget(std::string_view content);

// Whether Git takes the folder at `path` for a Git directory.
bool IsGitDirectory(const std::string& path);

// A folder on disk with planned changes laid over it, judged as it will
// stand once they are made. Paths are relative to the root, separated by
// "/", without "." or ".." segments; "" is the root itself.
class PlannedTree {
 public:
  explicit PlannedTree(std::string root);

  // A regular file will stand at `rel`, replacing whatever is there; its
  // parent folders are made as needed. `content` is what it will hold, or
  // at least its first 256 bytes; when none is given, a file named HEAD
  // is taken for a valid one.
  void AddFile(std::string rel, bool executable, std::optional<std::string> content = std::nullopt);
  // A folder will stand at `rel`, with its parents.
  void AddFolder(std::string rel);
  // Nothing will stand at `rel`, nor below it.
  void Remove(std::string rel);

  // Whether Git will take the folder `rel` for a Git directory by its own
  // test (above); a folder named `.git` counts by its name alone.
  bool IsGitDirectory(std::string_view rel) const;
  // Whether `rel`, or any folder above it within the root, will be a Git
  // directory: a write there changes what Git reads or runs.
  bool InGitDirectory(std::string_view rel) const;

 private:
  enum class Kind { Absent, File, Folder, Other };
  struct Entry {
    Kind kind = Kind::Absent;
    bool executable = false;
    std::optional<std::string> content;
    bool fresh = false;  // a folder made new: nothing on disk below it counts
  };

  // What will stand at `rel`, or none where the disk decides.
  std::optional<Entry> planned(std::string_view rel) const;
  bool passesExec(std::string_view rel) const;
  bool validHead(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  std::string path(std::string_view rel) const;

  std::string root_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace corvel::platform
