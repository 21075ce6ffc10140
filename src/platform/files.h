// Whole-file writes that survive a crash or a power loss: the bytes go to a
// temporary file in the target's folder, which is flushed to disk and then
// moved into place, and the folder is flushed so the move itself lasts. The
// target holds either its old or its new content, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::platform {

// Replaces (or creates) path with data; the file gets exactly `mode`
// whatever the umask.
core::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same with the content given as pieces written one after another, so
// that a large file need not be joined into one string first.
core::Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces, mode_t mode = 0600);

// WriteFileAtomic for a file of secrets: the content it replaces is erased
// too, from every other name (a hard link) still leading to it, so that no
// old secret outlives its replacement.
core::Status WriteSecretFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates path with data only when nothing is there yet; when another
// writer got there first its file is left as it is and the call succeeds,
// so processes racing to create the same file all end up reading one.
core::Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The file name that `name` is a temporary file of WriteFileAtomic (or
// CreateFileAtomic) for: "." + target + "-" + six letters or digits; ""
// for any other name.
std::string_view AtomicWriteTarget(std::string_view name);

// Removes the temporary files that WriteFileAtomic calls cut short (a kill,
// a crash) left in `dir` for the given targets (file names in `dir`): only
// regular files named "." + target + "-" and the six letters or digits it
// picks. Failures are ignored.
void RemoveLeftoverTemps(const std::string& dir, std::span<const std::string> targets);

// mkdir -p: creates the folder and its missing parents with `mode`; a
// folder that is already there is fine. Fails with "mkdir <path>: <reason>"
// (ErrorKind::NotFound when a part is missing and cannot be made), also when
// the path names something that is not a folder.
core::Status MakeFolders(const std::string& dir, mode_t mode = 0700);

// Reads the open descriptor `fd` from where it stands to its end, or until
// `limit` bytes were read, handing each piece (64 KiB at most) to `piece`.
// A failed read fails with "read <path>: <reason>"; `fd` stays open.
core::Status ReadPieces(int fd, const std::string& path, std::uint64_t limit,
                        const std::function<void(std::string_view)>& piece);

// A folder of the temporary folder that only this user can enter (mode
// 0700), for files handed to a child that no other local user may read;
// removed with everything in it when the owner lets it go.
class PrivateFolder {
 public:
  // Makes "<temporary folder>/<prefix>XXXXXX". Fails with "mkdir <path>:
  // <reason>".
  static core::Result<PrivateFolder> Make(std::string_view prefix);
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::string& path() const { return path_; }
  // Creates the file `name` in the folder with mode 0600 (never through a
  // link, never over a file that is there) and returns its path. Fails with
  // "open <path>: <reason>".
  core::Result<std::string> Write(std::string_view name, std::string_view content) const;
  // Removes the folder now; later calls do nothing.
  void Remove();

 private:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace corvel::platform
