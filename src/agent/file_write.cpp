#include "agent/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "agent/workspace_path.h"
#include "platform/fd.h"
#include "platform/no_links.h"

namespace corvel::agent {
namespace {

using platform::Fd;
using platform::FolderEntry;

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

core::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Unexpected(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The folder that holds the resolved `path`, reached without following a
// link: the path was checked with its links resolved, so a link met on the
// way was swapped in since.
core::Result<FolderEntry> openEntry(const std::string& path, bool makeFolders = false) {
  return platform::OpenEntryNoLinks("/", path, makeFolders, 0755);
}

// Writes `content` to a fresh file beside the entry and returns its name in
// the folder. The file is created with `mode` (less the umask), given the
// permissions and owner of `like` when set, and flushed to disk. When the
// file cannot be created, `createErr` gets the reason.
core::Result<std::string> writeSibling(const FolderEntry& at, const std::string& path, std::string_view content,
                                       mode_t mode, const struct stat* like = nullptr, int* createErr = nullptr) {
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  for (int attempt = 0;; ++attempt) {
    // A name of fixed length, so that any name the folder takes can be
    // written.
    std::string tmp = ".corvel-edit-" + randomSuffix() + ".tmp";
    Fd file(::openat(at.folder.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.fd < 0) {
      int err = errno;
      if (err == EEXIST && attempt < 8) continue;
      if (createErr) *createErr = err;
      return core::Unexpected(pathError("open", dir + tmp, err));
    }
    core::Status st = writeAll(file.fd, content, dir + tmp);
    if (st && like) {
      if (::fchmod(file.fd, like->st_mode & 07777) != 0) st = core::Unexpected(pathError("chmod", dir + tmp, errno));
      // Keep the owner where we may (as the file's owner this changes nothing).
      if (st && ::fchown(file.fd, like->st_uid, like->st_gid) != 0) {
        [[maybe_unused]] int ignored = ::fchmod(file.fd, like->st_mode & 0777);
      }
    }
    if (st && ::fsync(file.fd) != 0) st = core::Unexpected(pathError("sync", dir + tmp, errno));
    if (int err = file.close(); err != 0 && st) st = core::Unexpected(pathError("close", dir + tmp, err));
    if (!st) {
      ::unlinkat(at.folder.fd, tmp.c_str(), 0);
      return core::Unexpected(st.error());
    }
    return tmp;
  }
}

core::Status createIn(const FolderEntry& at, const std::string& path, std::string_view content, mode_t mode) {
  auto tmp = writeSibling(at, path, content, mode);
  if (!tmp) return core::Unexpected(tmp.error());
  // linkat() will not replace an existing name, so a file that appeared
  // meanwhile stays as it is.
  if (::linkat(at.folder.fd, tmp->c_str(), at.folder.fd, at.name.c_str(), 0) != 0) {
    int err = errno;
    ::unlinkat(at.folder.fd, tmp->c_str(), 0);
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return core::Unexpected(pathError("open", path, err));
    // A file system without hard links: exclusive create in place.
    Fd file(::openat(at.folder.fd, at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
    auto st = writeAll(file.fd, content, path);
    if (int closeErr = file.close(); closeErr != 0 && st) st = core::Unexpected(pathError("close", path, closeErr));
    if (!st) ::unlinkat(at.folder.fd, at.name.c_str(), 0);
    return st;
  }
  ::unlinkat(at.folder.fd, tmp->c_str(), 0);
  platform::SyncFolder(at.folder.fd);
  return {};
}

}  // namespace

core::Status createFileExclusive(const std::string& path, std::string_view content, mode_t mode) {
  auto at = openEntry(path);
  if (!at) return core::Unexpected(at.error());
  return createIn(*at, path, content, mode);
}

core::Status createFileWithFolders(const std::string& path, std::string_view content, mode_t mode) {
  auto at = openEntry(path, /*makeFolders=*/true);
  if (!at) return core::Unexpected(at.error());
  return createIn(*at, path, content, mode);
}

core::Status replaceFileContent(const std::string& path, std::string_view content) {
  auto at = openEntry(path);
  if (!at) return core::Unexpected(at.error());
  struct stat st {};
  if (::fstatat(at->folder.fd, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Unexpected(pathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::Failure(fmt::format("{}: not a regular file", path));
  // A file the user may not write stays as it is, though its folder would
  // let a rename replace it.
  if (::faccessat(at->folder.fd, at->name.c_str(), W_OK, 0) != 0) return core::Unexpected(pathError("open", path, errno));
  int createErr = 0;
  auto tmp = writeSibling(*at, path, content, 0600, &st, &createErr);
  if (!tmp) {
    // A folder that takes no new names: rewrite the file in place.
    if (createErr != EACCES && createErr != EPERM) return core::Unexpected(tmp.error());
    Fd file(::openat(at->folder.fd, at->name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
    auto written = writeAll(file.fd, content, path);
    if (int err = file.close(); err != 0 && written) written = core::Unexpected(pathError("close", path, err));
    return written;
  }
  if (::renameat(at->folder.fd, tmp->c_str(), at->folder.fd, at->name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(at->folder.fd, tmp->c_str(), 0);
    return core::Unexpected(pathError("rename", path, err));
  }
  platform::SyncFolder(at->folder.fd);
  return {};
}

core::Status removeFile(const std::string& path) {
  auto at = openEntry(path);
  if (!at) return core::Unexpected(at.error());
  if (::unlinkat(at->folder.fd, at->name.c_str(), 0) != 0) return core::Unexpected(pathError("remove", path, errno));
  return {};
}

bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace corvel::agent
