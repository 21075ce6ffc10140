#include "agent/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "agent/workspace_path.h"
#include "platform/fd.h"

namespace corvel::agent {
namespace {

using platform::Fd;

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

// Writes `content` to a fresh file beside `target` and returns its name. The
// file is created with `mode` (less the umask) and flushed to disk. When the
// file cannot be created, `createErr` gets the reason.
core::Result<std::string> writeSibling(const std::string& target, std::string_view content, mode_t mode,
                                       int* createErr = nullptr) {
  auto slash = target.rfind('/');
  std::string dir = target.substr(0, slash + 1);
  std::string base = target.substr(slash + 1);
  for (int attempt = 0;; ++attempt) {
    std::string tmp = dir + "." + base + "." + randomSuffix() + ".tmp";
    Fd file;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (file.fd < 0) {
      int err = errno;
      if (err == EEXIST && attempt < 8) continue;
      if (createErr) *createErr = err;
      return core::Unexpected(pathError("open", tmp, err));
    }
    core::Status st = writeAll(file.fd, content, tmp);
    if (st && ::fsync(file.fd) != 0) st = core::Unexpected(pathError("sync", tmp, errno));
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && st) st = core::Unexpected(pathError("close", tmp, errno));
    if (!st) {
      ::unlink(tmp.c_str());
      return core::Unexpected(st.error());
    }
    return tmp;
  }
}

void syncFolderOf(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

core::Status createFileExclusive(const std::string& path, std::string_view content, mode_t mode) {
  auto tmp = writeSibling(path, content, mode);
  if (!tmp) return core::Unexpected(tmp.error());
  // link() will not replace an existing name, so a file that appeared
  // meanwhile stays as it is.
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return core::Unexpected(pathError("open", path, err));
    // A file system without hard links: exclusive create in place.
    Fd file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
    auto st = writeAll(file.fd, content, path);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && st) st = core::Unexpected(pathError("close", path, errno));
    if (!st) ::unlink(path.c_str());
    return st;
  }
  ::unlink(tmp->c_str());
  syncFolderOf(path);
  return {};
}

core::Status replaceFileContent(const std::string& path, std::string_view content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Unexpected(pathError("stat", path, errno));
  // A file the user may not write stays as it is, though its folder would
  // let a rename replace it.
  if (::access(path.c_str(), W_OK) != 0) return core::Unexpected(pathError("open", path, errno));
  int createErr = 0;
  auto tmp = writeSibling(path, content, 0600, &createErr);
  if (!tmp) {
    // A folder that takes no new names: rewrite the file in place.
    if (createErr != EACCES && createErr != EPERM) return core::Unexpected(tmp.error());
    Fd file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (file.fd < 0) return core::Unexpected(pathError("open", path, errno));
    auto written = writeAll(file.fd, content, path);
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && written) written = core::Unexpected(pathError("close", path, errno));
    return written;
  }
  if (::chmod(tmp->c_str(), st.st_mode & 07777) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return core::Unexpected(pathError("chmod", *tmp, err));
  }
  // Keep the owner where we may (as the file's owner this changes nothing).
  if (::chown(tmp->c_str(), st.st_uid, st.st_gid) != 0) {
    [[maybe_unused]] int ignored = ::chmod(tmp->c_str(), st.st_mode & 0777);
  }
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return core::Unexpected(pathError("rename", path, err));
  }
  syncFolderOf(path);
  return {};
}

bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace corvel::agent
