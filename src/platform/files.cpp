#include "platform/files.h"
#include "platform/partial_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include <fmt/format.h>

namespace corvel::platform {
namespace {

// When this process began, as far as partial files are concerned.
const std::time_t kStarted = std::time(nullptr);

core::Error SystemError(std::string_view what, const std::string& path, int err) {
  return core::Error(fmt::format("{} {}: {}", what, path, core::ErrnoText(err)),
                     err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the pieces to a new hidden file beside path, with exactly `mode`,
// flushed and closed. Returns its name; on failure nothing is left behind.
core::Result<std::string> WriteTemp(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  const std::string folder = FolderOf(path);
  std::string temp = folder + "/." + BaseOf(path) + "-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return core::Unexpected(SystemError("Unable to create a file in", folder, errno));
  // mkstemp makes the file 0600; set the asked mode exactly, past the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::string_view data : pieces) {
    std::size_t put = 0;
    while (ok && put < data.size()) {
      ssize_t n = ::write(fd, data.data() + put, data.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      put += static_cast<std::size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return core::Unexpected(SystemError("Unable to write", path, err));
  }
  return temp;
}

}  // namespace

core::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, std::span<const std::string_view>(&data, 1), mode);
}

core::Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  auto temp = WriteTemp(path, pieces, mode);
  if (!temp) return core::Unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return core::Unexpected(SystemError("Unable to write", path, err));
  }
  SyncFolder(FolderOf(path));
  return {};
}

core::Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto temp = WriteTemp(path, std::span<const std::string_view>(&data, 1), mode);
  if (!temp) return core::Unexpected(temp.error());
  // link, unlike rename, never replaces what another writer put there.
  int linked = ::link(temp->c_str(), path.c_str());
  int err = errno;
  ::unlink(temp->c_str());
  if (linked != 0 && err != EEXIST) return core::Unexpected(SystemError("Unable to create", path, err));
  SyncFolder(FolderOf(path));
  return {};
}

core::Status MakeFolders(const std::string& dir, mode_t mode) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || ::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return core::Unexpected(SystemError("mkdir", part, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::Unexpected(SystemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return core::Unexpected(SystemError("mkdir", dir, ENOTDIR));
  return {};
}

bool IsPartialFile(std::string_view name) {
  return name.starts_with(".corvel-upload-") || name.starts_with(".corvel-sync-") || name.starts_with(".corvel-attach-");
}

bool RemoveStalePartial(const std::string& path) {
  const auto slash = path.rfind('/');
  if (!IsPartialFile(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1))) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mtime >= kStarted || std::time(nullptr) - st.st_mtime < 3600) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace corvel::platform
